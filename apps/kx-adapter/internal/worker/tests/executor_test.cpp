/*
 * Checks the executor's limit, its reuse of idle threads and a stop that finishes accepted work. A
 * latch holds tasks on their threads, so that having all threads taken is a definite state and not
 * a matter of timing.
 */
#include "adapter/worker/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "testsupport/wait.hpp"

namespace adapter::worker {
namespace {

using namespace std::chrono_literals;

// Holds the tasks that pass it until opened.
class Latch {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

TEST(BoundedExecutor, RefusesWhenEveryThreadIsTakenAndAcceptsAgainOnceOneIsFree) {
  BoundedExecutor ex(2);
  Latch latch;
  std::atomic<int> done{0};
  auto task = [&] {
    latch.Pass();
    ++done;
  };
  ASSERT_TRUE(ex.TrySubmit(task));
  ASSERT_TRUE(ex.TrySubmit(task));
  // Neither task can end before the latch opens, so the refusal holds even if a thread has yet to
  // start.
  EXPECT_FALSE(ex.TrySubmit(task));
  ASSERT_TRUE(testsupport::WaitFor([&] { return latch.Waiting() == 2; }, 5s));
  latch.Open();
  // done reaches 2 before the threads are back in their idle wait, which is why the next
  // submission is polled.
  ASSERT_TRUE(testsupport::WaitFor([&] { return done == 2; }, 5s));
  // The threads are idle now and take new work.
  ASSERT_TRUE(testsupport::WaitFor([&] { return ex.TrySubmit([&] { ++done; }); }, 5s));
  ASSERT_TRUE(testsupport::WaitFor([&] { return done == 3; }, 5s));
}

TEST(BoundedExecutor, StopRunsAcceptedTasksAndRefusesNewOnes) {
  std::atomic<int> done{0};
  BoundedExecutor ex(4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ex.TrySubmit([&] {
      std::this_thread::sleep_for(10ms);
      ++done;
    }));
  }
  // Stop joins the threads, so the count is exact afterwards without polling.
  ex.Stop();
  EXPECT_EQ(done, 4);
  EXPECT_FALSE(ex.TrySubmit([&] { ++done; }));
  EXPECT_EQ(done, 4);
}

}  // namespace
}  // namespace adapter::worker
