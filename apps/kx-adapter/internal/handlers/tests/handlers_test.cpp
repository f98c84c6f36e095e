/*
 * Tests the intake and the health check through a real router, registry and pool, with only the
 * deregistration and the logger replaced. Make must be called first in a test that posts, as it
 * builds the pool, the handler and the routes. The pool is not started by the fixture, so queued
 * events stay in place and the queue fills at a known point. Outcomes are read from the response,
 * the registry and the log entries.
 */
#include "adapter/handlers/handlers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/fake_bridge.hpp"
#include "testsupport/spy_logger.hpp"
#include "testsupport/wait.hpp"

namespace adapter::handlers {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeBridge;

// Stands in for the real handler and removes nothing. The counter is atomic because Handle runs on
// an executor thread while the test reads the count.
class CountingDeregistration final : public Deregistration {
 public:
  common::Status Handle(const std::string&) override {
    ++calls;
    return {};
  }
  std::atomic<int> calls{0};
};

class EventTest : public ::testing::Test {
 protected:
  // A pool that is never started: what the intake queues stays queued.
  void Make(int queueSize = 8, std::vector<worker::Option> extra = {}) {
    std::vector<worker::Option> options = {worker::WithQueueSize(queueSize),
                                           worker::WithCapabilities(capability::NewRegistry())};
    // Extras come after the defaults, for tests that need a reporter set-up.
    options.insert(options.end(), extra.begin(), extra.end());
    // Pool and handler share one registry and one logger, so a test sees the entries and messages
    // of both.
    pool_ = worker::NewPool(log_, registry_, nullptr, options);
    events_ = NewEventHandler(registry_, pool_, deregistration_, log_);
    router_ = std::make_shared<common::server::Router>();
    router_->POST("/bridge/v1/event",
                  [this](common::server::RequestContext& c) { events_->Event(c); });
    router_->GET("/healthz", Healthz);
  }

  // Sends the request straight into the router, without a socket. The address carries a port, and
  // the log is expected to show only 127.0.0.1.
  common::server::Response Post(const std::string& body) const {
    common::server::Request r;
    r.method = "POST";
    r.path = "/bridge/v1/event";
    r.body = body;
    r.remote_addr = "127.0.0.1:5000";
    return router_->ServeRequest(r);
  }

  std::shared_ptr<testsupport::SpyLogger> log_ =
      std::make_shared<testsupport::SpyLogger>(common::logger::Level::kDebug);
  std::shared_ptr<common::registry::InMemoryRegistry> registry_ =
      common::registry::NewInMemoryRegistry();
  std::shared_ptr<CountingDeregistration> deregistration_ =
      std::make_shared<CountingDeregistration>();
  std::shared_ptr<worker::Pool> pool_;
  std::shared_ptr<EventHandler> events_;
  std::shared_ptr<common::server::Router> router_;
};

// A complete event with a valid expiry. The data is placed as given, so two bodies with equal data
// text have equal checksums.
std::string Body(const std::string& id, const std::string& data = R"({"version":"v1"})") {
  return FakeBridge::EventBody(id, "query_corvanedb", data);
}

TEST_F(EventTest, Refusals) {
  Make();
  // One minute ahead, so that the rows using it fail for their own reason and not for expiry.
  const std::string later = FakeBridge::NotAfter(std::chrono::system_clock::now() + 1min);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Rows go from bodies that are not JSON objects, through missing, empty or wrongly typed fields,
  // to unreadable and past expiry times. All body faults share one answer text, so the caller
  // cannot tell them apart.
  const std::vector<Case> cases = {
      {"secret-token not json", 400, "invalid request body"},
      {"", 400, "invalid request body"},
      {"null", 400, "invalid request body"},
      {R"(["a"])", 400, "invalid request body"},
      {R"({"not-after":")" + later + R"(","data":{}})", 400, "invalid request body"},
      {R"({"id":"","not-after":")" + later + R"(","data":{}})", 400, "invalid request body"},
      {R"({"id":"a","data":{}})", 400, "invalid request body"},
      {R"({"id":"a","not-after":")" + later + R"("})", 400, "invalid request body"},
      {R"({"id":7,"not-after":")" + later + R"(","data":{}})", 400, "invalid request body"},
      {R"({"id":"a","not-after":"2030-01-02","data":{}})", 400, "invalid not-after format"},
      {R"({"id":"a","not-after":"2030-01-02 10:00:00Z","data":{}})", 400,
       "invalid not-after format"},
      {R"({"id":"a","not-after":"2001-01-02T10:00:00+0000","data":{}})", 400,
       "event already expired"},
      {R"({"id":"a","not-after":"2001-01-02T10:00:00Z","data":{}})", 400, "event already expired"},
  };
  for (const auto& c : cases) {
    const auto r = Post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"error", c.error}})) << c.body;
  }
  // None of these requests may get as far as the registration, or a corrected event with the same
  // id would be taken for a repeat or a conflict.
  EXPECT_EQ(registry_->Len(), 0U);
  // A body that is not JSON is logged without its bytes.
  for (const auto& e : log_->Entries()) {
    // Message and fields are searched together. The replace handler keeps dump from throwing if a
    // field holds invalid UTF-8.
    const std::string text =
        e.message + e.fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  }
  const auto expired = log_->Entries("Received already expired event");
  // The last two rows, in order. The first was sent with +0000 and is logged with Z, so the log
  // shows the parsed time and not the raw text.
  ASSERT_EQ(expired.size(), 2U);
  EXPECT_EQ(expired[0].fields["not_after"], "2001-01-02T10:00:00Z");
  EXPECT_EQ(expired[0].fields["remote_addr"], "127.0.0.1");
}

