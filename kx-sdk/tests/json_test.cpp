/*
 * Checks parsing, the several output forms and the masking of JSON members. Most tests parse a
 * literal through P, print it with one of the encoders and compare the exact text, so member
 * order, spacing and escaping are all pinned. Others feed Parse text it must refuse, or give
 * MaskMembers raw text directly.
 */
#include "kxsdk/json.hpp"
#include "testsupport/matchers.hpp"

#include <gtest/gtest.h>

namespace kxsdk::json {
namespace {

// A failed parse is recorded as a test failure and yields a null value, so the calling test can
// carry on.
Value P(std::string_view text) {
  auto v = Parse(text);
  EXPECT_THAT(v, testsupport::IsOk());
  return v.ok() ? *v : Value{};
}

TEST(Json, NumbersStayAsReceived) {
  // The 30-digit integer, the trailing zero in 1.50 and the sign of -0.0 would be lost or altered
  // if numbers were printed back from a double.
  Value v = P(R"({"b":1.50,"a":[1e40,-0.0,123456789012345678901234567890,7],"c":"x"})");
  EXPECT_EQ(Encode(v), R"({"b":1.50,"a":[1e40,-0.0,123456789012345678901234567890,7],"c":"x"})");
  EncodeOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(Encode(v, sorted),
            R"({"a":[1e40,-0.0,123456789012345678901234567890,7],"b":1.50,"c":"x"})");
}

TEST(Json, MarshalIndentLayout) {
  Value v = P(R"([{"a":{},"b":[],"c":[1,{"d":null}]},"<&>"])");
  // Empty objects and arrays stay on one line even when indenting.
  EXPECT_EQ(MarshalIndent(v, "", "  "),
            "[\n  {\n    \"a\": {},\n    \"b\": [],\n    \"c\": [\n      1,\n      {\n"
            "        \"d\": null\n      }\n    ]\n  },\n  \"<&>\"\n]\n");
  EXPECT_EQ(MarshalIndent(Value{}, "", "  "), "null\n");
}

TEST(Json, PrettyPrintSortsAndEscapesHtml) {
  Value v = P(R"({"b":1,"a":"<x> & y"})");
  EXPECT_EQ(PrettyPrintPayload(&v), "{\n  \"a\": \"\\u003cx\\u003e \\u0026 y\",\n  \"b\": 1\n}");
  EXPECT_EQ(PrettyPrintPayload(nullptr), "");
}

TEST(Json, StringEscapes) {
  // Byte 0x7f passes through as it is, U+2028 is escaped although it is valid UTF-8, and the stray
  // byte 0xff becomes the replacement character.
  EXPECT_EQ(EncodeString("a\"\\\n\r\t\x01\x7f\xE2\x80\xA8\xff", false),
            "\"a\\\"\\\\\\n\\r\\t\\u0001\x7f\\u2028\\ufffd\"");
}

TEST(Json, PlainText) {
  Value v = P(R"({"Msg":"denied","details":{"b":1,"a":"<x>"},"l":[true,null]})");
  EXPECT_EQ(PlainText(v), "map[Msg:denied details:map[a:<x> b:1] l:[true <nil>]]");
}

TEST(Json, ParseErrors) {
  // The last two are well-formed JSON, but 1e400 lies beyond the range of a double, whose largest
  // value is about 1.8e308.
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "1e400", "{\"a\":[-1e400]}"}) {
    EXPECT_FALSE(Parse(bad).ok()) << bad;
  }
}

// A service's answer nested far deeper is refused before a tree is built:
// encoding, printing and destroying such a tree would exhaust the stack.
TEST(Json, NestingIsLimited) {
  const auto nested = [](std::size_t levels) {
    return R"({"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  auto deep = Parse(nested(100'000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "nesting deeper than 1000 levels");
  // The parser would stop at the NUL and take the object before it.
  auto nul = Parse(std::string_view("{\"a\":1}\0{", 9));
  // The view was given its length, 9, because a plain literal would end at the NUL: 7 bytes of
  // object, the NUL and one brace.
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().Text(), "NUL byte in the text");
  // The parser would skip the mark; the value's bytes would then not be JSON.
  auto bom = Parse("\xEF\xBB\xBF{\"a\":1}");
  ASSERT_FALSE(bom.ok());
  EXPECT_EQ(bom.error().Text(), "text starts with a byte-order mark");
  // The outer object counts as a level, so 999 arrays reach the limit of 1000 exactly.
  auto limit = Parse(nested(999));
  ASSERT_THAT(limit, testsupport::IsOk());
  // The extra byte is Marshal's final newline.
  EXPECT_EQ(Marshal(*limit).size(), nested(999).size() + 1);
  EXPECT_EQ(PrettyPrintPayload(&*limit).size() > 0, true);
}

TEST(Json, MaskMembersKeepsEverythingElse) {
  EXPECT_EQ(
      MaskMembers(R"({"login":"u", "password" : "p\"w",  "lifetime":"1h"})", {"password", "token"}),
      R"({"login":"u", "password" : "********",  "lifetime":"1h"})");
  // The whole value is replaced whatever its kind, and the brace inside the string "}" must not
  // end it early.
  EXPECT_EQ(MaskMembers(R"({"a":{"token":{"x":[1,"}"]}},"b":[{"token":12}]})", {"token"}),
            R"({"a":{"token":"********"},"b":[{"token":"********"}]})");
  EXPECT_EQ(MaskMembers("not json \"token\": 5", {"token"}), "not json \"token\": \"********\"");
  // Here "token" is an array element and not a member name, so nothing is masked.
  EXPECT_EQ(MaskMembers(R"(["token","x"])", {"token"}), R"(["token","x"])");
}

}  // namespace
}  // namespace kxsdk::json
