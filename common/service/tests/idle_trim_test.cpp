#include "common/service/idle_trim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/wait.hpp"

namespace common::service {
namespace {

using namespace std::chrono_literals;

// The trimmer through a burst and the idle time around it, on a clock of the
// test's own.
TEST(IdleTrimmerTest, TrimsOnceIdleNotWhileWorkGoesOnAndAgainAfterNewWork) {
  Activity activity;
  int trims = 0;
  IdleTrimmer trimmer(
      activity, [&trims] { ++trims; }, 1s, 30s);
  const Clock::time_point t0{};

  struct Step {
    std::string what;
    Clock::duration at;
    int marks;  // marked on the activity before the tick
    bool trims;
  };
  const std::vector<Step> steps = {
      {"the first look starts the idle time", 0s, 0, false},
      {"idle, not yet long enough", 999ms, 0, false},
      {"idle for a second", 1s, 0, true},
      {"still idle: once is enough", 2s, 0, false},
      {"a request", 2500ms, 2, false},
      {"requests keep coming", 3400ms, 2, false},
      {"a job starts", 4300ms, 1, false},
      {"the job runs on past the idle time", 5300ms, 0, true},
      {"the job ends", 6s, 1, false},
      {"idle since the job's end", 6900ms, 0, false},
      {"a second after the job's end", 7s, 0, true},
      {"idle on", 36999ms, 0, false},
      {"idle long after the last trim", 37s, 0, true},
      {"and not again at once", 38s, 0, false},
  };
  int want = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    for (int i = 0; i < s.marks; ++i) activity.Mark();
    EXPECT_EQ(trimmer.Tick(t0 + s.at), s.trims);
    if (s.trims) ++want;
    EXPECT_EQ(trims, want);
  }
}

TEST(IdleTrimmerTest, WorkMarksItsStartAndItsEnd) {
  Activity activity;
  {
    const ActivityScope work(activity);
    EXPECT_EQ(activity.Marks(), 1u);
  }
  EXPECT_EQ(activity.Marks(), 2u);
}

// The loop on the real clock: a trim once idle, another after new work, and
// the end with its context.
TEST(IdleTrimmerTest, RunTrimsOnItsOwnAndEndsWithItsContext) {
  Activity activity;
  std::atomic<int> trims = 0;
  IdleTrimmer trimmer(
      activity, [&trims] { ++trims; }, 20ms, 1h);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&trimmer, ctx = ctx] { RunIdleTrimmer(ctx, trimmer, 5ms); });

  EXPECT_TRUE(testsupport::WaitFor([&trims] { return trims == 1; }, 10s));
  activity.Mark();
  EXPECT_TRUE(testsupport::WaitFor([&trims] { return trims == 2; }, 10s));
  cancel();
  runner.join();
  EXPECT_EQ(trims, 2);
}

}  // namespace
}  // namespace common::service
