/*
 * Polls a counter of work marks: the loop passes the current time to Tick, which trims the heaps
 * once the counter has stood still long enough.
 */
#include "common/service/idle_trim.hpp"

#include <malloc.h>

#include <utility>

namespace common::service {

Activity& ProcessActivity() {
  static Activity activity;
  return activity;
}

IdleTrimmer::IdleTrimmer(const Activity& activity, std::function<void()> trim,
                         Clock::duration idleAfter, Clock::duration againAfter)
    : activity_(activity), trim_(std::move(trim)), idleAfter_(idleAfter), againAfter_(againAfter) {}

bool IdleTrimmer::Tick(Clock::time_point now) {
  const std::uint64_t marks = activity_.Marks();
  // Idle time runs from the tick that saw the change, not from the work itself: a change seen at
  // 10.0 s allows a trim from 11.0 s by default. The first tick only sets this baseline.
  if (!started_ || marks != marks_) {
    started_ = true;
    marks_ = marks;
    lastWork_ = now;
    trimmed_ = false;
    return false;
  }
  if (now - lastWork_ < idleAfter_) return false;
  if (trimmed_ && now - lastTrim_ < againAfter_) return false;
  trim_();
  trimmed_ = true;
  lastTrim_ = now;
  return true;
}

void RunIdleTrimmer(const Context& ctx, IdleTrimmer& trimmer, Clock::duration every) {
  do {
    trimmer.Tick(Clock::now());
  } while (!ctx.WaitFor(every));
}

Status TrimWhenIdle(const Context& ctx) {
  IdleTrimmer trimmer(ProcessActivity(), [] { (void)malloc_trim(0); });
  RunIdleTrimmer(ctx, trimmer);
  return {};
}

}  // namespace common::service
