/*
 * Drives the pool from Submit to the posted response, with a fake bridge at the far end and a
 * scripted handler in the middle, and checks responses, log entries and the registry. Make builds
 * the pool and Run starts it on a thread of its own, so a test can fill the queue before any
 * worker runs. Stop cancels the context and joins that thread. Outcomes come from other threads,
 * so the tests poll for them with a time limit.
 */
#include "adapter/worker/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tlsconfig/tlsconfig.hpp"
#include "testsupport/fake_bridge.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/spy_logger.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/wait.hpp"

namespace adapter::worker {
namespace {

using namespace std::chrono_literals;
using common::protocol::RawJSON;

// The value is taken without a check, so the text has to be valid JSON.
RawJSON Raw(const std::string& text) { return RawJSON::From(text).value(); }

// A capability whose answers the test scripts: each call takes the next
// one, the last repeats.
class Scripted final : public capability::Handler {
 public:
  using Answer = std::function<common::Result<capability::Response>(const common::Context&)>;
  explicit Scripted(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  common::Result<capability::Response> Handle(
      const common::Context& ctx, const capability::Parameters& parameters) const override {
    std::size_t n = 0;
    {
      // The lock covers only the bookkeeping. The answer runs outside it, because Hang blocks and
      // Calls must still be able to read the count meanwhile.
      std::lock_guard lock(mu_);
      n = calls_++;
      parameters_ = parameters;
    }
    // With two answers, calls 0, 1 and 2 get answers 0, 1 and 1. The list must not be empty, or
    // the subtraction would wrap around.
    return answers_[std::min(n, answers_.size() - 1)](ctx);
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return static_cast<int>(calls_);
  }

 private:
  std::vector<Answer> answers_;
  // Mutable, like the two fields below, because Handle is const and still has to record its calls.
  mutable std::mutex mu_;
  mutable std::size_t calls_ = 0;
  mutable capability::Parameters parameters_;
};

Scripted::Answer Ok(std::string rows = "[]") {
  return [rows](const common::Context&) -> common::Result<capability::Response> {
    capability::Response r;
    r.Status.Result = "SUCCESS";
    r.Response = Raw(rows);
    return r;
  };
}
Scripted::Answer Fail(std::string text) {
  return [text](const common::Context&) -> common::Result<capability::Response> {
    return common::Error(text);
  };
}
// Blocks until the event's context ends and returns its error.
Scripted::Answer Hang() {
  return [](const common::Context& ctx) -> common::Result<capability::Response> {
    ctx.Wait();
    // Wait returns once the context has ended, so Err holds a value here.
    return *ctx.Err();
  };
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bridge writes its certificate files into the test's own directory, and the client is
    // built from them so that it can connect to this bridge.
    const auto files = bridge_.WritePki(dir_.Path());
    auto tls = common::tlsconfig::ClientTLS(files.ca.string(), files.cert.string(),
                                            files.key.string(), true, 0, {});
    ASSERT_THAT(tls, testsupport::IsOk());
    auto client = common::httpclient::New(*tls, {common::httpclient::WithTimeout(5s)});
    ASSERT_THAT(client, testsupport::IsOk());
    client_ = std::move(client).value();
  }

  // Also covers a test that ends early on a failed assertion: destroying a thread that is still
  // joinable would terminate the whole test program.
  void TearDown() override { Stop(); }

  // A pool posting to the fake bridge, with the test's capability "op".
  std::shared_ptr<Pool> Make(std::vector<Option> extra = {}, bool submit = true) {
    auto caps = capability::NewRegistry();
    // handler_ is read here, so a test that wants another one has to replace it before calling
    // Make.
    caps->Register("op", handler_);
    std::vector<Option> options = {WithPoolSize(2),
                                   WithQueueSize(4),
                                   WithRetryDelay(1ms),
                                   WithSubmitRetryDelay(1ms),
                                   WithBridgeHTTPClient(*client_),
                                   WithCapabilities(caps)};
    if (submit) options.push_back(WithSubmitURL(bridge_.SubmitUrl()));
    // The extras come last and so override the values above: WithQueueSize(1) replaces the 4.
    options.insert(options.end(), extra.begin(), extra.end());
    pool_ = NewPool(log_, registry_, nullptr, options);
    return pool_;
  }

  void Run() {
    auto [ctx, cancel] = common::WithCancel(common::Context::Background());
    cancel_ = cancel;
    // The thread holds its own copy of the context, because Run returns while Start is still
    // going.
    runner_ = std::thread([this, ctx = ctx] { (void)pool_->Start(ctx); });
  }
  // Can be called again, as TearDown does after a test's own call: the join is skipped once the
  // thread has been joined. A test that did not call Run has no thread to join either.
  void Stop() {
    cancel_();
    if (runner_.joinable()) runner_.join();
  }

