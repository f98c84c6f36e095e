/*
 * Checks AppendJSONString in two ways: a table of exact outputs for escapes and malformed UTF-8,
 * and a comparison with nlohmann's encoder on random bytes.
 */
#include "core/json_string.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace common {
namespace {

std::string Written(std::string_view text) {
  std::string out;
  AppendJSONString(out, text);
  return out;
}

TEST(JsonStringTest, EscapesAndReplacesAsTheRecordsNeed) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // EF BF BD is one replacement character. ED A0 80 gives three, as A0 is out of range after ED
  // and each byte is then judged alone. E2 82 before "A" gives just one, since both bytes begin a
  // proper sequence, and the "A" is kept.
  const std::vector<Case> cases = {
      {"Plain", "e-1 ok", R"("e-1 ok")"},
      {"Empty", "", R"("")"},
      {"QuoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
      {"ShortEscapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"OtherControls", std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"DeleteAsItIs", "\x7f", "\"\x7f\""},
      {"UTF8AsItIs", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"LoneContinuation", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"OverlongLead", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"Surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"BrokenSequenceRereadsTheBreakingByte",
       "\xE2\x82"
       "A",
       "\"\xEF\xBF\xBD"
       "A\""},
      {"CutShortAtTheEnd", "x\xF0\x9F\x98", "\"x\xEF\xBF\xBD\""},
      {"PastTheLastCodePoint", "\xF4\x90\x80\x80",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written(c.text), c.want) << c.name;
  }
}

// The services wrote these strings with nlohmann's encoder before; the output
// must not change by a byte.
TEST(JsonStringTest, WritesWhatNlohmannWritesWithReplacement) {
  // The fixed seed makes each run try the same texts, so a mismatch can be reproduced.
  std::mt19937 rng(20261217);
  // Mixes plain and escaped ASCII with lead bytes, continuation bytes and range edges such as 9F
  // and A0, so that short texts often form sequences that are nearly right.
  const std::string pool = std::string("aZ\"\\\n\x01\x7f", 7) +
                           "\x80\xBF\xC2\xDF\xE0\xED\xEF\xF0\xF4\xF5\xFF\xA0\x9F\x8F\x90";
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // Lengths run from 0 to 11, which covers the empty text and sequences cut off at the end.
    const auto length = rng() % 12;
    for (unsigned k = 0; k < length; ++k) text += pool[rng() % pool.size()];
    const std::string want =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ASSERT_EQ(Written(text), want)
        << nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace
}  // namespace common
