/*
 * Checks that coloured strings carry a code only when colour is on, and that writing one wraps its
 * text in the matching terminal sequence. Code 6 stands for no colour and writes the bare text.
 */
#include "quorvant_client/color.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace DeployerClient {
namespace {

std::string written(const Color::colored_string& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(ColorTest, FactoriesGiveTheirCodeOnlyWhenColourIsOn) {
  const Color on(true);
  const Color off(false);
  EXPECT_EQ(on.green("g").color, 1);
  EXPECT_EQ(on.yellow("y").color, 2);
  EXPECT_EQ(on.red(std::string("r")).color, 3);
  for (const auto& value : {off.green("g"), off.yellow("y"), off.red("r")}) {
    EXPECT_EQ(value.color, 6);
    // No escape character at all may reach the output when colour is off.
    EXPECT_EQ(written(value).find('\033'), std::string::npos);
  }
}

TEST(ColorTest, WritesSgrSequencesAroundTheText) {
  struct Case {
    int code;
    std::string expected;
  };
  for (const auto& [code, expected] : {
           Case{0, "\033[0;36mboom\033[0m"},
           Case{1, "\033[0;32mboom\033[0m"},
           Case{2, "\033[0;33mboom\033[0m"},
           Case{3, "\033[0;31mboom\033[0m"},
           Case{4, "\033[0;35mboom\033[0m"},
           Case{5, "\033[0;34mboom\033[0m"},
           Case{6, "boom"},
       }) {
    EXPECT_EQ(written({"boom", code}), expected) << code;
  }
  // The opening sequence takes 7 bytes, the text 4 and the reset 4, which makes 15.
  EXPECT_EQ(written(Color(true).red("boom")).size(), 15u);
  // Empty text still gets both sequences.
  EXPECT_EQ(written({"", 3}), "\033[0;31m\033[0m");
  std::ostringstream chained;
  // Two values in one stream do not affect each other: the first resets its colour before the
  // second is written.
  chained << Color(true).green("a") << Color(false).red("b") << "\n";
  EXPECT_EQ(chained.str(), "\033[0;32ma\033[0mb\n");
}

}  // namespace
}  // namespace DeployerClient
