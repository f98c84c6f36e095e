#include "common/timeutil/timeutil.hpp"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/strings.hpp"

namespace common::timeutil {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

enum class Elem { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFrac9, kZoneColon, kZoneNumeric };

struct Step {
  std::string_view literal;  // matched before the element
  Elem elem;
  std::string_view name;  // the element as the layout writes it
};

struct Layout {
  std::string_view text;
  std::vector<Step> steps;
};

// Date and time up to the seconds, then the layout's own tail.
Layout MakeLayout(std::string_view text, std::vector<Step> tail) {
  std::vector<Step> steps = {{"", Elem::kYear, "2006"},  {"-", Elem::kMonth, "01"},
                             {"-", Elem::kDay, "02"},    {"T", Elem::kHour, "15"},
                             {":", Elem::kMinute, "04"}, {":", Elem::kSecond, "05"}};
  steps.insert(steps.end(), tail.begin(), tail.end());
  return Layout{text, std::move(steps)};
}

const Layout& RFC3339NanoLayout() {
  static const Layout l = MakeLayout(
      kRFC3339NanoLayout, {{"", Elem::kFrac9, ".999999999"}, {"", Elem::kZoneColon, "Z07:00"}});
  return l;
}

const Layout& RFC3339Layout() {
  static const Layout l = MakeLayout(kRFC3339Layout, {{"", Elem::kZoneColon, "Z07:00"}});
  return l;
}

const Layout& NumericOffsetLayout() {
  static const Layout l = MakeLayout(kNumericOffsetLayout, {{"", Elem::kZoneNumeric, "-0700"}});
  return l;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits from the front of v.
std::optional<int> TakeDigits(std::string_view& v, std::size_t n) {
  if (v.size() < n) return std::nullopt;
  int x = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsDigit(v[i])) return std::nullopt;
    x = x * 10 + (v[i] - '0');
  }
  v.remove_prefix(n);
  return x;
}

// Reads a fraction ("." or "," and digits, at most max_digits) into
// nanoseconds; more digits than nine are cut off.
std::int64_t TakeFraction(std::string_view& v, std::size_t max_digits) {
  if (v.size() < 2 || (v[0] != '.' && v[0] != ',') || !IsDigit(v[1])) return 0;
  std::size_t n = 1;
  while (n < v.size() && n <= max_digits && IsDigit(v[n])) ++n;
  std::int64_t ns = 0;
  std::size_t used = 0;
  for (std::size_t i = 1; i < n && used < 9; ++i, ++used) ns = ns * 10 + (v[i] - '0');
  for (; used < 9; ++used) ns *= 10;
  v.remove_prefix(n);
  return ns;
}

Error CannotParse(std::string_view value, const Layout& layout, std::string_view rest,
                  std::string_view elem) {
  return Error("parsing time " + Quote(value) + " as " + Quote(layout.text) + ": cannot parse " +
               Quote(rest) + " as " + Quote(elem));
}

Error OutOfRange(std::string_view value, std::string_view what) {
  return Error("parsing time " + Quote(value) + ": " + std::string(what) + " out of range");
}

// The clock counts nanoseconds in 64 bits, about 1678 to 2262: a time outside
// that span has no time point, and converting it would wrap.
std::optional<TimePoint> ToTimePoint(std::chrono::sys_seconds whole, nanoseconds frac) {
  using Rep = TimePoint::duration::rep;
  constexpr Rep kPerSecond = std::chrono::duration_cast<TimePoint::duration>(seconds(1)).count();
  auto secs = whole.time_since_epoch().count();
  auto frac_ticks = std::chrono::duration_cast<TimePoint::duration>(frac).count();
  if (secs < 0 && frac_ticks > 0) {
    // The first instants the clock holds lie in a second that starts before them.
    ++secs;
    frac_ticks -= kPerSecond;
  }
  Rep ticks = 0;
  if (__builtin_mul_overflow(secs, kPerSecond, &ticks) ||
      __builtin_add_overflow(ticks, frac_ticks, &ticks)) {
    return std::nullopt;
  }
  return TimePoint(TimePoint::duration(ticks));
}

