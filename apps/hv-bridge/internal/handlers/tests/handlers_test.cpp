/*
 * Drives the handlers through a real router, without a socket, and checks status, body, headers
 * and log messages together. The fixture's registry holds one event that is still open and one
 * past its deadline, and its pool has room for a single result.
 */
#include "bridge/handlers/handlers.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "testsupport/spy_logger.hpp"

namespace bridge::handlers {
namespace {

using namespace std::chrono_literals;

class SubmitTest : public ::testing::Test {
 protected:
  SubmitTest() {
    auto submit = NewSubmitHandler(registry_, pool_, log_);
    router_.GET("/healthz", Healthz);
    // The lambda holds its own shared pointer, which keeps the handler alive after the
    // constructor's local variable is gone.
    router_.POST("/bridge/v1/submit",
                 [submit](common::server::RequestContext& c) { submit->Submit(c); });
    registry_->Register({"live", std::chrono::system_clock::now() + 1h, ""});
    // One second in the past is enough for the expiry branch, while the hour given to "live" keeps
    // it open for the whole test.
    registry_->Register({"old", std::chrono::system_clock::now() - 1s, ""});
  }

  common::server::Response Post(std::string body) {
    common::server::Request req;
    req.method = "POST";
    req.path = "/bridge/v1/submit";
    req.body = std::move(body);
    req.remote_addr = "127.0.0.1:5000";
    return router_.ServeRequest(req);
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> m;
    for (const auto& e : log_->Entries()) m.push_back(e.message);
    return m;
  }

  // Must be declared before pool_, whose initializer uses it: members are initialized in the order
  // of declaration, and all of them before the constructor's body runs.
  std::shared_ptr<testsupport::SpyLogger> log_ =
      std::make_shared<testsupport::SpyLogger>(common::logger::Level::kInfo);
  std::shared_ptr<common::registry::InMemoryRegistry> registry_ =
      common::registry::NewInMemoryRegistry();
  // Never started: it holds one result, then refuses.
  std::shared_ptr<response::Pool> pool_ = response::NewPool(log_, 1);
  common::server::Router router_;
};

// The order of the rows matters. All share one fixture, so the 202 row fills the only place in the
// pool and the row after it, for the same live event, gets 503. Rows refused earlier never reach
// the pool.
TEST_F(SubmitTest, Statuses) {
  struct Case {
    std::string body;
    int status;
    std::string logged;
  } cases[] = {
      {"", 400, "Failed to parse submit request body"},
      {"not json", 400, "Failed to parse submit request body"},
      {R"({"id":5})", 400, "Failed to parse submit request body"},
      {R"({"id":"never"})", 400, "Submit received for unknown event ID"},
      {R"({"type":"response"})", 400, "Submit received for unknown event ID"},
      {R"({"id":"old","complete":true})", 400, "Submit received for expired event"},
      {R"({"ID":"live","complete":false,"extra":1})", 202, ""},
      {R"({"id":"live","complete":true})", 503, "Response pool saturated, rejecting submit"},
  };
  for (const auto& c : cases) {
    auto before = Messages().size();
    auto resp = Post(c.body);
    EXPECT_EQ(resp.status, c.status) << c.body;
    EXPECT_EQ(resp.body, "") << c.body;
    auto after = Messages();
    // An accepted result must log nothing; for a refusal the newest message is compared, and the
    // count must have grown so that an older message cannot match.
    if (c.logged.empty()) {
      EXPECT_EQ(after.size(), before) << c.body;
    } else {
      ASSERT_GT(after.size(), before) << c.body;
      EXPECT_EQ(after.back(), c.logged) << c.body;
    }
    EXPECT_EQ(resp.Header("Retry-After"), c.status == 503 ? "60" : "") << c.body;
  }
  // The handler never removes an entry itself.
  EXPECT_TRUE(registry_->Get("live").has_value());
  // The expired entry stays too: refusing a late result does not clear it.
  EXPECT_TRUE(registry_->Get("old").has_value());
}

TEST_F(SubmitTest, Healthz) {
  common::server::Request req;
  req.method = "GET";
  req.path = "/healthz";
  auto resp = router_.ServeRequest(req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"ok":true})");
}

}  // namespace
}  // namespace bridge::handlers
