#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"

namespace common {

// Runs tasks on threads of their own under one derived context. The first
// task that fails cancels that context; Wait returns the first failure.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();  // cancels and joins whatever still runs
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  [[nodiscard]] const Context& Ctx() const { return ctx_; }

  void Go(std::function<Status(const Context&)> task);

  // Joins every task, cancels the group's context and returns the first error.
  Status Wait();

 private:
  explicit TaskGroup(std::pair<Context, Canceller> derived);
  Context ctx_;
  Canceller cancel_;
  std::mutex mu_;
  std::optional<Error> first_;
  std::vector<std::thread> threads_;
};

}  // namespace common
