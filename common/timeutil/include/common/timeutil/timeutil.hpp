#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace common::timeutil {

using TimePoint = std::chrono::system_clock::time_point;

// A point in time together with the UTC offset it is shown in, so that a
// deadline read from a peer can be written back in the peer's own offset.
struct Time {
  TimePoint instant;
  std::chrono::seconds offset{0};

  friend bool operator==(const Time&, const Time&) = default;
};

// Layout 3 of ParseFlexible and the form the bridge forwards deadlines in.
inline constexpr std::string_view kNumericOffsetLayout = "2006-01-02T15:04:05-0700";
inline constexpr std::string_view kRFC3339NanoLayout = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Reads RFC 3339 with or without a fraction (offset "Z" or "+hh:mm"), then
// the numeric-offset form "+hhmm"; the error is that of the first layout.
// The instant and the date and time as written must both lie between the
// start of the clock's first whole day and its last instant
// (1677-09-22T00:00:00 to 2262-04-11T23:47:16.854775807), else "time out of
// range": so every value formatting needs stays on the clock.
[[nodiscard]] Result<Time> ParseFlexible(std::string_view text);

// The instant in the local time zone's offset at that instant.
[[nodiscard]] Time Local(TimePoint instant);
// The instant in UTC.
[[nodiscard]] Time UTC(TimePoint instant);

// The formats take any instant and write it in its offset; an offset of a
// day or more, which no zone has, as UTC.

// 2006-01-02T15:04:05Z07:00 ("Z" for a zero offset).
[[nodiscard]] std::string FormatRFC3339(const Time& t);
// As FormatRFC3339 with up to nine fractional digits, trailing zeros dropped.
[[nodiscard]] std::string FormatRFC3339Nano(const Time& t);
// 2006-01-02T15:04:05-0700 (UTC written +0000), no fraction.
[[nodiscard]] std::string FormatNumericOffset(const Time& t);

}  // namespace common::timeutil
