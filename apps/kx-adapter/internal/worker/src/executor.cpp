/*
 * Runs tasks on threads created on demand up to a limit, and refuses work rather than let it wait
 * behind a busy thread. TrySubmit, Run and Stop share the task list, the idle count and the stop
 * flag under one mutex.
 */
#include "adapter/worker/executor.hpp"

#include <utility>

namespace adapter::worker {

BoundedExecutor::BoundedExecutor(std::size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BoundedExecutor::~BoundedExecutor() { Stop(); }

bool BoundedExecutor::TrySubmit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  // A woken thread counts as idle until it has the lock again, so the comparison with pending_
  // keeps one idle thread from being promised two tasks.
  if (idle_ > pending_.size()) {
    pending_.push_back(std::move(task));
    ready_.notify_one();
    return true;
  }
  if (threads_.size() >= max_threads_) return false;
  pending_.push_back(std::move(task));
  threads_.emplace_back([this] { Run(); });
  return true;
}

void BoundedExecutor::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Pending work is looked at before the stop flag, so accepted tasks still run after Stop.
    if (pending_.empty()) {
      if (stopped_) return;
      ++idle_;
      ready_.wait(lock, [this] { return stopped_ || !pending_.empty(); });
      --idle_;
      continue;
    }
    auto task = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void BoundedExecutor::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace adapter::worker
