#include "common/service/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/spy_logger.hpp"

namespace common::service {
namespace {

using namespace std::chrono_literals;
using Offer = WorkerPool<int>::Offer;

constexpr PoolTexts kTexts = {"test",         "Pool starting", "Pool shutting down",
                              "Pool stopped", "Worker up",     "Worker down"};

// What the workers were handed, and whether their context had ended then.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<int, bool>> items;

  void Add(int item, bool ended) {
    std::lock_guard lock(mu);
    items.emplace_back(item, ended);
  }
  std::vector<std::pair<int, bool>> Items() {
    std::lock_guard lock(mu);
    return items;
  }
};

TEST(WorkerPoolTest, RefusesWhenFullAndAfterStopAndHandsEveryQueuedItemToAWorker) {
  auto log = std::make_shared<testsupport::SpyLogger>();
  WorkerPool<int> pool(log, kTexts, 2, 3);
  int full_calls = 0;
  // Before the workers start the queue already holds its capacity.
  EXPECT_EQ(pool.TryPush(1), Offer::kAccepted);
  EXPECT_EQ(pool.TryPush(2), Offer::kAccepted);
  EXPECT_EQ(pool.TryPush(3, [&] { ++full_calls; }), Offer::kAccepted);
  EXPECT_EQ(pool.TryPush(4, [&] { ++full_calls; }), Offer::kFull);
  EXPECT_EQ(full_calls, 1);
  EXPECT_EQ(pool.Depth(), 3u);

  Seen seen;
  std::promise<void> stopping;  // holds the workers until the stop has begun
  std::shared_future<void> stop_begun = stopping.get_future().share();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] {
    PoolHooks hooks;
    hooks.start_fields = {"queue_size", 3};
    hooks.stopping = [&] {
      // Still open: the stop closes the queue after this hook.
      EXPECT_EQ(pool.TryPush(5), Offer::kAccepted);
      stopping.set_value();
    };
    hooks.drained = [&] { EXPECT_EQ(pool.TryPush(6), Offer::kClosed); };
    pool.Run(
        ctx,
        [&](const Context& c, int, int item) {
          stop_begun.wait();
          seen.Add(item, c.Done());
        },
        hooks);
  });
  // Both workers hold an item, so the stop finds one queued and a free slot.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (pool.Depth() != 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_EQ(pool.Depth(), 1u);
  cancel();
  runner.join();

  auto items = seen.Items();
  std::sort(items.begin(), items.end());
  const std::vector<std::pair<int, bool>> want = {{1, true}, {2, true}, {3, true}, {5, true}};
  EXPECT_EQ(items, want);
  EXPECT_EQ(pool.TryPush(7, [&] { ++full_calls; }), Offer::kClosed);
  EXPECT_EQ(full_calls, 1);

  auto start = log->Find("Pool starting");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->module, "test");
  EXPECT_EQ(start->fields["pool_size"], 2);
  EXPECT_EQ(start->fields["queue_size"], 3);
  EXPECT_EQ(log->Count("Worker up"), 2u);
  EXPECT_EQ(log->Count("Worker down"), 2u);
  // The stopped line comes last, after every worker has gone.
  auto entries = log->Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message, "Pool stopped");
}

// The idle trimmer sees each job start and end.
TEST(WorkerPoolTest, MarksEachJobOnTheProcessActivity) {
  auto log = std::make_shared<testsupport::SpyLogger>();
  WorkerPool<int> pool(log, kTexts, 1, 2);
  ASSERT_EQ(pool.TryPush(1), Offer::kAccepted);
  ASSERT_EQ(pool.TryPush(2), Offer::kAccepted);
  const std::uint64_t before = ProcessActivity().Marks();
  std::vector<std::uint64_t> during;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] {
    pool.Run(ctx, [&](const Context&, int, int) {
      during.push_back(ProcessActivity().Marks() - before);
      if (during.size() == 2) cancel();
    });
  });
  runner.join();
  EXPECT_EQ(during, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(ProcessActivity().Marks() - before, 4u);
}

}  // namespace
}  // namespace common::service
