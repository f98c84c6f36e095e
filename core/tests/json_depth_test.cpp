/*
 * Checks the depth scan on small texts at and past a limit, then around kMaxJsonDepth and far
 * beyond it.
 */
#include "core/json_depth.hpp"

#include <string>

#include <gtest/gtest.h>

namespace common {
namespace {

// Two levels give [[]].
std::string Nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonDepthTest, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  };
  const Case cases[] = {
      {"", 0, false},
      {"1", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {"[[]]", 1, true},
      {"[[],[],{}]", 2, false},
      {R"({"a":{"b":[1]}})", 3, false},
      {R"({"a":{"b":[1]}})", 2, true},
      {R"(["[[[[", "\"[[[["])", 1, false},
      {R"(["\\", [[]]])", 2, true},
      {"]]]][[", 2, false},
      {Nested(kMaxJsonDepth), kMaxJsonDepth, false},
      {Nested(kMaxJsonDepth + 1, '{', '}'), kMaxJsonDepth, true},
  };
  // Depth equal to the limit is not deeper. In ]]]][[ the leading closers leave the count at 0, so
  // the two openers reach 2 and stay within the limit.
  for (const auto& c : cases) {
    EXPECT_EQ(JsonNestsDeeperThan(c.text, c.limit), c.deeper) << c.text.substr(0, 40);
  }
  // Leaves the limit at its default.
  EXPECT_TRUE(JsonNestsDeeperThan(Nested(100'000)));
}

}  // namespace
}  // namespace common