  // The default deadline is worked out anew at each call, one minute ahead.
  void Queue(const std::string& id, const std::string& data = R"({"version":"v1"})",
             const std::string& operation = "op",
             std::chrono::system_clock::time_point notAfter = std::chrono::system_clock::now() +
                                                              1min) {
    // Registered before Submit, because a worker may finish the event at once. In the other order
    // its delete could come first and leave the entry behind.
    registry_->Register({id, notAfter, "sum"});
    auto st = pool_->Submit(id, notAfter, operation, Raw(data));
    // A failed assertion here leaves only this helper; the calling test carries on.
    ASSERT_THAT(st, testsupport::IsOk());
  }

  // The one response the bridge received, once it came.
  common::protocol::AdapterResponse OnlyResponse() {
    // EXPECT is used because ASSERT cannot return from a function that yields a value. If nothing
    // came, the caller gets an empty response and its own checks fail.
    EXPECT_TRUE(bridge_.WaitForResponses(1, 10s));
    auto all = bridge_.Responses();
    EXPECT_EQ(all.size(), 1U);
    return all.empty() ? common::protocol::AdapterResponse{} : all[0];
  }

  static nlohmann::json ErrorOf(const common::protocol::AdapterResponse& r) {
    return nlohmann::json::parse(r.Data.Text())["error"];
  }

  testsupport::FakeBridge bridge_;
  testsupport::TempDir dir_;
  std::optional<common::httpclient::Client> client_;
  std::shared_ptr<Scripted> handler_ = std::make_shared<Scripted>(std::vector{Ok()});
  std::shared_ptr<common::registry::InMemoryRegistry> registry_ =
      common::registry::NewInMemoryRegistry();
  std::shared_ptr<testsupport::SpyLogger> log_ =
      std::make_shared<testsupport::SpyLogger>(common::logger::Level::kDebug);
  std::shared_ptr<Pool> pool_;
  common::Canceller cancel_;
  std::thread runner_;
};

TEST_F(PoolTest, ASuccessIsReportedAndTheEventForgotten) {
  handler_ = std::make_shared<Scripted>(std::vector{Ok(R"([{"certname":"n1"}])")});
  Make();
  Run();
  // The payload names a different operation on purpose: the event's own "op" must pick the handler
  // and appear in the response.
  Queue("ev-1", R"({"version":"v1","operation":"other","parameters":[{"a":1}]})");
  auto r = OnlyResponse();
  EXPECT_EQ(r.ID, "ev-1");
  EXPECT_EQ(r.Type, "response");
  EXPECT_EQ(r.Operation, "op");
  EXPECT_TRUE(r.Complete);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Data.Text(), R"({"status":{"result":"SUCCESS"},"response":[{"certname":"n1"}]})");
  // The worker posts the response first, then deletes the entry, then logs the success, so the
  // last two may lag behind the response and are polled.
  ASSERT_TRUE(testsupport::WaitFor([&] { return registry_->Len() == 0; }, 5s));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return log_->Entries("Event processed successfully").size() == 1; }, 5s));
}

TEST_F(PoolTest, FailedAttemptsAreRetriedUpToThree) {
  handler_ = std::make_shared<Scripted>(std::vector{Fail("one"), Fail("two"), Ok()});
  Make();
  Run();
  Queue("ev");
  EXPECT_TRUE(OnlyResponse().Success);
  EXPECT_EQ(handler_->Calls(), 3);
  const auto warns = log_->Entries("Capability execution attempt failed");
  // Calls 0 and 1 fail and give a warning each, while call 2 succeeds and gives none. The retry
  // entries below carry the number of the coming attempt, hence 1 and 2.
  ASSERT_EQ(warns.size(), 2U);
  EXPECT_EQ(warns[0].fields["attempt"], 0);
  EXPECT_EQ(warns[1].fields["attempt"], 1);
  EXPECT_EQ(warns[1].fields["error"], "two");
  const auto retries = log_->Entries("Retrying capability execution");
  ASSERT_EQ(retries.size(), 2U);
  EXPECT_EQ(retries[0].fields["attempt"], 1);
  EXPECT_EQ(retries[1].fields["attempt"], 2);
}

