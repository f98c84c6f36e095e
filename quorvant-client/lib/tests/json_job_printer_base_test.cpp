/*
 * Drives JsonJobPrinterBase into string streams and compares the exact text, so each expected
 * string pins down separators, line breaks and indentation. A writer keeps a stack of open objects
 * and arrays: startNewComplexValue pushes, endCurrentComplexValue pops, and printSimpleValue
 * writes one value inside whatever is on top. The padding style is passed with each call, so it
 * can change between siblings. Keys must fit the open container, and the last test shows that
 * breaking this order ends the process.
 */
#include "quorvant_client/json_job_printer_base.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "brakel/json_container.hpp"

namespace DeployerClient {
namespace {

using brakel::json_container::JsonContainer;
using Kind = JsonJobPrinterBase::ComplexValueType;
using Style = JsonJobPrinterBase::PaddingStyle;

// Parses its argument as JSON text, so json("1") is a number and a string needs its own quotes, as
// in json("\"x\"").
JsonContainer json(const std::string& text) { return JsonContainer(text); }

// The first member gets a line break and two spaces but no comma. Closing puts the brace on its
// own line, one level further out, and brings the depth back to 0.
TEST(JsonJobPrinterBaseTest, IndentedRootWithOneMember) {
  std::ostringstream out;
  JsonJobPrinterBase writer(out);
  writer.startNewComplexValue(nullptr, Kind::Object, Style::Indented);
  writer.printSimpleValue("a", json("1"), Style::Indented);
  writer.endCurrentComplexValue(Style::Indented);
  EXPECT_EQ(out.str(), "{\n  \"a\": 1\n}");
  EXPECT_EQ(writer.depth(), 0u);
}

TEST(JsonJobPrinterBaseTest, SeparatorsOfEachStyle) {
  struct Case {
    Style style;
    std::string expected;
  };
  // Each entry spells out Case because the loop can deduce a list type from the braces only if the
  // entries already have one.
  for (const auto& [style, expected] : {
           // Between two members Compact writes a bare comma, Spaced a comma and a space, and
           // Indented a comma and a line break. CommaFirst gives the comma a line of its own,
           // indented like the members.
           Case{Style::Compact, R"({"a":1,"b":"x"})"},
           Case{Style::Spaced, R"({"a": 1, "b": "x"})"},
           Case{Style::Indented, "{\n  \"a\": 1,\n  \"b\": \"x\"\n}"},
           Case{Style::CommaFirst, "{\n  \"a\": 1\n  ,\n  \"b\": \"x\"\n}"},
       }) {
    std::ostringstream out;
    JsonJobPrinterBase writer(out);
    writer.startNewComplexValue(nullptr, Kind::Object, style);
    writer.printSimpleValue("a", json("1"), style);
    writer.printSimpleValue("b", json("\"x\""), style);
    writer.endCurrentComplexValue(style);
    EXPECT_EQ(out.str(), expected) << static_cast<int>(style);
  }
}

// Styles are mixed on purpose: the elements use CommaFirst and the containers Indented. The comma
// stands at the elements' indentation, four spaces at depth 2, and the closing bracket follows the
// style given to the end call.
TEST(JsonJobPrinterBaseTest, CommaFirstElementsInsideANestedArray) {
  std::ostringstream out;
  JsonJobPrinterBase writer(out);
  writer.startNewComplexValue(nullptr, Kind::Object, Style::Indented);
  writer.startNewComplexValue("items", Kind::Array, Style::Indented);
  writer.printSimpleValue(nullptr, json("1"), Style::CommaFirst);
  writer.printSimpleValue(nullptr, json("2"), Style::CommaFirst);
  writer.endCurrentComplexValue(Style::Indented);
  writer.endCurrentComplexValue(Style::Indented);
  EXPECT_EQ(out.str(), "{\n  \"items\": [\n    1\n    ,\n    2\n  ]\n}");
}

// An Indented close breaks the line even when nothing was written inside, so the result is not [].
// The root object stays open here, hence depth 1.
TEST(JsonJobPrinterBaseTest, EmptyArrayClosedIndentedTakesTwoLines) {
  std::ostringstream out;
  JsonJobPrinterBase writer(out);
  writer.startNewComplexValue(nullptr, Kind::Object, Style::Indented);
  writer.startNewComplexValue("items", Kind::Array, Style::Indented);
  writer.endCurrentComplexValue(Style::Indented);
  EXPECT_EQ(out.str(), "{\n  \"items\": [\n  ]");
  EXPECT_EQ(writer.depth(), 1u);
}

TEST(JsonJobPrinterBaseTest, KeysAreWrittenAsEscapedJsonStrings) {
  std::ostringstream out;
  JsonJobPrinterBase writer(out);
  writer.startNewComplexValue(nullptr, Kind::Object, Style::Compact);
  writer.printSimpleValue("say \"hi\" \\ now", json("true"), Style::Compact);
  writer.endCurrentComplexValue(Style::Compact);
  EXPECT_EQ(out.str(), R"({"say \"hi\" \\ now":true})");
}

// The value is written compactly although Indented is passed: the style governs the padding around
// a simple value, not its inside. At the root there is no padding either, so no line break
// appears.
TEST(JsonJobPrinterBaseTest, SimpleValuesOfAnyTypeAreCompact) {
  std::ostringstream out;
  JsonJobPrinterBase writer(out);
  writer.printSimpleValue(nullptr, json(R"({"a": [1, {"b": null}], "c": "d"})"), Style::Indented);
  EXPECT_EQ(out.str(), R"({"a":[1,{"b":null}],"c":"d"})");
}

// Unlike printSimpleValue, printComplexValue carries the style down into nested objects and
// arrays. The empty object shows the difference again: {} when Spaced, two lines when Indented.
TEST(JsonJobPrinterBaseTest, ComplexValuesUseTheSameStyleAtEveryLevel) {
  const auto value = json(R"({"a": null, "b": [1, null, {"c": "x"}], "d": {}})");
  {
    std::ostringstream out;
    JsonJobPrinterBase writer(out);
    writer.printComplexValue(nullptr, value, Style::Spaced);
    EXPECT_EQ(out.str(), R"({"a": null, "b": [1, null, {"c": "x"}], "d": {}})");
  }
  {
    std::ostringstream out;
    JsonJobPrinterBase writer(out);
    writer.printComplexValue(nullptr, value, Style::Indented);
    EXPECT_EQ(out.str(),
              "{\n"
              "  \"a\": null,\n"
              "  \"b\": [\n"
              "    1,\n"
              "    null,\n"
              "    {\n"
              "      \"c\": \"x\"\n"
              "    }\n"
              "  ],\n"
              "  \"d\": {\n"
              "  }\n"
              "}");
    // Every level that printComplexValue opened has been closed again.
    EXPECT_EQ(writer.depth(), 0u);
  }
}

// The buffer counts sync calls, which is what a flush of the stream turns into. The root brace and
// the first member together cause one, from the line break before "a".
TEST(JsonJobPrinterBaseTest, LineBreaksOnTheStreamFlushIt) {
  struct CountingBuffer : std::stringbuf {
    int syncs = 0;
    int sync() override {
      ++syncs;
      return std::stringbuf::sync();
    }
  } buffer;
  std::ostream out(&buffer);
  JsonJobPrinterBase writer(out);
  writer.startNewComplexValue(nullptr, Kind::Object, Style::Indented);
  writer.printSimpleValue("a", json("1"), Style::Indented);
  EXPECT_EQ(buffer.syncs, 1);
  // The separator of the second member is composed aside: its line break does
  // not reach the stream on its own.
  writer.printSimpleValue("b", json("2"), Style::Indented);
  EXPECT_EQ(buffer.syncs, 1);
  // This separator holds two line breaks, before and after the comma, yet the count grows by just
  // one.
  writer.printSimpleValue("c", json("3"), Style::CommaFirst);
  EXPECT_EQ(buffer.syncs, 2);
}

using JsonJobPrinterBaseDeathTest = ::testing::Test;

// Each statement runs in a child process, and the pattern is matched against what that child
// writes to stderr. The cases are a key at the root, a key in an array, no key in an object, and
// an end call with nothing open.
TEST_F(JsonJobPrinterBaseDeathTest, BrokenCallingOrderStopsTheProcess) {
  const auto one = json("1");
  EXPECT_DEATH(
      {
        std::ostringstream out;
        JsonJobPrinterBase writer(out);
        writer.printSimpleValue("root", one, Style::Compact);
      },
      "lib/src/json_job_printer_base.*key == nullptr");
  EXPECT_DEATH(
      {
        std::ostringstream out;
        JsonJobPrinterBase writer(out);
        writer.startNewComplexValue(nullptr, Kind::Array, Style::Compact);
        writer.printSimpleValue("k", one, Style::Compact);
      },
      "lib/src/json_job_printer_base.*key == nullptr");
  EXPECT_DEATH(
      {
        std::ostringstream out;
        JsonJobPrinterBase writer(out);
        writer.startNewComplexValue(nullptr, Kind::Object, Style::Compact);
        writer.printSimpleValue(nullptr, one, Style::Compact);
      },
      "lib/src/json_job_printer_base.*key != nullptr");
  EXPECT_DEATH(
      {
        std::ostringstream out;
        JsonJobPrinterBase writer(out);
        writer.endCurrentComplexValue(Style::Compact);
      },
      "lib/src/json_job_printer_base.*!stack_.empty\\(\\)");
}

}  // namespace
}  // namespace DeployerClient
