/*
 * Runs the response pool against a fake cloud, with a spy logger and an in-memory registry, and
 * checks what is posted, logged and kept registered. The fixture's Run starts a two-worker pool on
 * its own thread, and its destructor cancels the context and joins that thread. Since the workers
 * act asynchronously, tests wait for a log message or a submission before they check state. The
 * last test does without Run and drives its own pool directly.
 */
#include "bridge/response/pool.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testsupport/fake_cloud.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/spy_logger.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/wait.hpp"

namespace bridge::response {
namespace {

using namespace std::chrono_literals;

common::httpclient::Client ClientFor(const testsupport::HttpsPeer& peer) {
  return common::httpclient::New(peer.ClientTls()).value();
}

// The data has a space after the colon, so a body that was parsed and written out anew could
// differ from this text.
AdapterResponse Result(std::string id, bool complete, std::string operation = "") {
  AdapterResponse r;
  r.ID = std::move(id);
  r.Type = "response";
  r.Operation = std::move(operation);
  r.Complete = complete;
  r.Success = true;
  r.Data = common::protocol::RawJSON::From(R"({"nodes": [1,2]})").value();
  return r;
}

class ResponsePoolTest : public ::testing::Test {
 protected:
  // Extra options go after the defaults, so a test can override one: the later option wins in the
  // pool's Apply.
  void Run(std::vector<Option> extra = {}) {
    std::vector<Option> options = {WithRegistry(registry_),
                                   WithSubmissionURL(cloud_.SubmissionUrl()),
                                   WithHTTPClient(ClientFor(cloud_.Peer())),
                                   WithHeadersPath((dir_ / "headers.yaml").string())};
    options.insert(options.end(), extra.begin(), extra.end());
    pool_ = NewPool(log_, 2, options);
    runner_ = std::thread([this] { (void)pool_->Start(ctx_); });
  }
  ~ResponsePoolTest() override {
    // Cancel first: Start returns only after the context ends, so joining before that would hang.
    // A test that did not call Run has no thread to join.
    cancel_();
    if (runner_.joinable()) runner_.join();
  }
  bool Logged(std::string_view message) const { return log_->WaitFor(message, 5000ms).has_value(); }

  testsupport::FakeCloud cloud_;
  testsupport::TempDir dir_;
  std::shared_ptr<testsupport::SpyLogger> log_ = std::make_shared<testsupport::SpyLogger>();
  std::shared_ptr<common::registry::InMemoryRegistry> registry_ =
      common::registry::NewInMemoryRegistry();
  std::shared_ptr<Pool> pool_;
  std::pair<common::Context, common::Canceller> cc_ =
      common::WithCancel(common::Context::Background());
  // These references point into cc_, which must be declared before them.
  common::Context& ctx_ = cc_.first;
  common::Canceller& cancel_ = cc_.second;
  std::thread runner_;
};

TEST_F(ResponsePoolTest, FinalResultGoesToTheCloudOnceAndUnchanged) {
  dir_.Write("headers.yaml", "X-Tenant: acme\n");
  registry_->Register({"ev-1", std::chrono::system_clock::now() + 1h, ""});
  Run();
  ASSERT_TRUE(pool_->Submit(Result("ev-1", false)));
  // This message is the worker's last step for the partial result, so the registry check after it
  // cannot run too early.
  ASSERT_TRUE(Logged("Response continues, event remains in registry"));
  EXPECT_TRUE(registry_->Get("ev-1").has_value());
  ASSERT_TRUE(pool_->Submit(Result("ev-1", true, "inventory")));
  ASSERT_TRUE(cloud_.WaitForSubmissions(1, 5000ms));
  ASSERT_TRUE(Logged("Response submitted to cloud"));
  auto subs = cloud_.Submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].body,
            R"({"id":"ev-1","type":"response","operation":"inventory","complete":true,)"
            R"("success":true,"data":{"nodes": [1,2]}})");
  EXPECT_EQ(subs[0].Header("X-Tenant"), "acme");
  EXPECT_EQ(subs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(registry_->Get("ev-1").has_value());
}

TEST_F(ResponsePoolTest, RefusedResultIsNotSentAgain) {
  // ev-1 gets the 503 and ev-2 the 202. Both are non-200 and give one warning each; a resend of
  // ev-1 would make a third submission.
  cloud_.SubmissionAnswers().Respond(503).Respond(202);
  Run();
  ASSERT_TRUE(pool_->Submit(Result("ev-1", true)));
  ASSERT_TRUE(Logged("Failed to submit response to cloud"));
  ASSERT_TRUE(pool_->Submit(Result("ev-2", true)));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return log_->Count("Cloud submission returned non-200 status") == 2; }, 5000ms));
  EXPECT_EQ(cloud_.Submissions().size(), 2u);
}

TEST_F(ResponsePoolTest, WithoutSubmissionUrlOnlyWarns) {
  Run({WithSubmissionURL("")});
  ASSERT_TRUE(pool_->Submit(Result("ev-1", true)));
  ASSERT_TRUE(Logged("No submission URL configured, skipping cloud submission"));
  EXPECT_EQ(cloud_.Submissions().size(), 0u);
}

TEST_F(ResponsePoolTest, FullAndStopped) {
  auto pool = NewPool(log_, 1);
  EXPECT_EQ(pool->PoolSize(), 1);
  EXPECT_EQ(NewPool(log_, 0)->PoolSize(), 8);
  // No worker runs yet, so "a" fills the one queue place and "b" is refused at once.
  EXPECT_TRUE(pool->Submit(Result("a", true)));
  EXPECT_FALSE(pool->Submit(Result("b", true)));
  EXPECT_TRUE(Logged("Response pool full, rejecting response"));
  cancel_();
  // The context has already ended, so Start drops "a", closes the queue and returns; "c" is then
  // refused as stopped rather than full.
  ASSERT_THAT(pool->Start(ctx_), testsupport::IsOk());
  EXPECT_FALSE(pool->Submit(Result("c", true)));
  EXPECT_TRUE(Logged("Response pool stopped, rejecting response"));
  EXPECT_EQ(cloud_.Submissions().size(), 0u);
}

}  // namespace
}  // namespace bridge::response