TEST_F(PoolTest, FailureKinds) {
  // One row of the table; type is the kind of response and kind the error type inside it. An empty
  // message means that the text is not compared.
  struct Case {
    std::string name;
    std::vector<Scripted::Answer> answers;
    std::string operation;
    std::string data;
    std::string type;
    std::string kind;
    std::string message;
  };
  // The first case shows that the last attempt's error is the one reported: after "one", "two" and
  // "three" the bridge sees "three". The management case sends no version and still gets past
  // parsing, unlike the "op" case with the same payload.
  const std::vector<Case> cases = {
      {"keeps failing",
       {Fail("one"), Fail("two"), Fail("three")},
       "op",
       R"({"version":"v1"})",
       "response",
       "ExecutionError",
       "three"},
      {"unknown capability",
       {Ok()},
       "nope",
       R"({"version":"v1"})",
       "response",
       "UnknownCapability",
       "no handler for operation: nope"},
      {"not a request", {Ok()}, "op", R"(["x"])", "response", "ParseError", ""},
      {"no version",
       {Ok()},
       "op",
       R"({})",
       "response",
       "ParseError",
       "missing required field: version"},
      // The registry here has no management handlers.
      {"unknown management operation",
       {Ok()},
       "capabilities_query",
       R"({})",
       "management",
       "UnknownOperation",
       "no handler for management operation: capabilities_query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler_ = std::make_shared<Scripted>(c.answers);
    // The bridge is shared by all cases, and OnlyResponse would otherwise count the responses of
    // earlier ones.
    bridge_.Peer().ClearLog();
    Make();
    Run();
    Queue("ev", c.data, c.operation);
    auto r = OnlyResponse();
    EXPECT_EQ(r.Type, c.type);
    EXPECT_TRUE(r.Complete);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Operation, c.operation);
    EXPECT_EQ(ErrorOf(r)["type"], c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(ErrorOf(r)["message"], c.message);
    }
    // Waits until the event is finished, so the next case can register "ev" again in an empty
    // registry.
    ASSERT_TRUE(testsupport::WaitFor([&] { return registry_->Len() == 0; }, 5s));
    Stop();
  }
}

TEST_F(PoolTest, TheDeadlineEndsTheRetries) {
  handler_ = std::make_shared<Scripted>(std::vector{Fail("down")});
  // One hour between attempts is far beyond the 300 ms deadline, so the deadline has to strike
  // during the first wait. That leaves one call, and the context's error is reported instead of
  // "down".
  Make({WithRetryDelay(1h)});
  Run();
  Queue("ev", R"({"version":"v1"})", "op", std::chrono::system_clock::now() + 300ms);
  auto r = OnlyResponse();
  EXPECT_EQ(ErrorOf(r)["type"], "ExecutionError");
  EXPECT_EQ(ErrorOf(r)["message"], "context deadline exceeded");
  EXPECT_EQ(handler_->Calls(), 1);
}

TEST_F(PoolTest, AnEventThatExpiresInTheQueueIsNeverRun) {
  Make();
  const auto notAfter = std::chrono::system_clock::now() + 50ms;
  Queue("ev", R"({"version":"v1"})", "op", notAfter);
  // Run is held back until the deadline has passed, so the worker finds the event expired when it
  // first takes it from the queue.
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return std::chrono::system_clock::now() > notAfter; }, 5s));
  Run();
  auto r = OnlyResponse();
  EXPECT_EQ(ErrorOf(r)["type"], "Expired");
  EXPECT_EQ(ErrorOf(r)["message"], "event deadline has passed");
  EXPECT_EQ(handler_->Calls(), 0);
  EXPECT_EQ(log_->Entries("Event expired, skipping").size(), 1U);
}

TEST_F(PoolTest, AFullQueueRefusesAtOnceAndReportsBusy) {
  // No worker runs yet, so "first" stays in the queue and fills its only place. The busy report
  // still goes out, because the reporters have threads of their own that do not depend on Run.
  Make({WithQueueSize(1)});
  Queue("first");
  // Submit is called directly, since Queue asserts that the event is accepted.
  const auto st = pool_->Submit("second", std::chrono::system_clock::now() + 1min, "op",
                                Raw(R"({"version":"v1"})"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrQueueFull()));
  EXPECT_FALSE(st.error().Is(ErrQueueFullUnreported()));
  EXPECT_EQ(st.error().Text(), "work queue is full");
  auto r = OnlyResponse();
  EXPECT_EQ(r.ID, "second");
  EXPECT_EQ(r.Type, "response");
  EXPECT_EQ(r.Operation, "op");
  EXPECT_EQ(ErrorOf(r)["type"], "Busy");
  EXPECT_EQ(ErrorOf(r)["message"], "queue is full");
  // Once the queue drains there is room again.
  Run();
  // The two responses are the busy report for "second" and the outcome of "first"; "third" brings
  // the count to 3.
  ASSERT_TRUE(bridge_.WaitForResponses(2, 10s));
  Queue("third");
  ASSERT_TRUE(bridge_.WaitForResponses(3, 10s));
}

