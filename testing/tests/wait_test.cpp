/*
 * Checks that WaitFor returns true once its condition holds, and false when the timeout passes
 * first.
 */
#include "testsupport/wait.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

TEST(WaitForTest, ReturnsOnceConditionHolds) {
  std::atomic<bool> flag{false};
  std::thread setter([&flag] { flag = true; });
  EXPECT_TRUE(WaitFor([&flag] { return flag.load(); }, std::chrono::seconds(10)));
  setter.join();
}

TEST(WaitForTest, GivesUpAfterTimeoutAndChecksAtLeastOnce) {
  int calls = 0;
  EXPECT_FALSE(WaitFor(
      [&calls] {
        ++calls;
        return false;
      },
      std::chrono::milliseconds(20), std::chrono::milliseconds(1)));
  // A low bound for 20 ms polled every 1 ms, leaving slack for a loaded machine.
  EXPECT_GE(calls, 2);
  int zero_calls = 0;
  EXPECT_TRUE(WaitFor(
      [&zero_calls] {
        ++zero_calls;
        return true;
      },
      std::chrono::milliseconds(0)));
  // Even with no time to wait, the condition is tested once.
  EXPECT_EQ(zero_calls, 1);
}

}  // namespace
}  // namespace testsupport
