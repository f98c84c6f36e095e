#pragma once

#include <atomic>
#include <thread>

#include "core/context.hpp"

namespace common {

// Blocks SIGINT and SIGTERM in the calling thread. Call it in main before any
// thread starts, so that every thread inherits the mask and only the watcher
// below sees the signals.
void BlockTerminationSignals();

// Turns the first SIGINT or SIGTERM into the cancellation of a context derived
// from `parent`. Stop (or destruction) cancels the context too and stops
// watching.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  [[nodiscard]] const Context& Ctx() const { return ctx_; }
  // The signal that ended the context, 0 when none did.
  [[nodiscard]] int Signal() const { return signal_.load(); }
  void Stop();

 private:
  explicit SignalContext(std::pair<Context, Canceller> derived);
  void Watch(int sigfd);

  Context ctx_;
  Canceller cancel_;
  std::atomic<int> signal_{0};
  int stop_fd_ = -1;
  std::thread watcher_;
};

}  // namespace common
