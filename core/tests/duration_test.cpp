/*
 * Checks FormatDuration and ParseDuration against tables, with much weight on the ends of the
 * signed 64-bit nanosecond range. Formatting compares text, valid parses compare the exact value,
 * and failed parses compare the whole message, which quotes the input.
 */
#include "core/duration.hpp"
#include "testsupport/matchers.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

using testsupport::HasErrorText;

using namespace std::chrono_literals;

TEST(DurationTest, Format) {
  struct Case {
    Duration in;
    std::string_view want;
  } cases[] = {
      {0s, "0s"},           {60s, "1m0s"},
      {3h, "3h0m0s"},       {30s, "30s"},
      {500ms, "500ms"},     {1500us, "1.5ms"},
      {1us, "\xC2\xB5s"},   {7ns, "7ns"},
      {90s, "1m30s"},       {1500ms, "1.5s"},
      {-2s, "-2s"},         {3601s, "1h0m1s"},
      {Duration(1), "1ns"}, {Duration::max(), "2562047h47m16.854775807s"},
  };
  // The table's micro entry wants the unit alone after the digits.
  cases[6].want = "1\xC2\xB5s";
  // Zero parts below the largest unit are kept, as in 3h0m0s, while values under a second move to
  // a smaller unit: 1500us becomes 1.5ms.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
  // The minimum is one nanosecond larger in size than the maximum, hence 808 at the end against
  // 807. Its positive value does not fit the type, so it cannot simply be negated.
  EXPECT_EQ(FormatDuration(Duration::min()), "-2562047h47m16.854775808s");
}

TEST(DurationTest, ParseValid) {
  struct Case {
    std::string_view in;
    Duration want;
  } cases[] = {
      {"0", 0s},
      {"90s", 90s},
      {"1m30s", 90s},
      {"2.5h", 150min},
      {"-1.5s", -1500ms},
      {"+5m", 5min},
      {"300ms", 300ms},
      {"10us", 10us},
      {"10\xC2\xB5s", 10us},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"0s", 0s},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"-9223372036854775807ns1ns", Duration::min()},
      {"2562047h47m16.854775807s", Duration::max()},
  };
  // The sign covers the sum of the parts: -9223372036854775807ns1ns adds up to 9223372036854775808
  // and lands exactly on the minimum. The same sum without the sign is an error in the next test.
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // Must stop the test on failure, as *r throws when r holds an error.
    ASSERT_THAT(r, testsupport::IsOk()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-", R"(time: invalid duration "-")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      // Totals past 64 bits, also where the sum would wrap round to a small one.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"-9223372036854775808ns1ns", R"(time: invalid duration "-9223372036854775808ns1ns")"},
      {"9223372036854775808ns9223372036854775808ns1h",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns1h")"},
      {"2562047h2562047h", R"(time: invalid duration "2562047h2562047h")"},
      {"1d\xFF", "time: unknown unit \"d\\xff\" in duration \"1d\\xff\""},
  };
  // Two parts of 9223372036854775808ns add up to 2^64, which wraps to 0 in 64 bits, so the 1h
  // after them would look valid unless overflow is caught at each addition. The last case shows
  // that a stray FF byte is quoted as \xff.
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_THAT(r, HasErrorText(c.want));
  }
}

}  // namespace
}  // namespace common
