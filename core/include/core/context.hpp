#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/error.hpp"

namespace common {

using Clock = std::chrono::steady_clock;

// The errors a context ends with.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

class Canceller;

// A cancellation signal that can be waited on. Contexts form a tree: ending
// one ends every context derived from it. Copies share the same state.
class Context {
 public:
  using DoneCallback = std::stop_callback<std::function<void()>>;

  // The root: never ends.
  static Context Background();

  [[nodiscard]] bool Done() const;
  // Canceled() or DeadlineExceeded() once ended, nothing before.
  [[nodiscard]] std::optional<Error> Err() const;
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;

  void Wait() const;
  // Interruptible sleeps: true when the context ended before the time ran out.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs `f` once when the context ends (at once, on this thread, if it has
  // already ended). Unregisters when the returned object is destroyed.
  [[nodiscard]] DoneCallback OnDone(std::function<void()> f) const;
  [[nodiscard]] std::stop_token StopToken() const;

  struct State;

 private:
  friend class Canceller;
  friend std::pair<Context, Canceller> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, Canceller> WithCancel(const Context&);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Ends its context with Canceled(); calling it again does nothing. Cheap to copy.
class Canceller {
 public:
  Canceller() = default;
  void operator()() const;

 private:
  friend std::pair<Context, Canceller> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, Canceller> WithCancel(const Context&);
  explicit Canceller(std::weak_ptr<Context::State> s) : state_(std::move(s)) {}
  std::weak_ptr<Context::State> state_;
};

[[nodiscard]] std::pair<Context, Canceller> WithCancel(const Context& parent);
[[nodiscard]] std::pair<Context, Canceller> WithDeadline(const Context& parent,
                                                         Clock::time_point deadline);
[[nodiscard]] std::pair<Context, Canceller> WithTimeout(const Context& parent,
                                                        Clock::duration timeout);

}  // namespace common
