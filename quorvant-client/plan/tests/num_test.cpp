// The number type behind the stored message, and the message it decodes.

#include "quorvant_plan/num.hpp"

#include <climits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "quorvant_plan/plan.hpp"

namespace DeployerClient::Plan {
namespace {

// The end field is the index of the first character not read. A sign counts as read, so "-" alone
// ends at 1 with the value 0.
struct ReadCase {
  std::string text;
  std::uint64_t base;
  long long value;
  std::size_t end;
};

// Letters count as digits in either case, and leading blanks are not skipped. A digit outside the
// base stops the reading at once, so "9" in base 8 gives 0 and end 0.
TEST(NumTest, ReadsDigitsUntilTheFirstThatIsNotOfTheBase) {
  const ReadCase cases[] = {
      {"-ff", 16, -255, 3},
      {"12x", 10, 12, 2},
      {"z", 36, 35, 1},
      {"Z", 36, 35, 1},
      {"9", 8, 0, 0},
      {"", 10, 0, 0},
      {"-", 10, 0, 1},
      {" 1", 10, 0, 0},
      {"-0", 10, 0, 2},
      {"101", 2, 5, 3},
      {"7fffffffffffffff", 16, LLONG_MAX, 16},
  };
  for (const auto& c : cases) {
    // No case expects 99, so an end that was left unwritten shows up as a failure.
    std::size_t end = 99;
    const Num number(c.text, c.base, &end);
    EXPECT_EQ(number, Num(c.value)) << c.text;
    EXPECT_EQ(end, c.end) << c.text;
  }
  // Minus zero is plain zero.
  EXPECT_FALSE(Num("-0", 10).negative());
  EXPECT_FALSE(Num("-", 10).negative());
}

TEST(NumTest, IntConversionKeepsToTheIntRange) {
  int out = 7;
  EXPECT_TRUE(Num("-2147483648", 10).can_convert_to_int(&out));
  EXPECT_EQ(out, INT_MIN);
  EXPECT_TRUE(Num("2147483647", 10).can_convert_to_int(&out));
  EXPECT_EQ(out, INT_MAX);
  EXPECT_TRUE(Num(0).can_convert_to_int(&out));
  EXPECT_EQ(out, 0);

  // Reset so that the last check can prove that refused conversions leave the output untouched.
  out = 7;
  EXPECT_FALSE(Num("2147483648", 10).can_convert_to_int(&out));
  EXPECT_FALSE(Num("-2147483649", 10).can_convert_to_int(&out));
  // A word above 32 bits must not pass as its low half.
  EXPECT_FALSE(Num("100000001", 16).can_convert_to_int(&out));
  EXPECT_EQ(out, 7);
}

// The rows with a nonzero remainder show the rule: numerator = quotient * denominator + remainder,
// with the remainder taking the numerator's sign. For example, -7 = -3 * 2 - 1.
struct DivCase {
  long long numerator;
  long long denominator;
  long long quotient;
  long long remainder;
};

TEST(NumTest, DivisionTruncatesTowardZero) {
  const DivCase cases[] = {
      {-7, 2, -3, -1}, {7, -2, -3, 1}, {5, 7, 0, 5},  {-7, -2, 3, -1},
      {-5, 7, 0, -5},  {-4, 2, -2, 0}, {0, -3, 0, 0}, {LLONG_MIN, -1, 0, 0},
  };
  for (const auto& c : cases) {
    // Both start out nonzero, so a result that div_mod failed to write would be noticed.
    Num quotient(123);
    Num remainder(456);
    Num::div_mod(Num(c.numerator), Num(c.denominator), quotient, remainder);
    if (c.numerator == LLONG_MIN) {
      // 2^63 fits a word but not a long long.
      EXPECT_EQ(quotient, Num("9223372036854775808", 10));
      EXPECT_EQ(remainder, Num(0));
      continue;
    }
    EXPECT_EQ(quotient, Num(c.quotient)) << c.numerator << " / " << c.denominator;
    EXPECT_EQ(remainder, Num(c.remainder)) << c.numerator << " / " << c.denominator;
    // A zero result is never negative.
    EXPECT_FALSE(quotient.is_zero() && quotient.negative());
    EXPECT_FALSE(remainder.is_zero() && remainder.negative());
  }
}

TEST(NumTest, DividesAcrossWords) {
  // (2^130 + 12345) / 2^65 = 2^65 remainder 12345.
  const Num big("4" + std::string(28, '0') + "3039", 16);
  Num quotient;
  Num remainder;
  Num::div_mod(big, Num("2" + std::string(16, '0'), 16), quotient, remainder);
  EXPECT_EQ(quotient, Num("2" + std::string(16, '0'), 16));
  EXPECT_EQ(remainder, Num(12345));

  // The quotient may be the numerator itself.
  Num n("1000000000000000000000000", 10);
  // (10^9 + 7) * (10^9 - 7) is 10^18 - 49; times 10^6 that falls 49000000 short of 10^24, hence
  // the remainder. writeStoredMessage relies on this use of one object as numerator and quotient.
  Num::div_mod(n, Num(1000000007), n, remainder);
  EXPECT_EQ(n, Num(999999993000000));
  EXPECT_EQ(remainder, Num(49000000));
}

// Minus zero is refused like zero, and both outputs keep their old values.
TEST(NumTest, DivisionByZeroIsRefused) {
  Num quotient(1);
  Num remainder(2);
  EXPECT_THROW(Num::div_mod(Num(5), Num("-0", 10), quotient, remainder), std::domain_error);
  EXPECT_EQ(quotient, Num(1));
  EXPECT_EQ(remainder, Num(2));
}

TEST(NumTest, ComparisonOrdersBySignThenMagnitude) {
  EXPECT_LT(Num(-5), Num(0));
  EXPECT_LT(Num(-5), Num(-4));
  EXPECT_LT(Num(4), Num(5));
  // The right side is 2^64, whose low 64 bits are all zero, so comparing just the low parts would
  // give the wrong order.
  EXPECT_LT(Num(LLONG_MAX), Num("10000000000000000", 16));
  EXPECT_LT(Num("-10000000000000000", 16), Num(LLONG_MIN));
  EXPECT_FALSE(Num(3) < Num(3));
}

// The final line end belongs to the stored text. This test ties the digits, alphabet, run base and
// run count together: changing one of them without the others breaks it.
TEST(StoredMessageTest, DecodesToPlainTextWithoutALineEndAdded) {
  std::ostringstream out;
  writeStoredMessage(out);
  EXPECT_EQ(out.str(), "Keep calm and follow the plan.\n");
}

}  // namespace
}  // namespace DeployerClient::Plan
