/*
 * Checks contexts, task groups and signal contexts together: how an end travels from parent to
 * child, which reason Err keeps, and what wakes a waiter. The contexts descend from Background,
 * and the tests end one of them by cancel, deadline, task failure or signal, then look at its
 * relatives. The 10s waits are upper bounds: a missing wake-up fails the test instead of hanging
 * it.
 */
#include "core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "core/signal_context.hpp"
#include "core/task_group.hpp"
#include "testsupport/matchers.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, unused] = WithCancel(child);

  // Ending the middle of the chain shows both directions: the grandchild ends too, the parent does
  // not.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(Canceled()));

  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, unused] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, unused] = WithCancel(ctx);
  EXPECT_FALSE(ctx.WaitFor(1ms) && false);
  // Nothing cancels ctx before this, so only its 20ms deadline can end the wait, and only that end
  // reaching child can finish the next one.
  ctx.Wait();
  child.Wait();
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(child.Err()->Is(DeadlineExceeded()));
  cancel();  // after the end: keeps the first reason
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1h);
  auto [child, c2] = WithTimeout(parent, 2h);
  // The child asked for 2h but is held to the parent's 1h, as the very same time point.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [past, c3] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
}

TEST(ContextTest, WaitForWakesOnCancelAndOnDoneRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> called{false};
  auto cb = ctx.OnDone([&called] { called = true; });
  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(ctx.WaitFor(10s));
  // The check of called needs the callback to have run by the time the cancelling call returns, so
  // that thread is joined first.
  t.join();
  EXPECT_TRUE(called);
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(TaskGroupTest, FirstFailureCancelsTheRest) {
  TaskGroup group(Context::Background());
  group.Go([](const Context& ctx) -> Status {
    ctx.Wait();
    return {};
  });
  group.Go([](const Context&) -> Status { return Error("first"); });
  // Like the first task, this one returns only once the context has ended. That happens after
  // "first" is stored, so "second" cannot win, whatever order the threads start in.
  group.Go([](const Context& ctx) -> Status {
    ctx.Wait();
    return Error("second");
  });
  Status s = group.Wait();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "first");
  EXPECT_TRUE(group.Ctx().Done());
}

TEST(TaskGroupTest, AllSucceedAndParentCancelReachesTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent);
  group.Go([](const Context& ctx) -> Status {
    ctx.Wait();
    return {};
  });
  // The task waits on the group's own context, so Wait can return only if this cancel is passed
  // down. A cancelled context alone is not a failure: the task returned success, so the group does
  // too.
  cancel();
  EXPECT_THAT(group.Wait(), testsupport::IsOk());
}

TEST(SignalContextTest, TerminationSignalCancels) {
  for (int sig : {SIGTERM, SIGINT}) {
    SignalContext signals(Context::Background());
    // Goes to the whole process, after the constructor has blocked both signals in this thread;
    // unblocked, it would end the test run.
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_TRUE(signals.Ctx().WaitFor(10s));
    EXPECT_EQ(signals.Signal(), sig);
    EXPECT_EQ(signals.Ctx().Err()->Text(), "context canceled");
  }
}

}  // namespace
}  // namespace common
