#pragma once

// The one retry loop of the services: attempts with waits between them from
// a schedule, until an attempt succeeds, fails for good, the schedule gives
// up or the context ends. Each caller keeps its own table, lines and texts
// in the loop's hooks; the sleep is injectable, so tests do not wait.

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/result.hpp"

namespace common::service {

// Whether a failed request may succeed when sent again: it reached the
// network (a transfer failure) or was cut off by the end of its context. A
// request refused before anything was sent (a URL or a header the client
// will not use) never can.
[[nodiscard]] bool IsRetryableFailure(const Context& ctx, const Error& err);

// What one attempt came to.
template <class T>
struct Attempt {
  Result<T> result;
  bool retryable = false;  // for a failure: another attempt may cure it
};

// The wait after failed attempt `attempt` (numbered from 0), or none when
// no attempt is left.
using Schedule = std::function<std::optional<Duration>(int attempt, const Error& failure)>;

// Delay i is waited after failed attempt i: one attempt more than delays.
[[nodiscard]] Schedule DelayTable(std::vector<Duration> delays);
// The same delay after each of the first `retries` failed attempts.
[[nodiscard]] Schedule FixedDelay(Duration delay, int retries);

// Waits d unless ctx ends first; true when it ended.
using Sleep = std::function<bool(const Context& ctx, Duration d)>;

template <class T>
struct RetryLoop {
  std::function<Attempt<T>(int attempt)> attempt;
  Schedule schedule;
  // What the loop ends with when the schedule gives up; unset: the last failure.
  std::function<Error(const Error& last)> give_up;
  // Runs after a retryable failure once the schedule gave its delay, before
  // the wait (the place for the "retrying" line); an error ends the loop.
  std::function<std::optional<Error>(int attempt, const Error& failure, Duration delay)>
      before_wait;
  // Look at the context right after a retryable failure, before the
  // schedule; otherwise only before each attempt and during the wait.
  bool context_first = false;
  // What the loop ends with when ctx ends; unset: the context's error.
  std::function<Result<T>(const Error& end)> on_context_end;
  Sleep sleep;  // unset: Context::WaitFor
};

template <class T>
[[nodiscard]] Result<T> Retry(const Context& ctx, const RetryLoop<T>& loop) {
  const auto ended = [&ctx, &loop]() -> Result<T> {
    const Error end = ctx.Err().value_or(Canceled());
    if (loop.on_context_end) return loop.on_context_end(end);
    return end;
  };
  for (int i = 0;; ++i) {
    if (ctx.Done()) return ended();
    Attempt<T> attempt = loop.attempt(i);
    if (attempt.result.ok() || !attempt.retryable) return std::move(attempt.result);
    const Error failure = attempt.result.error();
    if (loop.context_first && ctx.Done()) return ended();
    const std::optional<Duration> delay = loop.schedule(i, failure);
    if (!delay) return loop.give_up ? loop.give_up(failure) : failure;
    if (loop.before_wait) {
      if (auto stop = loop.before_wait(i, failure, *delay)) return *stop;
    }
    const bool interrupted = loop.sleep ? loop.sleep(ctx, *delay) : ctx.WaitFor(*delay);
    if (interrupted) return ended();
  }
}

}  // namespace common::service
