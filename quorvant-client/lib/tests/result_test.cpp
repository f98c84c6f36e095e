/*
 * Checks what Result takes from a task's JSON value and how it prints it. The keys _output and
 * _error are treated apart from the remaining data, and write prints the error, then the data,
 * then the output, leaving out whatever is absent. The helper written runs one value through write
 * and returns the text.
 */
#include "quorvant_client/result.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "flush_counting_stream.hpp"

namespace DeployerClient::Task {
namespace {

using brakel::json_container::JsonContainer;

std::string written(const std::string& value, bool colour = false, int indent = 2) {
  std::ostringstream out;
  Result(JsonContainer(value)).write(out, Color(colour), indent);
  return out.str();
}

TEST(ResultTest, QueriesSeeOnlyStringOutputAndErrorMessages) {
  const Result full(JsonContainer(R"({"_output": "o", "_error": {"msg": "e", "kind": "k"},
                                      "a": 1, "b": [2]})"));
  EXPECT_TRUE(full.has_output());
  EXPECT_TRUE(full.has_error());
  EXPECT_EQ(full.output(), "o");
  EXPECT_EQ(full.error(), "e");
  EXPECT_EQ(full.standard_results().toString(), R"({"a":1,"b":[2]})");

  // _output is a number and _error has no msg, so neither counts as present. Both keys are still
  // kept out of the standard results, which end up empty.
  const Result odd(JsonContainer(R"({"_output": 5, "_error": {"kind": "k"}})"));
  EXPECT_FALSE(odd.has_output());
  EXPECT_FALSE(odd.has_error());
  EXPECT_EQ(odd.output(), "");
  EXPECT_EQ(odd.error(), "");
  EXPECT_TRUE(odd.standard_results().empty());

  // Values that are not objects must be accepted by every query and simply yield nothing.
  for (const char* plain : {"null", R"("text")", "3"}) {
    const Result value{JsonContainer(plain)};
    EXPECT_FALSE(value.has_output());
    EXPECT_FALSE(value.has_error());
    EXPECT_TRUE(value.standard_results().empty());
  }
}

TEST(ResultTest, WritesErrorDataAndOutputBlocks) {
  struct Case {
    std::string name;
    std::string value;
    std::string expected;
  };
  // Line ends at the end of the output are stripped, which can leave no block at all, while inner
  // empty lines stay and are indented like the others. Error messages are not stripped: "bad\n"
  // yields a second line of just the indentation.
  for (const auto& [name, value, expected] : {
           Case{"output with CRLF", R"({"_output": "hello\r\n"})", "  STDOUT:\n    hello\n"},
           Case{"inner empty line kept", R"({"_output": "one\n\ntwo\n\n"})",
                "  STDOUT:\n    one\n    \n    two\n"},
           Case{"carriage return inside stays", R"({"_output": "a\rb\n"})",
                "  STDOUT:\n    a\rb\n"},
           Case{"numeric output hidden", R"({"_output": 12})", ""},
           Case{"empty output", R"({"_output": ""})", ""},
           Case{"only line ends", R"({"_output": "\r\n\n"})", ""},
           Case{"two-line error", R"({"_error": {"msg": "first\nsecond", "details": 1}})",
                "  Error: first\n    second\n"},
           Case{"error ending in a line feed", R"({"_error": {"msg": "bad\n"}})",
                "  Error: bad\n    \n"},
           Case{"error without msg", R"({"_error": {"kind": "x"}})", ""},
           Case{"data before output", R"({"_output": "out", "size": 3})",
                "{\n  \"size\": 3\n}\n  STDOUT:\n    out\n"},
           Case{"all three in order", R"({"_output": "o", "x": true, "_error": {"msg": "e"}})",
                "  Error: e\n{\n  \"x\": true\n}\n  STDOUT:\n    o\n"},
           Case{"null", "null", ""},
           Case{"string", R"("just text")", ""},
       }) {
    EXPECT_EQ(written(value), expected) << name;
  }
}

// Each line is coloured on its own and the indentation stays outside the escape codes. Indent 0
// shifts the headings to the margin, while the output text keeps its two extra spaces.
TEST(ResultTest, ErrorLinesAreRedWithColourOn) {
  EXPECT_EQ(written(R"({"_error": {"msg": "bad\n"}})", true),
            "  \033[0;31mError: bad\033[0m\n    \033[0;31m\033[0m\n");
  EXPECT_EQ(written(R"({"_error": {"msg": "bad"}, "_output": "o"})", true, 0),
            "\033[0;31mError: bad\033[0m\nSTDOUT:\n  o\n");
}

TEST(ResultTest, ErrorAndOutputLinesAreFlushed) {
  testing::FlushCountingStream out;
  Result(JsonContainer(R"({"_error": {"msg": "a\nb"}, "_output": "c"})"))
      .write(out, Color(false), 2);
  // One flush for each of the lines "Error: a", "b", "STDOUT:" and "c".
  EXPECT_EQ(out.flushes(), 4u);
  EXPECT_TRUE(out.flushedAll());
}

}  // namespace
}  // namespace DeployerClient::Task
