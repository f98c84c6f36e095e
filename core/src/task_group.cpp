/*
 * Runs each task on its own thread under one shared context, which the first failure cancels; Wait
 * joins the threads and returns the first recorded error.
 */
#include "core/task_group.hpp"

namespace common {

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(WithCancel(parent)) {}

TaskGroup::TaskGroup(std::pair<Context, Canceller> derived)
    : ctx_(std::move(derived.first)), cancel_(std::move(derived.second)) {}

TaskGroup::~TaskGroup() {
  cancel_();
  (void)Wait();
}

void TaskGroup::Go(std::function<Status(const Context&)> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Status s = task(ctx_);
    if (!s.ok()) {
      {
        std::lock_guard inner(mu_);
        // Stored before the cancel, so errors that the cancel provokes in other tasks come later
        // and are dropped.
        if (!first_) first_ = s.error();
      }
      cancel_();
    }
  });
}

Status TaskGroup::Wait() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Taken out so that the joins run without mu_, which a failing task needs to store its error.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  cancel_();
  std::lock_guard lock(mu_);
  if (first_) return *first_;
  return {};
}

}  // namespace common
