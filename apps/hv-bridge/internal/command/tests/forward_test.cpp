/*
 * Sends events to a scripted HTTPS peer through SubmitToAdapterWithRetry and counts the requests
 * that arrive. A broken connection is tried again after the next delay in the table, while a
 * status such as 409, a passed not-after or an unusable URL ends the call at once. The retries
 * stop when the table runs out, when the next wait would pass not-after, or when the context is
 * cancelled. The error text tells these endings apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/command/forward.hpp"
#include "support.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/wait.hpp"

namespace bridge::command {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using ::testing::StartsWith;
using testsupport::HttpsPeer;

using testing::kFast;

class ForwardTest : public ::testing::Test {
 protected:
  common::Status Forward(const common::timeutil::Time& not_after, const RawJSON& data = {},
                         const RetryDelays& delays = kFast,
                         const common::Context& ctx = common::Context::Background()) {
    return SubmitToAdapterWithRetry(ctx, client_, peer_.Url("/bridge/v1/event"), data, not_after,
                                    *log_.log, "ev-1", "inventory", delays);
  }
  // The offset is deliberately not UTC: the request must carry the time with its own offset,
  // written as +0200 without the colon.
  static common::timeutil::Time Later() {
    return common::timeutil::ParseFlexible("2099-01-02T03:04:05+02:00").value();
  }
  std::size_t Requests() const { return peer_.Count(HttpsPeer::Any()); }

  // Declared before client_, which is built from the peer's TLS settings; members are initialised
  // in this order.
  HttpsPeer peer_;
  Client client_ = testing::ClientFor(peer_);
  CapturedLog log_;
};

TEST_F(ForwardTest, AcceptedWritesTheAdapterRequest) {
  peer_.Route("POST", "/bridge/v1/event").Respond(202).Respond(200);
  // The odd spacing and the 2.50 show that data is passed on as raw text. Parsing and writing it
  // again would give 2.5 and lose the spaces.
  auto data = RawJSON::From(R"({ "q": [1, 2.50] })").value();
  ASSERT_THAT(Forward(Later(), data), testsupport::IsOk());
  ASSERT_THAT(Forward(Later()), testsupport::IsOk());
  auto log = peer_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].body,
            R"({"id":"ev-1","not-after":"2099-01-02T03:04:05+0200","operation":"inventory",)"
            R"("data":{ "q": [1, 2.50] }})");
  EXPECT_EQ(log[1].Json()["data"], nullptr);
  EXPECT_FALSE(log_.Has("Adapter submission succeeded after retry"));
}

// Attempt 1 fails and waits 1ms, attempt 2 fails and waits 5ms, attempt 3 gets the 202. The retry
// lines number the attempt that failed, the success line the one that worked.
TEST_F(ForwardTest, RetriesTransportFailuresAndSaysWhichAttemptWorked) {
  peer_.Route("POST", "/bridge/v1/event")
      .Then(testsupport::CloseConnection())
      .Then(testsupport::CloseConnection())
      .Respond(202);
  ASSERT_THAT(Forward(Later()), testsupport::IsOk());
  EXPECT_EQ(Requests(), 3u);
  auto retries = log_.With("Adapter submission failed, retrying");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0]["retry_attempt"], 1);
  EXPECT_EQ(retries[0]["retry_in"], "1ms");
  EXPECT_EQ(retries[1]["retry_attempt"], 2);
  EXPECT_EQ(retries[1]["retry_in"], "5ms");
  auto ok = log_.With("Adapter submission succeeded after retry");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["successful_attempt"], 3);
}

// kFast holds nine delays, so there are ten requests: the first one and one after each delay. The
// single scripted step answers all of them.
TEST_F(ForwardTest, GivesUpWhenTheDelaysAreUsedUp) {
  peer_.Route("POST", "/bridge/v1/event").Then(testsupport::CloseConnection());
  auto got = Forward(Later());
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Text(), StartsWith("max retries exceeded: adapter request failed: "));
  EXPECT_EQ(Requests(), 10u);
}

// Attempts fall at about 0, 100 and 600ms. The next would come at 1600ms, past the 1200ms
// deadline, so the call gives up after three without sleeping. The third attempt has some 600ms to
// spare, which keeps a slow machine from changing the count.
TEST_F(ForwardTest, StopsWhenTheNextDelayWouldPassTheDeadline) {
  peer_.Route("POST", "/bridge/v1/event").Then(testsupport::CloseConnection());
  const RetryDelays delays = {100ms, 500ms, 1000ms, 2000ms};
  auto got = Forward(common::timeutil::UTC(testing::In(1200ms)), {}, delays);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(
      got.error().Text(),
      StartsWith("retry backoff would exceed not-after deadline: adapter request failed: "));
  EXPECT_EQ(Requests(), 3u);
}

TEST_F(ForwardTest, PermanentOutcomesAreNotRetried) {
  peer_.Route("POST", "/bridge/v1/event").Respond(409, R"({"error":"duplicate"})");
  auto refused = Forward(Later());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "adapter returned status 409");
  EXPECT_EQ(Requests(), 1u);

  // An event that is already late is refused before anything is sent, so the count stays at the
  // one request from the 409 above.
  auto expired = Forward(common::timeutil::UTC(testing::In(-1s)));
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().Text(), "event expired (past not-after time)");
  EXPECT_EQ(Requests(), 1u);

  auto bad_url = SubmitToAdapterWithRetry(common::Context::Background(), client_, "::nope::", {},
                                          Later(), *log_.log, "ev-1", "", kFast);
  ASSERT_FALSE(bad_url.ok());
  EXPECT_THAT(bad_url.error().Text(), StartsWith("build adapter request: "));
}

// With a delay of one hour, only the cancel can end the wait in reasonable time. The stopper waits
// for the first request so that the cancel comes after an attempt has been made, and it cancels
// even if its own 5 seconds run out.
TEST_F(ForwardTest, StopEndsTheWaitAtOnce) {
  peer_.Route("POST", "/bridge/v1/event").Then(testsupport::CloseConnection());
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::thread stopper([&, c = cancel] {
    testsupport::WaitFor([&] { return Requests() >= 1; }, 5000ms);
    c();
  });
  auto got = Forward(Later(), {}, {1h}, ctx);
  stopper.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(common::Canceled()));
}

}  // namespace
}  // namespace bridge::command
