/*
 * Pins down the header helpers: which names and values CheckHeader accepts, how FindHeader looks
 * values up, and what StatusText gives for a code without a phrase. Errors are compared as whole
 * strings, so a change of wording in CheckHeader breaks these tests.
 */
#include "platform/http/headers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

TEST(CheckHeader, AcceptsTokensAndPlainValues) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Content-Type", "application/json"},
           {"X-Token_1!#$%&'*+.^`|~", "a b\tc"},
           {"Empty", ""},
       }) {
    EXPECT_TRUE(CheckHeader(name, value)) << name;
  }
}

TEST(CheckHeader, RefusesBadNamesAndValuesWithoutShowingTheValue) {
  struct Case {
    std::string name;
    std::string value;
    std::string want;
  };
  // The raw strings expect a newline in a name to come back escaped, as a backslash and an n. The
  // explicit length 7 keeps the NUL and the "ret" after it; without it the string would end at
  // "sec".
  const std::vector<Case> cases = {
      {"", "v", R"(invalid header name "")"},
      {"Bad Name", "v", R"(invalid header name "Bad Name")"},
      {"Bad:Name", "v", R"(invalid header name "Bad:Name")"},
      {"Bad\nName", "v", R"(invalid header name "Bad\nName")"},
      {"Auth", "secret\r\nX-Evil: 1", R"(invalid value for header "Auth")"},
      {"Auth", "secret\nmore", R"(invalid value for header "Auth")"},
      {"Auth", std::string("sec\0ret", 7), R"(invalid value for header "Auth")"},
  };
  for (const auto& c : cases) {
    auto s = CheckHeader(c.name, c.value);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().Text(), c.want);
    EXPECT_EQ(s.error().Text().find("secret"), std::string::npos);
  }
}

TEST(FindHeader, FirstValueCaseInsensitive) {
  const Headers headers = {{"content-type", "text/event-stream"}, {"Content-Type", "other"}};
  EXPECT_EQ(FindHeader(headers, "Content-Type"), "text/event-stream");
  EXPECT_EQ(FindHeader(headers, "X-Missing"), std::nullopt);
  // A header that is present but empty gives an empty string, distinct from the nullopt of a
  // missing one.
  EXPECT_EQ(FindHeader({{"X-Empty", ""}}, "x-empty"), "");
}

TEST(StatusText, KnownAndUnknown) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace platform::http
