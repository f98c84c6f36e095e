/*
 * Checks three predicates on token text against one table, then on inputs of megabytes. The dotted
 * form is three parts of at least four characters, either found inside the text or filling it
 * whole; the plain form is one non-empty run without dots, spaces or non-ASCII bytes.
 */
#include "core/token_format.hpp"

#include <string>

#include <gtest/gtest.h>

namespace common::token {
namespace {

TEST(TokenFormatTest, Forms) {
  struct Case {
    std::string text;
    bool contains_dotted, dotted, plain;
  };
  // In ab.cd.efgh.ijkl.mnop the short leading parts are passed over and efgh.ijkl.mnop matches, so
  // the text contains the form without being it.
  const Case cases[] = {
      {"abcd.efgh.ijkl", true, true, false},
      {"eyJhbGciOi.eyJzdWIiOiJ.SflKxwRJSMeKKF2QT4fwpM", true, true, false},
      {"abc", false, false, true},
      {"a-b_C9", false, false, true},
      {"", false, false, false},
      {"ab.cd.ef", false, false, false},
      {"abcd.efgh", false, false, false},
      {"abcd..efgh.ijkl", false, false, false},
      {"abcd.efg.ijkl", false, false, false},
      {"abcd.efgh.ijkl.mnop", true, false, false},
      {"abcd.efgh.ijkl extra", true, false, false},
      {"x ab.abcd.efgh.ijkl", true, false, false},
      {"ab.cd.efgh.ijkl.mnop", true, false, false},
      {" abcd", false, false, false},
      {"sec ret", false, false, false},
      {"secret\n", false, false, false},
      {"s\xC3\xA9"
       "cret",
       false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainsDotted(c.text), c.contains_dotted) << c.text;
    EXPECT_EQ(IsDotted(c.text), c.dotted) << c.text;
    EXPECT_EQ(IsPlain(c.text), c.plain) << c.text;
  }
}

// A regex engine that recurses per character runs out of stack here.
TEST(TokenFormatTest, HugeInputIsScannedWithoutRecursion) {
  const std::string letters(4'000'000, 'a');
  EXPECT_TRUE(IsPlain(letters));
  EXPECT_FALSE(IsDotted(letters));
  EXPECT_FALSE(ContainsDotted(letters));
  std::string dots;
  for (int i = 0; i < 500'000; ++i) dots += "abc.";
  // Each part has three characters, one too few, so all 500,000 fail.
  EXPECT_FALSE(ContainsDotted(dots));
  // The only match starts after 2,000,000 bytes of near misses.
  EXPECT_TRUE(ContainsDotted(dots + "abcd.efgh.ijkl"));
}

}  // namespace
}  // namespace common::token
