/*
 * Checks the string helpers byte by byte: trimming, ASCII-only case handling and quoting.
 * Non-ASCII input is spelled as UTF-8 bytes, so the results don't hang on the source file's
 * encoding.
 */
#include "core/strings.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(TrimTest, Cases) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"\xC3\xA9", "\xC3\xA9"},        // a letter, not a space
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.want) << c.in;
}

TEST(TrimTest, CutSets) {
  EXPECT_EQ(Trim(" \ta b\t ", " \t"), "a b");
  EXPECT_EQ(TrimLeft(" \ta b\t ", " \t"), "a b\t ");
  EXPECT_EQ(TrimRight("x: v \r\n", " \t\r\n"), "x: v");
  EXPECT_EQ(Trim(" \t ", " \t"), "");
  EXPECT_EQ(Trim("\xC2\xA0x", " "), "\xC2\xA0x");  // bytes of the set only
}

TEST(CaseTest, AsciiOnly) {
  // @ [ and { sit right beside the letter ranges in ASCII, so a range check off by one would
  // change them.
  EXPECT_EQ(ToLower("Content-TYPE 09@[`{"), "content-type 09@[`{");
  EXPECT_EQ(ToLower("\xC3\x89"), "\xC3\x89");  // other bytes unchanged
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFold("Content-Length", "Content-Lengt"));
  // @ (0x40) and ` (0x60) differ only in bit 0x20, as A and a do; folding by that bit alone would
  // match them.
  EXPECT_FALSE(EqualFold("a@", "a`"));  // not letters: no folding
}

TEST(QuoteTest, Cases) {
  struct Case {
    // The explicit length 2 keeps the leading NUL, which would otherwise end the view.
    std::string_view in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string_view("\x00\x7f", 2), R"("\x00\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", R"("bad\xff")"},
      {"\xC2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

}  // namespace
}  // namespace common
