/*
 * Polls a condition until it holds or time runs out.
 */
#include "testsupport/wait.hpp"

#include <algorithm>
#include <thread>

namespace testsupport {

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto step = std::max(interval, std::chrono::milliseconds(1));
  for (;;) {
    // Checked before the deadline, so even a zero timeout tries once, and the shortened last sleep
    // is followed by a final try.
    if (cond()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(step, deadline - now));
  }
}

}  // namespace testsupport
