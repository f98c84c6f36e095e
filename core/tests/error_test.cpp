/*
 * Checks that wrapped errors keep their text, identity and typed detail, and that a Result or
 * Status holds either success or an error. Reading the side that is not held throws
 * BadResultAccess.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include "core/result.hpp"
#include "testsupport/matchers.hpp"

namespace common {
namespace {

// Hands out one static error, so that comparisons by identity refer to the same node on every
// call.
const Error& NotFound() {
  static const Error e("not found");
  return e;
}

struct StatusDetail {
  int code;
};

TEST(ErrorTest, WrapKeepsCauseChainAndText) {
  Error inner = Wrap("read file", NotFound());
  Error outer = Wrap("load config", inner);
  EXPECT_EQ(outer.Text(), "load config: read file: not found");
  EXPECT_TRUE(outer.Is(NotFound()));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(outer.Is(Error("not found")));  // same text, other error
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), "read file: not found");
}

TEST(ErrorTest, DetailFoundThroughWrapping) {
  Error e = Wrap("submit", Error::WithDetail("bad status", StatusDetail{503}));
  // The detail sits on the cause, not on the wrapper, so As has to walk the chain; a type found
  // nowhere in it gives null.
  ASSERT_NE(e.As<StatusDetail>(), nullptr);
  EXPECT_EQ(e.As<StatusDetail>()->code, 503);
  EXPECT_EQ(e.As<int>(), nullptr);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("boom");
  ASSERT_THAT(good, testsupport::IsOk());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");

  Status fine;
  Status failed = Error("nope");
  EXPECT_THAT(fine, testsupport::IsOk());
  EXPECT_EQ(failed.error().Text(), "nope");
}

TEST(ResultTest, ReadingTheMissingAlternativeSaysWhy) {
  Result<int> failed = Error("read config: no such file");
  try {
    (void)failed.value();
    FAIL() << "value() of an error returned";
  } catch (const BadResultAccess& e) {
    // The exception repeats the held error's text, so the original failure stays visible where
    // only the exception is reported.
    EXPECT_STREQ(e.what(), "value of a Result that holds an error: read config: no such file");
  }
  EXPECT_THROW((void)*failed, BadResultAccess);
  EXPECT_THROW((void)Result<int>(1).error(), BadResultAccess);
  // A default Status is a success, so it has no error to read.
  EXPECT_THROW((void)Status().error(), BadResultAccess);
}

}  // namespace
}  // namespace common
