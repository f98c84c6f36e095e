/*
 * Checks a bounded queue shared between threads: TryPush answers at once with accepted, full or
 * closed, while Pop waits for an item. After Close, the held items can still be taken, and then
 * Pop returns nullopt. The threaded tests rely on this to end their workers: they close the queue,
 * then clear the vector of threads, which joins them.
 */
#include "core/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace common {
namespace {

using Queue = BoundedQueue<std::string>;

TEST(BoundedQueueTest, RefusesPastCapacityWithoutWaiting) {
  Queue q(2);
  EXPECT_EQ(q.TryPush("a"), Queue::Offer::kAccepted);
  EXPECT_EQ(q.TryPush("b"), Queue::Offer::kAccepted);
  EXPECT_EQ(q.TryPush("c"), Queue::Offer::kFull);
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.TryPush("c"), Queue::Offer::kAccepted);
  EXPECT_EQ(q.Size(), 2u);
}

TEST(BoundedQueueTest, CloseRefusesProducersAndLetsWorkersDrain) {
  Queue q(4);
  ASSERT_EQ(q.TryPush("a"), Queue::Offer::kAccepted);
  ASSERT_EQ(q.TryPush("b"), Queue::Offer::kAccepted);
  EXPECT_TRUE(q.Close());
  // Only the call that really closes the queue returns true.
  EXPECT_FALSE(q.Close());
  EXPECT_EQ(q.TryPush("c"), Queue::Offer::kClosed);
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Pop(), "b");
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueueTest, CloseWakesEveryWaitingWorker) {
  Queue q(1);
  std::atomic<int> ended{0};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&q, &ended] {
      while (q.Pop()) {
      }
      ++ended;
    });
  }
  // Without this, the workers would stay blocked in Pop and the join below would not return.
  q.Close();
  workers.clear();  // joins
  EXPECT_EQ(ended.load(), 4);
}

TEST(BoundedQueueTest, EveryAcceptedItemIsTakenOnceUnderContention) {
  Queue q(8);
  std::atomic<int> accepted{0};
  std::atomic<int> taken{0};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&q, &taken] {
      while (q.Pop()) ++taken;
    });
  }
  {
    // The inner scope joins the producers before Close, so none is refused as closed. A full queue
    // may still refuse some of the 4000 pushes, so the check compares with the accepted count.
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&q, &accepted] {
        for (int i = 0; i < 1000; ++i) {
          if (q.TryPush("x") == Queue::Offer::kAccepted) ++accepted;
        }
      });
    }
  }
  q.Close();
  workers.clear();
  EXPECT_EQ(taken.load(), accepted.load());
}

}  // namespace
}  // namespace common
