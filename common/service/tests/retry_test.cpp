/*
 * Drives Retry through callbacks with scripted failures, replacing the sleep in each loop so that
 * delays are compared as values and not waited out. After a retryable failure the loop asks
 * schedule for a delay, lets before_wait veto it, then sleeps and attempts again; a schedule with
 * nothing left leads to give_up, and a context that has ended to on_context_end. The last two
 * tests call the schedule and the failure classifier directly.
 */
#include "common/service/retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/client.hpp"
#include "testsupport/matchers.hpp"

namespace common::service {
namespace {

using namespace std::chrono_literals;

// One scripted attempt: nothing for success, else a failure and whether it
// may be retried.
struct Step {
  std::optional<std::string> failure;
  bool retryable = true;
};

struct RetryCase {
  std::string name;
  std::vector<Step> steps;               // attempt i follows steps[i]
  std::vector<Duration> table;           // the schedule
  // Matched by value against the scheduled delay: 5s with kTable refuses the second wait and
  // leaves the first alone.
  std::optional<Duration> refuse_delay;  // before_wait refuses this delay
  std::string want;                      // "" for success, else the error text
  std::vector<Duration> want_waits;
  std::vector<int> want_retried;  // the attempts before_wait saw
};

class RetryCases : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryCases, AttemptsWaitsAndEndsAsTheScheduleAndTheFailuresSay) {
  const RetryCase& c = GetParam();
  std::vector<Duration> waits;
  std::vector<int> retried;
  int attempts = 0;
  RetryLoop<int> loop;
  loop.attempt = [&](int i) -> Attempt<int> {
    EXPECT_EQ(i, attempts);
    // The attempt's index starts at 0 and rises by one; at() throws if the loop attempts more
    // often than the script allows.
    const Step& step = c.steps.at(static_cast<std::size_t>(attempts++));
    // The value carries the index, so a success on the third attempt must return 20.
    if (!step.failure) return {i * 10};
    return {Error(*step.failure), step.retryable};
  };
  loop.schedule = DelayTable(c.table);
  loop.give_up = [](const Error& last) { return Wrap("gave up", last); };
  loop.before_wait = [&](int i, const Error&, Duration d) -> std::optional<Error> {
    // Recorded ahead of the refusal, so a refused attempt shows up here but not in waits: {0, 1}
    // against {1s}.
    retried.push_back(i);
    if (c.refuse_delay && d == *c.refuse_delay) return Error("too late");
    return std::nullopt;
  };
  loop.sleep = [&](const Context&, Duration d) {
    waits.push_back(d);
    // False tells the loop that the context has not ended during the wait.
    return false;
  };
  auto result = Retry(Context::Background(), loop);
  if (c.want.empty()) {
    ASSERT_THAT(result, testsupport::IsOk());
    EXPECT_EQ(*result, (attempts - 1) * 10);
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text(), c.want);
  }
  EXPECT_EQ(waits, c.want_waits);
  EXPECT_EQ(retried, c.want_retried);
}

// Three delays allow four attempts, the first one needing no delay.
const std::vector<Duration> kTable = {1s, 5s, 10s};

