#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace common {

using Duration = std::chrono::nanoseconds;

// Largest unit first with zero parts down to the seconds kept: 1m0s, 3h0m0s,
// 1.5s; under a second in ms, µs or ns; zero as 0s.
[[nodiscard]] std::string FormatDuration(Duration d);

// Pairs of a decimal number (fraction allowed) and a unit among ns, us, µs,
// ms, s, m, h, optionally signed, or the single text 0.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view text);

}  // namespace common
