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

TEST(QuoteTest, Cases) {
  struct Case {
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