INSTANTIATE_TEST_SUITE_P(
    Loops, RetryCases,
    ::testing::Values(
        RetryCase{"FirstAttempt", {{}}, kTable, {}, "", {}, {}},
        RetryCase{"ThirdAttempt", {{"a"}, {"b"}, {}}, kTable, {}, "", {1s, 5s}, {0, 1}},
        RetryCase{"PermanentUnchanged", {{"a"}, {"b", false}}, kTable, {}, "b", {1s}, {0}},
        RetryCase{"TableUsedUp",
                  {{"a"}, {"b"}, {"c"}, {"d"}},
                  kTable,
                  {},
                  "gave up: d",
                  {1s, 5s, 10s},
                  {0, 1, 2}},
        RetryCase{"EmptyTableOneAttempt", {{"a"}}, {}, {}, "gave up: a", {}, {}},
        RetryCase{"RefusedBeforeWait", {{"a"}, {"b"}}, kTable, 5s, "too late", {1s}, {0, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(RetryTest, WithoutGiveUpTheLastFailureIsReturnedUnchanged) {
  const Error last("last");
  RetryLoop<void> loop;
  loop.attempt = [&](int) -> Attempt<void> { return {last, true}; };
  // Two retries: three attempts fail, with a wait after the first and the second.
  loop.schedule = FixedDelay(1ms, 2);
  int attempts = 0;
  // The counter rises once per wait, which is why 2 is expected after three attempts.
  loop.sleep = [&](const Context&, Duration d) {
    EXPECT_EQ(d, 1ms);
    ++attempts;
    return false;
  };
  auto result = Retry(Context::Background(), loop);
  ASSERT_FALSE(result.ok());
  // Is() matches the very error the attempt returned, so a wrapped text alone would not show the
  // same thing.
  EXPECT_TRUE(result.error().Is(last));
  EXPECT_EQ(attempts, 2);
}

TEST(RetryTest, TheEndOfTheContextEndsTheLoopWhereverItFindsIt) {
  struct Case {
    std::string name;
    bool end_in_attempt;  // else during the wait
    bool context_first;
    int want_attempts;
    int want_schedule_calls;
  };
  const std::vector<Case> cases = {
      // Looked at before the next attempt only: the schedule and the wait
      // still run, and the wait returns at once.
      {"InAttempt", true, false, 1, 1},
      {"InAttemptContextFirst", true, true, 1, 0},
      {"DuringWait", false, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    int attempts = 0, schedule_calls = 0;
    RetryLoop<void> loop;
    // With this set, the context is looked at right after the failed attempt, before the schedule
    // is asked, hence no schedule call in that case.
    loop.context_first = c.context_first;
    loop.attempt = [&, cancel = cancel](int) -> Attempt<void> {
      ++attempts;
      if (c.end_in_attempt) cancel();
      return {Error("failed"), true};
    };
    loop.schedule = [&](int, const Error&) -> std::optional<Duration> {
      ++schedule_calls;
      // An hour would hang the test if the loop slept by any way other than the replaced sleep.
      return 1h;
    };
    loop.give_up = [](const Error&) { return Error("gave up"); };
    // Turns a cancellation into success. The "gave up" error would fail the check below, so an OK
    // result shows that the loop left by this path.
    loop.on_context_end = [](const Error& end) -> Status {
      if (end.Is(Canceled())) return {};
      return end;
    };
    loop.sleep = [&, cancel = cancel](const Context& c2, Duration) {
      cancel();
      // True here, as the context was just canceled; it tells the loop to stop instead of
      // attempting again.
      return c2.Done();
    };
    auto result = Retry(ctx, loop);
    EXPECT_THAT(result, testsupport::IsOk());
    EXPECT_EQ(attempts, c.want_attempts);
    EXPECT_EQ(schedule_calls, c.want_schedule_calls);
  }
}

TEST(RetryTest, FixedDelayGivesUpAfterItsRetries) {
  const Error e("x");
  // The schedule takes the failed attempt's index: 0 and 1 are below the two retries, 2 is not.
  auto schedule = FixedDelay(10s, 2);
  EXPECT_EQ(schedule(0, e), std::optional<Duration>(10s));
  EXPECT_EQ(schedule(1, e), std::optional<Duration>(10s));
  EXPECT_EQ(schedule(2, e), std::nullopt);
}

TEST(RetryTest, RetryableFailuresAreThoseThatReachedTheNetworkOrTheEndOfTheContext) {
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  const Context live = Context::Background();
  // The detail marks a transfer failure and must still be found after Wrap adds its text.
  const Error transfer = Error::WithDetail("Couldn't connect", platform::http::TransferError{});
  struct Case {
    std::string name;
    Error err;
    const Context* ctx;
    bool want;
  };
  // The same "invalid URL" error is final under a live context and retryable under an ended one,
  // so the context counts as well as the error.
  const std::vector<Case> cases = {
      {"TransferFailure", Wrap("request failed", transfer), &live, true},
      {"Canceled", Wrap("request", Canceled()), &live, true},
      {"DeadlineExceeded", DeadlineExceeded(), &live, true},
      {"RefusedBeforeSending", Error("invalid URL"), &live, false},
      {"RefusedWhileTheContextEnded", Error("invalid URL"), &ended, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRetryableFailure(*c.ctx, c.err), c.want) << c.name;
  }
}

}  // namespace
}  // namespace common::service
