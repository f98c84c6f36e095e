#pragma once

// Freed memory given back once a service is idle. The heaps keep what a
// burst freed so that the next requests find it (see PrepareProcess); once
// no request or pool job has run for a moment, the service hands it back to
// the system with one malloc_trim, and again only after new work (or after a
// long idle stretch, for memory freed without any: refused requests, closed
// connections).
//
// Work marks itself on one process-wide Activity: the service router's
// first middleware around each request and WorkerPool around each job.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/context.hpp"
#include "core/result.hpp"

namespace common::service {

// The idle time after which the heaps are trimmed, how often the trimmer
// looks, and how long an idle service waits before it trims again without
// new work.
inline constexpr std::chrono::seconds kTrimAfterIdle{1};
inline constexpr std::chrono::milliseconds kTrimCheckInterval{250};
inline constexpr std::chrono::seconds kTrimAgainWhileIdle{30};

// Work starting and ending, counted with one relaxed atomic addition each.
// Work that runs long (a job waiting out a retry) does not hold the trim
// off: only its start and its end count.
class Activity {
 public:
  void Mark() noexcept { marks_.fetch_add(1, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t Marks() const noexcept {
    return marks_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> marks_{0};
};

// The activity the process's requests and jobs mark.
[[nodiscard]] Activity& ProcessActivity();

// Marks the start and the end of one unit of work.
class ActivityScope {
 public:
  explicit ActivityScope(Activity& activity) noexcept : activity_(activity) { activity_.Mark(); }
  ~ActivityScope() { activity_.Mark(); }
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

 private:
  Activity& activity_;
};

// When to trim: once no work has started or ended for idleAfter, then not
// again until new work has been marked, or until idle for againAfter since
// the last trim.
class IdleTrimmer {
 public:
  IdleTrimmer(const Activity& activity, std::function<void()> trim,
              Clock::duration idleAfter = kTrimAfterIdle,
              Clock::duration againAfter = kTrimAgainWhileIdle);

  // Looks at the activity at `now` (times never go back); true when it trimmed.
  bool Tick(Clock::time_point now);

 private:
  const Activity& activity_;
  std::function<void()> trim_;
  const Clock::duration idleAfter_;
  const Clock::duration againAfter_;
  bool started_ = false;
  std::uint64_t marks_ = 0;
  Clock::time_point lastWork_{};
  // The last trim since the last work, if any.
  bool trimmed_ = false;
  Clock::time_point lastTrim_{};
};

// Ticks the trimmer every `every` until ctx ends.
void RunIdleTrimmer(const Context& ctx, IdleTrimmer& trimmer,
                    Clock::duration every = kTrimCheckInterval);

// The service's trimmer task: ProcessActivity() and malloc_trim(0) until ctx
// ends.
[[nodiscard]] Status TrimWhenIdle(const Context& ctx);

}  // namespace common::service
