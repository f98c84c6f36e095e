#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace DeployerClient {

// Asks must_end every interval on a thread of its own while it exists, and
// requests a stop of token() once it answers true. The run's transfers take
// the token, so an interrupt ends a request that the service does not answer;
// between requests the run asks the latch itself.
class InterruptWatch {
 public:
  static constexpr std::chrono::milliseconds default_interval{100};

  explicit InterruptWatch(std::function<bool()> must_end,
                          std::chrono::milliseconds interval = default_interval);
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  void watch(std::stop_token stop);

  std::function<bool()> must_end_;
  std::chrono::milliseconds interval_;
  std::stop_source source_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace DeployerClient