TEST_F(EventTest, AcceptedForms) {
  Make();
  const auto later = std::chrono::system_clock::now() + 1min;
  // Null data counts as present; keys match regardless of case; the layout
  // with a numeric offset is the bridge's own.
  for (const auto& body : {
           R"({"id":"a","not-after":")" + FakeBridge::NotAfter(later) + R"(","data":null})",
           R"({"ID":"b","Not-After":")" + FakeBridge::NotAfter(later) + R"(","DATA":{}})",
       }) {
    const auto r = Post(body);
    EXPECT_EQ(r.status, 202) << body;
    EXPECT_EQ(r.body, "");
  }
  // The ids "a" and "b" differ, so both are first deliveries and each is queued.
  EXPECT_EQ(registry_->Len(), 2U);
  EXPECT_EQ(log_->Entries("Event queued").size(), 2U);
}

TEST_F(EventTest, RepeatedDeliveriesAndReusedIds) {
  Make();
  ASSERT_EQ(Post(Body("ev-1")).status, 202);
  ASSERT_EQ(Post(Body("ev-1")).status, 202);
  // Kept to show further down that the conflicting delivery changes nothing in the entry.
  const auto stored = registry_->Get("ev-1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Checksum, ChecksumPayload(R"({"version":"v1"})"));
  // Other bytes for the same id, spacing included, are another payload.
  const auto r = Post(Body("ev-1", R"({"version": "v1"})"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"duplicate event ID with different payload"})");
  EXPECT_EQ(registry_->Get("ev-1"), stored);
  // Three posts, one queued event: the second was a repeat and the third a conflict.
  EXPECT_EQ(log_->Entries("Event queued").size(), 1U);
  EXPECT_EQ(log_->Entries("Duplicate event ID with different payload").size(), 1U);
}

TEST_F(EventTest, SimultaneousFirstDeliveriesQueueOnce) {
  // Nothing drains the queue, so it must hold the 20 events of all rounds; 64 leaves room, and a
  // 202 cannot come from a full queue.
  Make(64);
  for (int round = 0; round < 20; ++round) {
    const std::string body = Body("ev-" + std::to_string(round));
    std::vector<std::thread> posts;
    std::atomic<int> accepted{0};
    for (int i = 0; i < 4; ++i) {
      posts.emplace_back([&] {
        if (Post(body).status == 202) ++accepted;
      });
    }
    for (auto& t : posts) t.join();
    // All four get 202, one for queueing the event and three as repeats. This alone would also
    // hold if the event were queued several times, hence the count after the loop.
    EXPECT_EQ(accepted, 4);
  }
  // One for each round, not 80: of the four threads only one may find the id absent.
  EXPECT_EQ(log_->Entries("Event queued").size(), 20U);
}

TEST_F(EventTest, ChecksumIsTheSha256OfTheDataBytes) {
  // The digest of no bytes at all, which shows that empty input is hashed like other input.
  EXPECT_EQ(ChecksumPayload(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ChecksumPayload("{}"),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST_F(EventTest, ADeregistrationRunsOnceAndIsNotQueued) {
  Make();
  const std::string body = FakeBridge::EventBody(
      "dereg", "deregister", R"({"destination":"kx-adapter","operation":"deregister"})");
  EXPECT_EQ(Post(body).status, 202);
  EXPECT_EQ(Post(body).status, 202);
  // The answer comes before the task has necessarily run, so the test has to wait for the count.
  ASSERT_TRUE(testsupport::WaitFor([&] { return deregistration_->calls == 1; }, 5s));
  events_.reset();  // joins the deregistration task
  // Read again after the join, when no task is left that could still raise it: the second post
  // started nothing.
  EXPECT_EQ(deregistration_->calls, 1);
  EXPECT_TRUE(log_->Entries("Event queued").empty());
  // A started deregistration keeps its entry, which is what makes the second post a repeat.
  EXPECT_TRUE(registry_->Get("dereg").has_value());
}

TEST_F(EventTest, AFullQueueIsAcceptedAndForgotten) {
  // Room for a single event: "first" takes it and stays, so "second" finds the queue full.
  Make(1);
  ASSERT_EQ(Post(Body("first")).status, 202);
  const auto r = Post(Body("second"));
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  // The 202 alone does not show the refusal; the missing entry and the warning do.
  EXPECT_FALSE(registry_->Get("second").has_value());
  EXPECT_TRUE(registry_->Get("first").has_value());
  EXPECT_EQ(log_->Entries("Queue full, rejecting event").size(), 1U);
  // Forgotten, so the same event may come again.
  EXPECT_EQ(Post(Body("second")).status, 202);
}

TEST_F(EventTest, AFullQueueWithoutAReporterIsRefused) {
  // The one reporter stays busy: nothing listens there, and it waits long
  // before a retry.
  Make(1, {worker::WithSubmitURL("https://127.0.0.1:1/bridge/v1/submit"),
           worker::WithSubmitRetryDelay(1h), worker::WithBusyReporters(1)});
  // "first" fills the queue, "second" is refused and occupies the reporter, and "third" finds
  // neither a place nor a reporter, so the 503 has to carry the news.
  ASSERT_EQ(Post(Body("first")).status, 202);
  ASSERT_EQ(Post(Body("second")).status, 202);
  const auto r = Post(Body("third"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"work queue is full"})");
  EXPECT_FALSE(registry_->Get("third").has_value());
}

TEST_F(EventTest, AStoppedPoolAnswers503) {
  Make();
  // The context is cancelled before Start, so the pool is already stopping when the event arrives
  // and refuses it.
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  cancel();
  (void)pool_->Start(ctx);
  const auto r = Post(Body("late"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"service shutting down"})");
  // The entry made before the hand-over is gone again, as after a full queue.
  EXPECT_FALSE(registry_->Get("late").has_value());
  EXPECT_EQ(log_->Entries("Pool shutting down, rejecting event").size(), 1U);
}

// Goes through the route that Make registers, so path and method are covered along with the body.
TEST_F(EventTest, Healthz) {
  Make();
  common::server::Request r;
  r.method = "GET";
  r.path = "/healthz";
  const auto resp = router_->ServeRequest(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"ok":true})");
}

}  // namespace
}  // namespace adapter::handlers
