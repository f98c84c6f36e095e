#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Polls cond with short sleeps until it holds or timeout passes; returns its
// last value. Tests wait on a condition with this instead of a fixed sleep.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval = std::chrono::milliseconds(5));

}  // namespace testsupport