// When every reporter is busy, nothing could tell the bridge of the refusal,
// so the caller must.
TEST_F(PoolTest, NoReporterLeftMeansAnUnreportedRefusal) {
  auto gate = std::make_shared<testsupport::Gate>();
  // The bridge holds back its reply until the gate opens, which keeps the only reporter occupied
  // with its first report.
  bridge_.Submits().Clear().Then(testsupport::HeldBy(gate, testsupport::Respond(202)));
  Make({WithQueueSize(1), WithBusyReporters(1)});
  Queue("first");
  const auto later = std::chrono::system_clock::now() + 1min;
  // The payload lacks a version, which does not matter here: no worker runs, so it is not parsed.
  EXPECT_TRUE(pool_->Submit("second", later, "op", Raw("{}")).error().Is(ErrQueueFull()));
  ASSERT_TRUE(gate->WaitForWaiting(1, 10s));
  const auto st = pool_->Submit("third", later, "op", Raw("{}"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrQueueFullUnreported()));
  // The unreported error wraps the plain one, so both checks match.
  EXPECT_TRUE(st.error().Is(ErrQueueFull()));
  gate->Release();
}

TEST_F(PoolTest, AfterTheStopNothingIsQueuedOrReported) {
  handler_ = std::make_shared<Scripted>(std::vector{Hang()});
  // With a single worker held by Hang, the two later events have to stay in the queue.
  Make({WithPoolSize(1)});
  Run();
  Queue("in-hand");
  // Makes sure that the stop catches the first event inside its handler and not while it is still
  // queued.
  ASSERT_TRUE(testsupport::WaitFor([&] { return handler_->Calls() == 1; }, 5s));
  Queue("waiting-1");
  Queue("waiting-2");
  // Cancelling the context ends Hang with an error. The report of that failure uses the same
  // cancelled context, which is why the bridge is expected to see no submission at all.
  Stop();
  EXPECT_EQ(pool_->Submit("late", std::chrono::system_clock::now() + 1min, "op", Raw("{}"))
                .error()
                .Text(),
            "worker pool is shutting down");
  EXPECT_EQ(handler_->Calls(), 1);
  EXPECT_EQ(bridge_.SubmitCount(), 0U);
  // The event in hand is forgotten; those still queued are dropped as they are.
  EXPECT_FALSE(registry_->Get("in-hand").has_value());
  EXPECT_TRUE(registry_->Get("waiting-1").has_value());
  EXPECT_EQ(log_->Entries("Worker pool stopped").size(), 1U);
}

TEST_F(PoolTest, WithoutASubmitURLOutcomesAreOnlyLogged) {
  // The second argument leaves out the submit URL, so the pool builds no submitter.
  Make({}, false);
  EXPECT_FALSE(pool_->HasSubmitter());
  Run();
  Queue("ev");
  // The entry is deleted even though the outcome could not be sent to anyone.
  ASSERT_TRUE(testsupport::WaitFor([&] { return registry_->Len() == 0; }, 5s));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        return log_->Entries("Submitter not configured, skipping response submission").size() == 1;
      },
      5s));
  EXPECT_EQ(bridge_.SubmitCount(), 0U);
}

// The pool is not started, as only the sizes kept by the constructor are read. 0 and -1 are
// ignored and leave the defaults, 8 and 200.
TEST(PoolOptions, SizesBelowOneKeepTheDefaults) {
  auto log = common::logger::NewLoggerTo("info", "kx-adapter",
                                         std::make_shared<common::logger::MemoryWriter>());
  auto pool = NewPool(log, common::registry::NewInMemoryRegistry(), nullptr,
                      {WithPoolSize(0), WithQueueSize(-1)});
  EXPECT_EQ(pool->PoolSize(), 8);
  EXPECT_EQ(pool->QueueSize(), 200);
  pool = NewPool(log, common::registry::NewInMemoryRegistry(), nullptr,
                 {WithPoolSize(3), WithQueueSize(5)});
  EXPECT_EQ(pool->PoolSize(), 3);
  EXPECT_EQ(pool->QueueSize(), 5);
}

}  // namespace
}  // namespace adapter::worker
