/*
 * Checks how an action gets its name and parameters from positional arguments or from the --params
 * flag. MakeAction parses a small command line and feeds it to set_action, and FailureOf wraps it
 * to turn an expected exception into its message. The tests then compare compact JSON, which
 * covers value, type and key order at once.
 */
#include "quorvant_client/action.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optera/optera.hpp"
#include "testsupport/temp_dir.hpp"

namespace DeployerClient {
namespace {

// Runs set_action as the run callback does: the params flag, then the
// positional arguments.
Action MakeAction(const std::vector<std::string>& arguments, const std::string& params = "") {
  Optera::Optera parser;
  parser.defineGlobalFlag<std::string>("params", "", "");
  std::vector<const char*> argv = {"corvane"};
  // An empty string means the flag is left out altogether, not passed with an empty value.
  if (!params.empty()) {
    argv.push_back("--params");
    argv.push_back(params.c_str());
  }
  EXPECT_EQ(parser.parse(static_cast<int>(argv.size()), argv.data()), Optera::ParseResult::Success);
  Action action;
  action.set_action(parser, arguments);
  return action;
}

// Only the named exception type is caught. One of an unrelated type escapes and fails the test, so
// the type is checked along with the message.
template <typename Error>
std::string FailureOf(const std::vector<std::string>& arguments, const std::string& params = "") {
  try {
    MakeAction(arguments, params);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(ActionTest, ValuesAreTypedByTheFirstRuleThatFits) {
  struct Case {
    std::string value;
    std::string json;  // the stored value as compact JSON
  };
  // Number forms are tried before the text is kept. A leading 0 means octal: 0755 is 7*64 + 5*8 +
  // 5 = 493, while 08 is no octal number and stays text. 040000000000 is 2^32, too large for an
  // int, and stays text too. Only decimal integers beyond int turn into doubles, as 2147483648
  // does. 1e400 exceeds a double and stays text.
  const std::vector<Case> cases = {
      {"0x1F", "31"},
      {"0X1f", "31"},
      {"-0x10", "-16"},
      {"0x7fffffff", "2147483647"},
      {"-0x80000000", "-2147483648"},
      // Out of range in hexadecimal: not clamped, the text as typed.
      {"0x80000000", "\"0x80000000\""},
      {"-0x80000001", "\"-0x80000001\""},
      {"0x1ffffffffffffffffffff", "\"0x1ffffffffffffffffffff\""},
      {"0755", "493"},
      {"0", "0"},
      {"-0", "0"},
      {"08", "\"08\""},
      {"040000000000", "\"040000000000\""},
      {"42", "42"},
      {"-7", "-7"},
      {"2147483647", "2147483647"},
      {"2147483648", "2147483648.0"},
      {"99999999999", "99999999999.0"},
      {"10.0", "10.0"},
      {".5", "0.5"},
      {"1E3", "1000.0"},
      {"-1.5e-2", "-0.015"},
      {"1e400", "\"1e400\""},
      {"1.2.3", "\"1.2.3\""},
      {"e5", "\"e5\""},
      {"-", "\"-\""},
      {"TRUE", "true"},
      {"False", "false"},
      {"yes", "\"yes\""},
      {"", "\"\""},
      {"b=c", "\"b=c\""},
  };
  for (const auto& c : cases) {
    // Only the first equals sign separates name and value, so the case b=c is passed as p=b=c and
    // keeps its own sign.
    Action action = MakeAction({"mytask", "p=" + c.value});
    EXPECT_EQ(action.params.toString(), "{\"p\":" + c.json + "}") << c.value;
  }
}

TEST(ActionTest, NameAndParametersFromArguments) {
  Action action = MakeAction({"mytask", "a=1", "b=true", "c=x", "x=1", "x=foo"});
  EXPECT_EQ(action.name, "mytask");
  EXPECT_FALSE(action.params_from_flag);
  // For a repeated name the last value wins, so x ends as "foo".
  EXPECT_EQ(action.params.toString(), R"({"a":1,"b":true,"c":"x","x":"foo"})");

  EXPECT_EQ(FailureOf<std::runtime_error>({"mytask", "a=1", "flag"}),
            "Param Parsing Error: No value supplied for param \"flag\"");
  // Parameters are counted from 1 without the task name, which makes "=5" param 2.
  EXPECT_EQ(FailureOf<std::runtime_error>({"mytask", "a=1", "=5"}),
            "Param Parsing Error: No param name specified for param 2 with value \"5\"");
}

TEST(ActionTest, ParametersFromTheFlagOrItsFile) {
  testsupport::TempDir dir;
  Action from_flag = MakeAction({"mytask"}, R"({"z":1,"a":[2]})");
  EXPECT_TRUE(from_flag.params_from_flag);
  EXPECT_EQ(from_flag.params.toString(), R"({"z":1,"a":[2]})");

  const auto file = dir.Write("p.json", R"({"k":"v"})");
  Action from_file = MakeAction({"mytask"}, "@" + file.string());
  EXPECT_TRUE(from_file.params_from_flag);
  EXPECT_EQ(from_file.params.toString(), R"({"k":"v"})");

  // An empty file counts as no flag parameters at all, so it may be combined with a=1.
  const auto empty = dir.Write("empty.json", "");
  Action from_empty = MakeAction({"mytask", "a=1"}, "@" + empty.string());
  EXPECT_FALSE(from_empty.params_from_flag);
  EXPECT_EQ(from_empty.params.toString(), R"({"a":1})");

  using Optera::flag_validation_error;
  // Even an empty object conflicts with positional parameters: the flag having been given decides,
  // not its content.
  EXPECT_EQ(FailureOf<flag_validation_error>({"mytask", "a=1"}, "{}"),
            "Validation Error: Cannot use --params flag and command line params.");
  EXPECT_EQ(FailureOf<flag_validation_error>({"mytask"}, "[1]"),
            "Validation Error: The value specified for the --params flag is valid JSON but does "
            "not define a JSON object");
  const auto array = dir.Write("array.json", "[1]");
  EXPECT_EQ(FailureOf<flag_validation_error>({"mytask"}, "@" + array.string()),
            "Validation Error: Params file '" + array.string() +
                "' contains valid JSON but does not define a JSON object");
  // The message ends with the parser's own text, so only the fixed beginning is compared.
  const std::string bad_flag = FailureOf<flag_validation_error>({"mytask"}, "{oops");
  EXPECT_TRUE(bad_flag.starts_with(
      "Validation Error: Parsing of the value specified for the --params flag failed: "))
      << bad_flag;
  const auto bad = dir.Write("bad.json", "{oops");
  const std::string bad_file = FailureOf<flag_validation_error>({"mytask"}, "@" + bad.string());
  EXPECT_TRUE(bad_file.starts_with("Validation Error: Parsing of params file '" + bad.string() +
                                   "' failed: "))
      << bad_file;
}

}  // namespace
}  // namespace DeployerClient
