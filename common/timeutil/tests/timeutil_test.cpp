/*
 * Drives the parser and the three formatters with tables of fixed texts and instants, with most
 * weight on the two ends of the 64-bit nanosecond clock. Expected instants come from At or from
 * the clock's own limits, so the parser is compared with calendar arithmetic and not with itself.
 * Error texts are compared whole, which makes their wording and the choice of the reported layout
 * part of the contract. The tests of Local set the process-wide TZ variable and call tzset before
 * they convert anything.
 */
#include "common/timeutil/timeutil.hpp"
#include "testsupport/matchers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace common::timeutil {
namespace {

using namespace std::chrono_literals;

// Builds an instant from a UTC date and a time of day. The date is converted to nanoseconds before
// tod is added, so its midnight must itself lie on the clock: 1677-09-22 works, while 1677-09-21
// would overflow whatever tod is.
TimePoint At(int y, unsigned mo, unsigned d, std::chrono::nanoseconds tod) {
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{mo},
                                  std::chrono::day{d}};
  return TimePoint(std::chrono::sys_days(ymd) + tod);
}

// The instant column is the written time minus its offset: 03:04:05 at -0130 is 04:34:05 in UTC.
// Texts whose offset has no colon fail in the first two layouts and are read by the third, which
// also takes a fraction after the seconds, as in .25+0100.
TEST(ParseFlexibleTest, Accepts) {
  struct Case {
    std::string_view text;
    TimePoint instant;
    std::chrono::seconds offset;
  } cases[] = {
      {"2030-01-02T03:04:05Z", At(2030, 1, 2, 3h + 4min + 5s), 0s},
      {"2030-01-02T03:04:05.123456+02:00", At(2030, 1, 2, 1h + 4min + 5s + 123456us), 2h},
      {"2030-01-02T03:04:05+0200", At(2030, 1, 2, 1h + 4min + 5s), 2h},
      {"2030-01-02T03:04:05-0130", At(2030, 1, 2, 4h + 34min + 5s), -90min},
      {"2030-01-02T03:04:05+0000", At(2030, 1, 2, 3h + 4min + 5s), 0s},
      {"2030-01-02T03:04:05.5-05:00", At(2030, 1, 2, 8h + 4min + 5s + 500ms), -5h},
      {"2030-01-02T03:04:05.123456789Z", At(2030, 1, 2, 3h + 4min + 5s + 123456789ns), 0s},
      // More than nine digits: cut off, as the layout without fraction reads it.
      {"2030-01-02T03:04:05.1234567891Z", At(2030, 1, 2, 3h + 4min + 5s + 123456789ns), 0s},
      {"2030-01-02T03:04:05.25+0100", At(2030, 1, 2, 2h + 4min + 5s + 250ms), 1h},
      {"2024-02-29T00:00:00Z", At(2024, 2, 29, 0s), 0s},
      // The clock's last instant, and the start of its first whole day, in
      // UTC and where the time as written is the limit.
      {"2262-04-11T23:47:16.854775807Z", TimePoint::max(), 0s},
      {"2262-04-11T23:47:16.854775807+01:00", TimePoint::max() - 1h, 1h},
      {"1677-09-22T00:00:00Z", At(1677, 9, 22, 0s), 0s},
      {"1677-09-22T00:00:00-01:00", At(1677, 9, 22, 1h), -1h},
  };
  for (const auto& c : cases) {
    auto r = ParseFlexible(c.text);
    // The assertion ends the test on a failed parse, because the next lines dereference the
    // result.
    ASSERT_THAT(r, testsupport::IsOk()) << c.text;
    EXPECT_EQ(r->instant, c.instant) << c.text;
    // The offset needs its own check, since equal instants can be written in different zones.
    EXPECT_EQ(r->offset, c.offset) << c.text;
  }
}