Result<Time> Parse(const Layout& layout, std::string_view value) {
  std::string_view v = value;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t frac = 0;
  int zone = 0;
  for (std::size_t i = 0; i < layout.steps.size(); ++i) {
    const Step& step = layout.steps[i];
    if (v.substr(0, step.literal.size()) != step.literal) {
      return CannotParse(value, layout, v, step.literal);
    }
    v.remove_prefix(step.literal.size());
    std::string_view at = v;
    std::optional<int> n;
    switch (step.elem) {
      case Elem::kYear:
        n = TakeDigits(v, 4);
        if (n) year = *n;
        break;
      case Elem::kMonth:
        n = TakeDigits(v, 2);
        if (n) month = *n;
        break;
      case Elem::kDay:
        n = TakeDigits(v, 2);
        if (n) day = *n;
        break;
      case Elem::kHour:
        n = TakeDigits(v, 2);
        if (n) hour = *n;
        break;
      case Elem::kMinute:
        n = TakeDigits(v, 2);
        if (n) minute = *n;
        break;
      case Elem::kSecond:
        n = TakeDigits(v, 2);
        if (n) {
          second = *n;
          // A fraction may follow the seconds even where the layout has none.
          bool frac_follows =
              i + 1 < layout.steps.size() && layout.steps[i + 1].elem == Elem::kFrac9;
          if (!frac_follows) frac = TakeFraction(v, SIZE_MAX - 1);
        }
        break;
      case Elem::kFrac9:
        frac = TakeFraction(v, 9);
        n = 0;
        break;
      case Elem::kZoneColon:
        if (!v.empty() && v[0] == 'Z') {
          v.remove_prefix(1);
          n = 0;
          break;
        }
        [[fallthrough]];
      case Elem::kZoneNumeric: {
        if (v.empty() || (v[0] != '+' && v[0] != '-')) break;
        int sign = v[0] == '-' ? -1 : 1;
        std::string_view t = v.substr(1);
        auto hh = TakeDigits(t, 2);
        if (!hh) break;
        if (step.elem == Elem::kZoneColon) {
          if (t.empty() || t[0] != ':') break;
          t.remove_prefix(1);
        }
        auto mm = TakeDigits(t, 2);
        if (!mm) break;
        if (*hh > 23 || *mm > 59) return OutOfRange(value, "time zone offset");
        zone = sign * (*hh * 3600 + *mm * 60);
        v = t;
        n = 0;
        break;
      }
    }
    if (!n) return CannotParse(value, layout, at, step.name);
  }
  if (!v.empty()) return Error("parsing time " + Quote(value) + ": extra text: " + Quote(v));
  if (month < 1 || month > 12) return OutOfRange(value, "month");
  std::chrono::year_month_day ymd{std::chrono::year{year},
                                  std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return OutOfRange(value, "day");
  if (hour > 23) return OutOfRange(value, "hour");
  if (minute > 59) return OutOfRange(value, "minute");
  if (second > 59) return OutOfRange(value, "second");
  const auto local = std::chrono::sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
  const auto utc = local - seconds(zone);
  auto instant = ToTimePoint(utc, nanoseconds(frac));
  // Code that shows the time may shift it into its offset or round it to the
  // start of its day, in that offset or in UTC: each such value must lie on
  // the clock too.
  if (!instant || !ToTimePoint(local, nanoseconds(frac)) ||
      !ToTimePoint(floor<days>(local), nanoseconds(0)) ||
      !ToTimePoint(floor<days>(utc), nanoseconds(0))) {
    return OutOfRange(value, "time");
  }
  return Time{*instant, seconds(zone)};
}

// An offset of a day or more is no zone's; such a time is written in UTC, so
// that the text still names its instant.
seconds ZoneOffset(seconds offset) {
  return offset > -days(1) && offset < days(1) ? offset : seconds(0);
}

// Date and time of instant in offset, without the fraction and the zone.
// Worked out in whole seconds: the shifted time and the start of its day may
// lie outside the clock.
std::string DateTime(TimePoint instant, seconds offset, std::int64_t* frac_ns) {
  const auto since_epoch = instant.time_since_epoch();
  auto whole = std::chrono::duration_cast<seconds>(since_epoch);
  auto sub = since_epoch % seconds(1);
  if (sub < sub.zero()) {
    sub += seconds(1);
    whole -= seconds(1);
  }
  const std::chrono::sys_seconds local{whole + offset};
  const auto day = floor<days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<seconds> tod{local - day};
  if (frac_ns != nullptr) *frac_ns = std::chrono::duration_cast<nanoseconds>(sub).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return buf;
}

std::string Zone(std::chrono::seconds offset, bool colon, bool z_for_utc) {
  if (offset.count() == 0 && z_for_utc) return "Z";
  auto total = offset.count();
  char sign = total < 0 ? '-' : '+';
  if (total < 0) total = -total;
  char buf[16];
  std::snprintf(buf, sizeof buf, colon ? "%c%02lld:%02lld" : "%c%02lld%02lld", sign,
                static_cast<long long>(total / 3600), static_cast<long long>(total % 3600 / 60));
  return buf;
}

}  // namespace

Result<Time> ParseFlexible(std::string_view text) {
  auto first = Parse(RFC3339NanoLayout(), text);
  if (first) return first;
  if (auto r = Parse(RFC3339Layout(), text)) return r;
  if (auto r = Parse(NumericOffsetLayout(), text)) return r;
  return first;
}

Time Local(TimePoint instant) {
  // Whole seconds, never back on the clock: the second in which the clock's
  // first instant lies starts before it.
  const auto secs = static_cast<time_t>(floor<seconds>(instant.time_since_epoch()).count());
  struct tm tm {};
  localtime_r(&secs, &tm);
  return Time{instant, seconds(tm.tm_gmtoff)};
}

Time UTC(TimePoint instant) { return Time{instant, seconds(0)}; }

std::string FormatRFC3339(const Time& t) {
  const seconds offset = ZoneOffset(t.offset);
  return DateTime(t.instant, offset, nullptr) + Zone(offset, true, true);
}

std::string FormatRFC3339Nano(const Time& t) {
  const seconds offset = ZoneOffset(t.offset);
  std::int64_t frac = 0;
  std::string out = DateTime(t.instant, offset, &frac);
  if (frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string_view f(buf);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  out += Zone(offset, true, true);
  return out;
}

std::string FormatNumericOffset(const Time& t) {
  const seconds offset = ZoneOffset(t.offset);
  return DateTime(t.instant, offset, nullptr) + Zone(offset, false, false);
}

}  // namespace common::timeutil
