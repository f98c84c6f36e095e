/*
 * Runs a pool on its own thread between a scripted cloud and a scripted adapter, submits base64
 * envelopes and checks what reached each peer, the registry and the log. The destination picks the
 * path: an adapter's name or URL leads to forwarding, the bridge's ID or "hv-bridge" to a
 * management handler. Failures after decoding go to the cloud, earlier ones only to the log. Work
 * happens off the test's thread, so a test waits for a request or a log line before it checks, and
 * calls Stop before it claims that nothing more was sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/command/pool.hpp"
#include "common/registry/registry.hpp"
#include "support.hpp"
#include "testsupport/fake_cloud.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/wait.hpp"

namespace bridge::command {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testsupport::Envelope;
using testsupport::HttpsPeer;
using Json = nlohmann::ordered_json;

using testing::kFast;
constexpr const char* kLater = "2099-01-02T03:04:05Z";

// Stands in for a management operation and notes each call as the event ID and the number of
// parameters, such as "m-0:2". Handle runs on the pool's side, so fail and reports_itself are set
// before Run starts the thread.
class ScriptedHandler : public management::Handler {
 public:
  common::Result<RawJSON> Handle(const common::Context&, const event::ParsedEvent& ev,
                                 const std::vector<RawJSON>& params) override {
    seen.push_back(ev.ID + ":" + std::to_string(params.size()));
    if (fail) return common::Error("handler broke");
    return RawJSON::From(R"({"done":true})").value();
  }
  bool ReportsOwnSuccess() const override { return reports_itself; }

  bool fail = false;
  bool reports_itself = false;
  std::vector<std::string> seen;
};

// A pool running against a scripted cloud and adapter.
class PoolTest : public ::testing::Test {
 protected:
  // Sets the defaults, one handler under "op" and an adapter that accepts; a test that needs
  // another adapter answer has to clear this route first.
  PoolTest() {
    mgmt_->Register("op", handler_);
    adapter_.Route("POST", "/bridge/v1/event").Respond(202);
  }
  // A failed ASSERT leaves the test early, so the thread is joined here as well. Destroying a
  // std::thread that is still joinable would terminate the whole program.
  ~PoolTest() override { Stop(); }

  std::vector<Option> BaseOptions() {
    // "empty-url" is a known name without a usable URL: the lookup succeeds and the failure comes
    // later, when the request is built.
    return {WithAdapters({{"kx", adapter_.Url("/bridge/v1/event")}, {"empty-url", ""}}),
            WithBridgeID("bridge-7"),
            WithSubmissionURL(cloud_.SubmissionUrl()),
            WithHTTPClient(testing::ClientFor(cloud_.Peer())),
            WithAdapterHTTPClient(testing::ClientFor(adapter_)),
            WithHeadersPath(""),
            WithManagementRegistry(mgmt_),
            WithRetryDelays(kFast)};
  }
  // The extra options go last because a later option replaces an earlier one, which is how a test
  // overrides a default. Before a second Run the first must be ended with Stop, since assigning to
  // a joinable std::thread terminates the program.
  void Run(std::vector<Option> extra = {}) {
    auto options = BaseOptions();
    options.insert(options.end(), extra.begin(), extra.end());
    pool_ = NewPool(registry_, log_.log, options);
    runner_ = std::thread([this] { (void)pool_->Start(ctx_); });
  }
  // Can be called again, as the destructor does after a test's own call: a joined thread is no
  // longer joinable.
  void Stop() {
    cancel_();
    if (runner_.joinable()) runner_.join();
  }
  // The result only tells whether the event was queued; how it was handled shows up later at the
  // peers or in the log.
  bool Send(const std::string& id, const Json& envelope) {
    return pool_->Submit(id, testsupport::Base64Encode(envelope.dump()));
  }
  // Expects exactly one submission since the cloud's log was last cleared, so a loop must clear it
  // before each event. Gives a null value if none came, so that the caller's checks fail without
  // reading past the end.
  Json OnlySubmission() {
    EXPECT_TRUE(cloud_.WaitForSubmissions(1, 5000ms));
    auto subs = cloud_.Submissions();
    EXPECT_EQ(subs.size(), 1u);
    return subs.empty() ? Json() : Json::parse(subs[0].body);
  }
  bool WaitForLog(std::string_view message) {
    return testsupport::WaitFor([&] { return log_.Has(message); }, 5000ms);
  }

  testsupport::FakeCloud cloud_;
  HttpsPeer adapter_;
  std::shared_ptr<common::registry::InMemoryRegistry> registry_ =
      common::registry::NewInMemoryRegistry();
  std::shared_ptr<management::Registry> mgmt_ = management::NewRegistry();
  std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();
  CapturedLog log_;
  std::shared_ptr<Pool> pool_;
  std::pair<common::Context, common::Canceller> cc_ =
      common::WithCancel(common::Context::Background());
  // References into cc_, so assigning a new pair to cc_ renews both at once and Run and Stop work
  // on the new context.
  common::Context& ctx_ = cc_.first;
  common::Canceller& cancel_ = cc_.second;
  std::thread runner_;
};

TEST_F(PoolTest, AdapterDestinationsByNameOrUrl) {
  Run();
  ASSERT_TRUE(Send("by-name", Envelope("kx", kLater, "inventory", Json{{"q", 1}})));
  ASSERT_TRUE(Send("by-url", Envelope(adapter_.Url("/bridge/v1/event"), kLater, "", std::nullopt)));
  ASSERT_TRUE(adapter_.WaitForRequests(HttpsPeer::Any(), 2, 5000ms));
  // The adapter sees a request before the pool has logged its answer, so the log lines are awaited
  // as well before the state is checked.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return log_.With("Command submitted to adapter").size() == 2; }, 5000ms));
  std::map<std::string, Json> bodies;
  // Keyed by ID, because the two events may arrive in either order.
  for (const auto& r : adapter_.Log()) bodies[r.Json()["id"]] = r.Json();
  EXPECT_EQ(bodies["by-name"]["data"], (Json{{"q", 1}}));
  EXPECT_EQ(bodies["by-name"]["operation"], "inventory");
  EXPECT_EQ(bodies["by-url"]["data"], nullptr);
  EXPECT_FALSE(bodies["by-url"].contains("operation"));
  // Registered until the adapter's final result arrives.
  EXPECT_TRUE(registry_->Get("by-name").has_value());
  EXPECT_EQ(cloud_.Submissions().size(), 0u);
}

// Each case fails at a different point: the destination lookup, which is case-sensitive as "KX"
// shows, the not-after check, and the building of the request. None of them gets as far as the
// adapter.
TEST_F(PoolTest, FailuresAfterDecodingAreReported) {
  struct Case {
    std::string destination, not_after, type, message_prefix;
  } cases[] = {
      {"nowhere", kLater, "UnknownDestination",
       "destination \"nowhere\" is not a registered adapter"},
      {"KX", kLater, "UnknownDestination", "destination \"KX\" is not a registered adapter"},
      {"kx", "2001-01-01T00:00:00Z", "AdapterSubmissionError",
       "event expired (past not-after time)"},
      {"empty-url", kLater, "AdapterSubmissionError", "build adapter request: "},
  };
  Run();
  for (const auto& c : cases) {
    cloud_.Peer().ClearLog();
    ASSERT_TRUE(Send("ev-" + c.destination, Envelope(c.destination, c.not_after, "x")));
    Json got = OnlySubmission();
    EXPECT_EQ(got["id"], "ev-" + c.destination);
    EXPECT_EQ(got["type"], "response");
    EXPECT_FALSE(got.contains("operation"));
    EXPECT_EQ(got["complete"], true);
    EXPECT_EQ(got["success"], false);
    EXPECT_EQ(got["data"]["error"]["type"], c.type) << c.destination;
    EXPECT_THAT(got["data"]["error"]["message"].get<std::string>(),
                ::testing::StartsWith(c.message_prefix));
    // Checked without waiting once the report is in, so the entry has to be gone by the time the
    // cloud sees the failure.
    EXPECT_FALSE(registry_->Get("ev-" + c.destination).has_value());
  }
  EXPECT_EQ(adapter_.Count(HttpsPeer::Any()), 0u);
}

TEST_F(PoolTest, UndecodableCommandsAreOnlyLogged) {
  Run();
  ASSERT_TRUE(pool_->Submit("bad-1", "not base64!"));
  ASSERT_TRUE(pool_->Submit("bad-2", testsupport::Base64Encode(R"({"destination":"kx"})")));
  // This envelope lacks not-after too, yet the error expected for it is the missing ID, so the ID
  // is checked first.
  ASSERT_TRUE(pool_->Submit("", testsupport::Base64Encode("{}")));
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return log_.With("Failed to parse event").size() == 3; }, 5000ms));
  auto errors = log_.With("Failed to parse event");
  std::set<std::string> texts;
  for (const auto& e : errors) texts.insert(e["error"].get<std::string>());
  EXPECT_TRUE(texts.count("event missing ID"));
  EXPECT_TRUE(texts.count("envelope missing not-after"));
  EXPECT_EQ(registry_->Len(), 0u);
  // Ends the pool first, so that no late report can follow the count of zero.
  Stop();
  EXPECT_EQ(cloud_.Submissions().size(), 0u);
}

// A null payload counts as no parameters and succeeds, while a missing payload is a parse error.
// The ID in "m-" plus n ties each case to its entry in handler_->seen.
TEST_F(PoolTest, ManagementCommands) {
  struct Case {
    std::string destination, operation;
    std::optional<Json> payload;
    bool success;
    std::string error_type, message;
  } cases[] = {
      {"bridge-7", "op", Json{{"parameters", {1, 2}}}, true, "", ""},
      {"hv-bridge", "op", Json(nullptr), true, "", ""},
      {"hv-bridge", "", Json::object(), false, "ParseError", "management event missing operation"},
      {"hv-bridge", "op", std::nullopt, false, "ParseError", "failed to parse management payload"},
      {"hv-bridge", "nope", Json::object(), false, "UnknownOperation",
       "no handler for operation: nope"},
  };
  Run();
  int n = 0;
  for (const auto& c : cases) {
    cloud_.Peer().ClearLog();
    const std::string id = "m-" + std::to_string(n++);
    // The not-after lies in 2001 and the operations still run: a management command is not refused
    // for being late, unlike one for an adapter.
    ASSERT_TRUE(Send(id, Envelope(c.destination, "2001-01-01T00:00:00Z", c.operation, c.payload)));
    Json got = OnlySubmission();
    EXPECT_EQ(got["id"], id);
    EXPECT_EQ(got["type"], "management");
    EXPECT_EQ(got.contains("operation"), !c.operation.empty()) << id;
    EXPECT_EQ(got["success"], c.success) << id;
    if (c.success) {
      EXPECT_EQ(got["data"], (Json{{"done", true}}));
    } else {
      EXPECT_EQ(got["data"]["error"]["type"], c.error_type) << id;
      EXPECT_THAT(got["data"]["error"]["message"].get<std::string>(),
                  ::testing::StartsWith(c.message))
          << id;
    }
    EXPECT_FALSE(registry_->Get(id).has_value());
  }
  // The other three cases are refused before the handler is called.
  EXPECT_EQ(handler_->seen, (std::vector<std::string>{"m-0:2", "m-1:0"}));
  EXPECT_EQ(adapter_.Count(HttpsPeer::Any()), 0u);
}

// The handler is set to fail from the start, but the first run has no registry and so never
// reaches it. The second run uses the default registry and gets the handler's own error text.
TEST_F(PoolTest, HandlerErrorsAndMissingRegistry) {
  handler_->fail = true;
  Run({WithManagementRegistry(nullptr)});
  ASSERT_TRUE(Send("m-1", Envelope("hv-bridge", kLater, "op", Json::object())));
  Json got = OnlySubmission();
  EXPECT_EQ(got["data"]["error"]["type"], "ConfigurationError");
  EXPECT_EQ(got["data"]["error"]["message"], "management registry not configured");
  Stop();

  // The old context stays cancelled for good, so a new pool needs a fresh one. It is replaced
  // after Stop, when no pool thread is using it.
  PoolTest::cc_ = common::WithCancel(common::Context::Background());
  cloud_.Peer().ClearLog();
  Run();
  ASSERT_TRUE(Send("m-2", Envelope("hv-bridge", kLater, "op", Json::object())));
  got = OnlySubmission();
  EXPECT_EQ(got["data"]["error"]["type"], "ExecutionError");
  EXPECT_EQ(got["data"]["error"]["message"], "handler broke");
}

TEST_F(PoolTest, OperationThatReportsItselfGetsNoSecondReport) {
  handler_->reports_itself = true;
  Run();
  ASSERT_TRUE(Send("m-1", Envelope("hv-bridge", kLater, "op", Json::object())));
  ASSERT_TRUE(WaitForLog("Management event processed successfully"));
  // A second report would be sent by the pool itself, so the pool is ended before the submissions
  // are counted.
  Stop();
  EXPECT_EQ(cloud_.Submissions().size(), 0u);
  EXPECT_FALSE(registry_->Get("m-1").has_value());
}

// One event fails and one succeeds, so both kinds of report are skipped, and both events still
// leave the registry.
TEST_F(PoolTest, WithoutSubmissionUrlOnlyWarns) {
  Run({WithSubmissionURL("")});
  ASSERT_TRUE(Send("ev-1", Envelope("nowhere", kLater, "x")));
  ASSERT_TRUE(Send("m-1", Envelope("hv-bridge", kLater, "op", Json::object())));
  ASSERT_TRUE(WaitForLog("No submission URL configured, skipping failure report"));
  ASSERT_TRUE(WaitForLog("No submission URL configured, skipping management success report"));
  EXPECT_EQ(registry_->Len(), 0u);
  Stop();
  EXPECT_EQ(cloud_.Submissions().size(), 0u);
}

TEST_F(PoolTest, FullAndStoppedPoolsDropCommands) {
  // The size of 0 is ignored and the earlier 2 stands. As the pool is not started, nothing drains
  // the queue, and the third event finds it full.
  pool_ = NewPool(registry_, log_.log, {WithPoolSize(2), WithPoolSize(0)});
  EXPECT_EQ(pool_->PoolSize(), 2);
  // "x" is not a valid event, so handling it would log a parse failure. The absence of that line
  // at the end shows that the queued events were dropped unread.
  EXPECT_TRUE(pool_->Submit("a", "x"));
  EXPECT_TRUE(pool_->Submit("b", "x"));
  EXPECT_FALSE(pool_->Submit("c", "x"));
  auto full = log_.With("Command pool full, event dropped");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0]["event_id"], "c");

  cancel_();
  // The context is already cancelled, so Start returns at once and can be called on the test's own
  // thread.
  ASSERT_THAT(pool_->Start(ctx_), testsupport::IsOk());
  EXPECT_FALSE(pool_->Submit("d", "x"));
  EXPECT_TRUE(log_.Has("Command pool stopped, event dropped"));
  EXPECT_TRUE(log_.Has("Command pool stopped"));
  // The queued commands were dropped without a line.
  EXPECT_FALSE(log_.Has("Failed to parse event"));
  EXPECT_EQ(NewPool(registry_, log_.log)->PoolSize(), 8);
}

TEST_F(PoolTest, StopEndsAForwardingInItsWait) {
  // Clear removes the 202 set in the constructor, which would otherwise accept the event on the
  // first attempt.
  adapter_.Route("POST", "/bridge/v1/event").Clear().Then(testsupport::CloseConnection());
  Run({WithRetryDelays({1h})});
  ASSERT_TRUE(Send("slow", Envelope("kx", kLater, "x")));
  ASSERT_TRUE(WaitForLog("Adapter submission failed, retrying"));
  // Joins the pool during a delay of one hour, so the test only finishes if the cancel cuts that
  // wait short.
  Stop();
  ASSERT_TRUE(log_.Has("Command pool stopped"));
  // The failure is reported under the ended context, so it never leaves.
  EXPECT_TRUE(log_.Has("Failed to report failure to cloud"));
}

}  // namespace
}  // namespace bridge::command