// When all three layouts fail, the first one's error is returned even if a later layout got
// further. 2262-04-11T23:47:17+0100 shows it: the numeric layout reads the whole text and finds
// the time out of range, yet the message complains about the missing colon form. Within one
// layout, syntax errors come first, then extra text, then the ranges from month down to the time
// as a whole.
TEST(ParseFlexibleTest, RefusesWithTheFirstLayoutsError) {
  // The quoted remainder in want starts at the element that failed, not at the character. For
  // 2030-1-02 the month needs two digits, finds "1-" and consumes nothing, so the remainder begins
  // with "1-02".
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"2030-01-02 03:04:05",
       R"(parsing time "2030-01-02 03:04:05" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse " 03:04:05" as "T")"},
      {"2030-01-02",
       R"(parsing time "2030-01-02" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "" as "T")"},
      {"",
       R"(parsing time "" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "" as "2006")"},
      {"2030-1-02T03:04:05Z",
       R"(parsing time "2030-1-02T03:04:05Z" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "1-02T03:04:05Z" as "01")"},
      {"2030-01-02T03:04:05",
       R"(parsing time "2030-01-02T03:04:05" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "" as "Z07:00")"},
      {"2030-13-02T03:04:05Z", R"(parsing time "2030-13-02T03:04:05Z": month out of range)"},
      {"2030-02-30T03:04:05Z", R"(parsing time "2030-02-30T03:04:05Z": day out of range)"},
      {"2030-01-02T24:04:05Z", R"(parsing time "2030-01-02T24:04:05Z": hour out of range)"},
      {"2030-01-02T03:04:05Z ", R"(parsing time "2030-01-02T03:04:05Z ": extra text: " ")"},
      // Beyond what the clock holds: refused, never wrapped round.
      {"9999-12-31T23:59:59Z", R"(parsing time "9999-12-31T23:59:59Z": time out of range)"},
      {"2262-04-11T23:47:16.854775808Z",
       R"(parsing time "2262-04-11T23:47:16.854775808Z": time out of range)"},
      {"2262-04-11T23:47:16.854775807-00:01",
       R"(parsing time "2262-04-11T23:47:16.854775807-00:01": time out of range)"},
      {"1677-09-21T00:12:43.145224191Z",
       R"(parsing time "1677-09-21T00:12:43.145224191Z": time out of range)"},
      // On the clock, but the time as written, or the start of its day in its
      // own offset or in UTC, is not.
      {"2262-04-11T23:59:00+01:00",
       R"(parsing time "2262-04-11T23:59:00+01:00": time out of range)"},
      {"2262-04-12T00:47:16.854775807+01:00",
       R"(parsing time "2262-04-12T00:47:16.854775807+01:00": time out of range)"},
      {"2262-04-11T23:47:17+0100",
       R"(parsing time "2262-04-11T23:47:17+0100" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"1677-09-21T00:12:44Z", R"(parsing time "1677-09-21T00:12:44Z": time out of range)"},
      {"1677-09-21T00:12:43.145224192Z",
       R"(parsing time "1677-09-21T00:12:43.145224192Z": time out of range)"},
      {"1677-09-21T23:59:59.999999999Z",
       R"(parsing time "1677-09-21T23:59:59.999999999Z": time out of range)"},
      {"1677-09-22T00:30:00+01:00",
       R"(parsing time "1677-09-22T00:30:00+01:00": time out of range)"},
      {"1677-09-21T23:30:00-01:00",
       R"(parsing time "1677-09-21T23:30:00-01:00": time out of range)"},
      {"0000-01-01T00:00:00Z", R"(parsing time "0000-01-01T00:00:00Z": time out of range)"},
      {" 2030-01-02T03:04:05Z",
       R"(parsing time " 2030-01-02T03:04:05Z" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse " 2030-01-02T03:04:05Z" as "2006")"},
  };
  for (const auto& c : cases) {
    auto r = ParseFlexible(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// Covers the shift into the offset, the fraction and the two ways to write the zone. The 120 ms
// become .120000000 and lose their trailing zeros to give .12.
TEST(FormatTest, Layouts) {
  Time t{At(2030, 1, 2, 3h + 4min + 5s + 120ms), 2h};
  EXPECT_EQ(FormatRFC3339(t), "2030-01-02T05:04:05+02:00");
  EXPECT_EQ(FormatRFC3339Nano(t), "2030-01-02T05:04:05.12+02:00");
  EXPECT_EQ(FormatNumericOffset(t), "2030-01-02T05:04:05+0200");
  // One nanosecond past the last second of the day: the formats without a fraction must cut it
  // off, not round up to the next day, and the nano format must keep the leading zeros.
  Time utc = UTC(At(2030, 1, 2, 23h + 59min + 59s + 1ns));
  EXPECT_EQ(FormatRFC3339(utc), "2030-01-02T23:59:59Z");
  EXPECT_EQ(FormatRFC3339Nano(utc), "2030-01-02T23:59:59.000000001Z");
  EXPECT_EQ(FormatNumericOffset(utc), "2030-01-02T23:59:59+0000");
  // A negative offset with minutes that also crosses a year: 01:00 less 5:30 is 19:30 on the day
  // before. The sign is written once and the hours and minutes come from the absolute value, 19800
  // seconds.
  Time west{At(2030, 1, 1, 1h), -5h - 30min};
  EXPECT_EQ(FormatRFC3339(west), "2029-12-31T19:30:00-05:30");
  EXPECT_EQ(FormatNumericOffset(west), "2029-12-31T19:30:00-0530");
}

// Every instant the clock holds is written as what it is, in any offset a
// zone has; shifting it or rounding it to its day leaves the clock.
TEST(FormatTest, EveryInstantOfTheClock) {
  // The rows before 1970 check the borrow of a second. TimePoint::min() is -9223372036.854775808
  // s; cutting toward zero leaves a negative fraction, so one second is moved over, giving
  // -9223372037 s and .145224192. In the same way -1ns becomes 23:59:59.999999999.
  struct Case {
    Time t;
    std::string_view nano, numeric;
  } cases[] = {
      {{TimePoint::max(), 0s}, "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16+0000"},
      {{TimePoint::max(), 1h}, "2262-04-12T00:47:16.854775807+01:00", "2262-04-12T00:47:16+0100"},
      {{TimePoint::max(), 23h + 59min},
       "2262-04-12T23:46:16.854775807+23:59",
       "2262-04-12T23:46:16+2359"},
      {{TimePoint::min(), 0s}, "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43+0000"},
      {{TimePoint::min(), -1h}, "1677-09-20T23:12:43.145224192-01:00", "1677-09-20T23:12:43-0100"},
      {{TimePoint::min() + 999ms, 0s},
       "1677-09-21T00:12:44.144224192Z",
       "1677-09-21T00:12:44+0000"},
      {{TimePoint(-1ns), 0s}, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59+0000"},
      // No zone is a day or more off UTC: such a time is written in UTC.
      {{At(2030, 1, 2, 3h), 24h}, "2030-01-02T03:00:00Z", "2030-01-02T03:00:00+0000"},
      {{TimePoint::max(), std::chrono::seconds::min()},
       "2262-04-11T23:47:16.854775807Z",
       "2262-04-11T23:47:16+0000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatNumericOffset(c.t), c.numeric);
  }
}

// Only the numeric layout reads these texts, and its formatter must give them back unchanged; a
// zero offset therefore stays +0000 and does not turn into Z.
TEST(FormatTest, RoundTripKeepsTheOffset) {
  for (std::string_view text :
       {"2030-01-02T03:04:05+0200", "2030-01-02T03:04:05-0930", "2030-01-02T03:04:05+0000"}) {
    auto r = ParseFlexible(text);
    ASSERT_THAT(r, testsupport::IsOk());
    EXPECT_EQ(FormatNumericOffset(*r), text);
  }
  // This text is read by the first layout but written by the numeric one, so the colon and the
  // fraction are gone while time and offset stay.
  auto r = ParseFlexible("2030-01-02T03:04:05.987+02:00");
  ASSERT_THAT(r, testsupport::IsOk());
  EXPECT_EQ(FormatNumericOffset(*r), "2030-01-02T03:04:05+0200");
}

// In a POSIX TZ string the number is what must be added to local time to reach UTC, so CET-1 lies
// one hour east. Summer time runs from the last Sunday of March to the last Sunday of October,
// which puts the January instant at one hour and the July instant at two.
TEST(LocalTest, UsesTheZoneOffsetAtThatInstant) {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  EXPECT_EQ(Local(At(2030, 1, 15, 12h)).offset, 1h);
  EXPECT_EQ(Local(At(2030, 7, 15, 12h)).offset, 2h);
  EXPECT_EQ(FormatRFC3339(Local(At(2030, 7, 15, 12h))), "2030-07-15T14:00:00+02:00");
}

TEST(LocalTest, TheClocksFirstAndLastInstants) {
  // Summer time only in April: the clock's last instant has it, its first not.
  ::setenv("TZ", "XST-1XDT,M4.1.0,M5.1.0", 1);
  ::tzset();
  EXPECT_EQ(FormatRFC3339(Local(TimePoint::min())), "1677-09-21T01:12:43+01:00");
  // Two hours past the clock's last instant has no time point of its own; the text is right only
  // because the formatter shifts whole seconds, not the instant.
  EXPECT_EQ(FormatRFC3339(Local(TimePoint::max())), "2262-04-12T01:47:16+02:00");
}

}  // namespace
}  // namespace common::timeutil
