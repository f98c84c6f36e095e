#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace adapter::worker {

// Runs short background tasks on at most a fixed number of threads, made
// only when needed. A task is refused at once when every thread is taken,
// so the caller can answer the refusal itself; Stop waits for the tasks
// accepted so far and joins every thread, so that no task outlives its
// owner.
class BoundedExecutor {
 public:
  explicit BoundedExecutor(std::size_t max_threads);
  ~BoundedExecutor();
  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  // False when every thread is busy or the executor has stopped.
  [[nodiscard]] bool TrySubmit(std::function<void()> task);
  // Refuses new tasks, lets the accepted ones finish and joins the threads.
  void Stop();

 private:
  void Run();

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> pending_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace adapter::worker
