/*
 * Feeds short command lines to the Optera parser and compares its result code, its exact standard
 * output, the arguments handed to callbacks and the values read back afterwards. Most cases are
 * rows of one table run against a shared grammar; every row gets a new parser, so no flag value
 * carries over to the next. The separate tests after the table cover what rows cannot express:
 * exceptions thrown by callbacks, and the order in which flag and arguments callbacks run during
 * one parse.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "optera/optera.hpp"
#include "test_support.hpp"

namespace {

using Optera::ParseResult;
using optera_test::Argv;
using optera_test::StdoutCapture;
using Occurrences = std::vector<std::pair<std::string, std::vector<std::string>>>;
using Strings = std::vector<std::string>;

// A grammar with every flag type, fixed and varargs actions, and an action flag that
// shadows a global one. Arguments callbacks record each occurrence.
void defineGrammar(Optera::Optera& parser, Occurrences& seen) {
  // Makes one callback per action. The action name is copied because the returned lambda outlives
  // this call; seen is held by reference, so it must still exist whenever the parser parses.
  const auto record = [&seen](const std::string& action) {
    return [&seen, action](const Strings& arguments) { seen.emplace_back(action, arguments); };
  };
  parser.setAppName("tool");
  parser.setVersion("tool version 1\n", "");
  // Each delimiter appears in some row: "+" and ";" separate occurrences, and "_then" turns up
  // where a fixed argument is due.
  parser.setDelimiters({"+", ";", "_then"});
  // The second word is a short alias. Rows set this flag as --quiet and as -q, and read it back
  // under either name.
  parser.defineGlobalFlag<bool>("quiet q", "Quiet", false);
  parser.defineGlobalFlag<std::string>("name", "Name", "");
  parser.defineGlobalFlag<int>("count c", "Count", 0);
  parser.defineGlobalFlag<double>("ratio", "Ratio", 0.0);
  parser.defineGlobalFlag<Strings>("tags", "Tags", {});

  // The number is how many arguments the action takes. With "one a b" the a is used up and b is
  // then read as an action name, which fails.
  parser.defineAction("one", 1, true, "One", "", {}, record("one"));
  parser.defineActionFlag<bool>("one", "force f", "Force", false);
  // The default is not empty, so a row can show that an occurrence without --mode falls back to
  // it.
  parser.defineActionFlag<std::string>("one", "mode", "Mode", "slow");
  parser.defineAction("two", 2, true, "Two", "", {}, record("two"));
  // With the trailing true the number becomes a minimum: "many" accepts no arguments at all, while
  // "some" below needs at least one.
  parser.defineAction("many", 0, true, "Many", "", {}, record("many"), true);
  // Shares its name with the global flag but has no q alias. After "many", --quiet sets this one
  // and leaves the global value alone.
  parser.defineActionFlag<bool>("many", "quiet", "Quiet here", false);
  parser.defineActionFlag<std::string>("many", "label", "Label", "");
  parser.defineAction("some", 1, true, "Some", "", {}, record("some"), true);
}

// One row of the table: the words after the program name, then what the parse must return, print
// and record. The output is compared whole, so an empty string means that nothing may be printed.
struct ParseCase {
  std::string title;
  Strings words;
  ParseResult result;
  std::string output;
  // Recorded by the arguments callbacks, which run only after a successful parse.
  Occurrences occurrences;
  // Examines the parser after the parse whatever the result was, so rows that expect an error can
  // also show that a flag kept its default.
  std::function<void(const Optera::Optera&)> check;
  // Test listings show the case by its title.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.title; }
};

// For rows with nothing more to examine. The test calls check without testing it first, and an
// empty std::function would throw there.
void NoCheck(const Optera::Optera&) {}

// Rows are grouped by flag type and action kind. Fields are positional, so a new row needs all six
// in the order of ParseCase, with {} for no words or no occurrences.
const std::vector<ParseCase>& ParseCases() {
  static const std::vector<ParseCase> cases = {
      {"empty line",
       {},
       ParseResult::Success,
       "",
       {},
       [](const Optera::Optera& p) { EXPECT_EQ(p.getActionCount(), 0U); }},

      // Help and version requests.
      {"short help", {"-h"}, ParseResult::HelpRequested, "", {}, NoCheck},
      {"help after action word",
       {"one", "x", "--help", "--bogus"},
       ParseResult::HelpRequested,
       "",
       {},
       [](const Optera::Optera& p) {
         // ASSERT leaves the lambda on a mismatch, so the name of a missing occurrence is not
         // asked for. The occurrence counts although help ended the parse before any arguments
         // callback ran, and --bogus behind it is not reported.
         ASSERT_EQ(p.getActionCount(), 1U);
         EXPECT_EQ(p.getActionName(0), "one");
       }},
      {"help with inline value", {"--help=x"}, ParseResult::HelpRequested, "", {}, NoCheck},
      {"single dash help", {"-help"}, ParseResult::HelpRequested, "", {}, NoCheck},
      {"double dash h", {"--h"}, ParseResult::HelpRequested, "", {}, NoCheck},
      {"single dash version", {"-version"}, ParseResult::VersionRequested, "", {}, NoCheck},
      {"lone dash", {"-"}, ParseResult::ParseError, "Unknown flag: \n", {}, NoCheck},
      {"two dashes", {"--"}, ParseResult::ParseError, "Unknown flag: \n", {}, NoCheck},
      {"empty name with value", {"--=x"}, ParseResult::ParseError, "Unknown flag: \n", {}, NoCheck},
      {"three dashes", {"---help"}, ParseResult::ParseError, "Unknown flag: -help\n", {}, NoCheck},

      // Verbosity.
      {"three v",
       {"-vvv"},
       ParseResult::Success,
       "",
       {},
       [](const Optera::Optera& p) {
         // The grammar above defines neither of these flags; the parser brings them itself. The
         // level counts the letters, 3 for -vvv, and in the next row -v=5 gives 1 because the
         // inline value does not set the level.
         EXPECT_TRUE(p.getFlagValue<bool>("verbose"));
         EXPECT_EQ(p.getFlagValue<int>("vlevel"), 3);
       }},
      {"v with inline value",
       {"-v=5"},
       ParseResult::Success,
       "",
       {},
       [](const Optera::Optera& p) { EXPECT_EQ(p.getFlagValue<int>("vlevel"), 1); }},
      {"verbose word",
       {"--verbose"},
       ParseResult::Success,
       "",
       {},
       [](const Optera::Optera& p) {
         EXPECT_TRUE(p.getFlagValue<bool>("verbose"));
         // The long word counts as a single v.
         EXPECT_EQ(p.getFlagValue<int>("vlevel"), 1);
       }},

      // Bool flags.
      {"bool never takes the next word",
       {"one", "--force", "false"},
       ParseResult::Success,
       "",
       {{"one", {"false"}}},
       [](const Optera::Optera& p) { EXPECT_TRUE(p.getFlagValue<bool>("force")); }},
      {"bool inline false",
       {"-q", "--quiet=false"},
       ParseResult::Success,
       "",
       {},
       [](const Optera::Optera& p) { EXPECT_FALSE(p.getFlagValue<bool>("q")); }},
      {"bool inline empty",
       {"--quiet="},
       ParseResult::Success,
       "",
       {},
       [](const Optera::Optera& p) { EXPECT_TRUE(p.getFlagValue<bool>("quiet")); }},
      {"bool bad value",
       {"--quiet=yes"},
       ParseResult::ParseError,
       "Flag 'quiet' expects a value of 'true' or 'false'\n",
       {},
       NoCheck},
      {"bool false word is an unknown action",
       {"--quiet", "false"},
       ParseResult::ParseError,
       "Unknown action: false\n",
       {},
       NoCheck},

      // Text flags.
      {"text takes a dashed word",
       {"--name", "--quiet"},
       ParseResult::Success,
       "",
       {},
       [](const Optera::Optera& p) {
         // A text flag takes the next word even when it looks like a flag, so --quiet becomes the
         // value and the bool stays at its default.
         EXPECT_EQ(p.getFlagValue<std::string>("name"), "--quiet");
         EXPECT_FALSE(p.getFlagValue<bool>("quiet"));
       }},
      {"text takes an action word",
       {"--name", "one"},
       ParseResult::Success,
       "",
       {},
       [](const Optera::Optera& p) {
         EXPECT_EQ(p.getFlagValue<std::string>("name"), "one");
         // The word "one" was used up as the value, so it must not open an occurrence as well.
         EXPECT_EQ(p.getActionCount(), 0U);
       }},
      {"text inline keeps later equals",
       {"--name=a=b"},
       ParseResult::Success,
       "",
       {},
       [](const Optera::Optera& p) { EXPECT_EQ(p.getFlagValue<std::string>("name"), "a=b"); }},
      {"text inline empty",
       {"--name="},
       ParseResult::ParseError,
       "Missing value for flag: name\n",
       {},
       NoCheck},
      {"text at the end",
       {"--name"},
       ParseResult::ParseError,
       "Missing value for flag: name\n",
       {},
       NoCheck},
      {"unknown flag stops at once",
       {"--bogus", "--name", "n"},
       ParseResult::ParseError,
       "Unknown flag: bogus\n",
       {},
       [](const Optera::Optera& p) { EXPECT_EQ(p.getFlagValue<std::string>("name"), ""); }},

      // List flags.
      {"list takes plain words up to an action",
       {"--tags", "a", "b", "c", "one", "x"},
       ParseResult::Success,
       "",
       {{"one", {"x"}}},
       [](const Optera::Optera& p) {
         // The list collects a, b and c and ends at "one" because that word names an action.
         // Reading the global flag through occurrence 0 gives the same list.
         EXPECT_EQ(p.getActionFlagValue<Strings>(0, "tags"), (Strings{"a", "b", "c"}));
       }},
      {"list stops at a flag and a delimiter",
       {"--tags", "a", "-q", "--tags", "b", "+"},
       ParseResult::Success,
       "",
       {},
       [](const Optera::Optera& p) {
         // A repeated list flag starts over instead of appending: a is gone and only b is left.
         // The first list ended at -q and the second at "+", and neither word became an element.
         EXPECT_EQ(p.getFlagValue<Strings>("tags"), (Strings{"b"}));
         EXPECT_TRUE(p.getFlagValue<bool>("quiet"));
       }},
      {"list ignores its inline value",
       {"--tags=z", "a"},
       ParseResult::Success,
       "",
       {},
       [](const Optera::Optera& p) { EXPECT_EQ(p.getFlagValue<Strings>("tags"), Strings{"a"}); }},
      {"list without values",
       {"--tags", "one", "x"},
       ParseResult::ParseError,
       "Missing values for flag: tags\n",
       {},
       NoCheck},

      // Integer flags.
      {"integer negative",
       {"--count", "-7"},
       ParseResult::Success,
       "",
       {},
       [](const Optera::Optera& p) { EXPECT_EQ(p.getFlagValue<int>("count"), -7); }},
      {"integer smallest",
       {"-c=-2147483648"},
       ParseResult::Success,
       "",
       {},
       [](const Optera::Optera& p) {
         // Reading the digits as a positive int and negating afterwards would fail here, since
         // 2147483648 is one above the largest int. The row further down with that positive number
         // must be refused rather than wrapped.
         EXPECT_EQ(p.getFlagValue<int>("c"), std::numeric_limits<int>::min());
       }},
      {"integer lone dash",
       {"--count", "-"},
       ParseResult::BadFlagValue,
       "Flag 'count' expects a value of type integer\n",
       {},
       NoCheck},
      {"integer trailing letter",
       {"--count", "12a"},
       ParseResult::BadFlagValue,
       "Flag 'count' expects a value of type integer\n",
       {},
       NoCheck},
      {"integer plus sign",
       {"--count=+5"},
       ParseResult::BadFlagValue,
       "Flag 'count' expects a value of type integer\n",
       {},
       NoCheck},
      {"integer beyond 64 bits",
       {"--count", "9223372036854775808"},
       ParseResult::BadFlagValue,
       "Flag 'count' expects a value of type integer\n",
       {},
       NoCheck},
      {"integer beyond 32 bits is not narrowed",
       {"--count", "2147483648"},
       ParseResult::BadFlagValue,
       "Flag 'count' expects a value of type integer\n",
       {},
       [](const Optera::Optera& p) { EXPECT_EQ(p.getFlagValue<int>("count"), 0); }},
      {"integer at the end",
       {"--count"},
       ParseResult::ParseError,
       "Missing value for flag: count\n",
       {},
       NoCheck},

      // Double flags.
      {"double negative",
       {"--ratio", "-2.5"},
       ParseResult::Success,
       "",
       {},
       [](const Optera::Optera& p) { EXPECT_EQ(p.getFlagValue<double>("ratio"), -2.5); }},
      {"double exponent",
       {"--ratio=1e3"},
       ParseResult::Success,
       "",
       {},
       [](const Optera::Optera& p) { EXPECT_EQ(p.getFlagValue<double>("ratio"), 1000.0); }},
      {"double two dashes",
       {"--ratio", "--5"},
       ParseResult::BadFlagValue,
       "Flag 'ratio' expects a value of type double\n",
       {},
       NoCheck},
      {"double overflow",
       {"--ratio", "1e999"},
       ParseResult::BadFlagValue,
       "Flag 'ratio' expects a value of type double\n",
       {},
       NoCheck},
      {"double trailing letter",
       {"--ratio", "2.5x"},
       ParseResult::BadFlagValue,
       "Flag 'ratio' expects a value of type double\n",
       {},
       NoCheck},
      {"double infinity",
       {"--ratio", "inf"},
       ParseResult::BadFlagValue,
       "Flag 'ratio' expects a value of type double\n",
       {},
       NoCheck},

      // Fixed arity.
      {"fixed arity with a flag between arguments",
       {"two", "a", "--quiet", "b"},
       ParseResult::Success,
       "",
       {{"two", {"a", "b"}}},
       [](const Optera::Optera& p) { EXPECT_TRUE(p.getFlagValue<bool>("quiet")); }},
      {"fixed arity extra word",
       {"one", "a", "b"},
       ParseResult::ParseError,
       "Unknown action: b\n",
       {},
       NoCheck},
      {"fixed arity short at the end",
       {"two", "a"},
       ParseResult::ParseError,
       "Expected 2 parameters for action two. Only read 1.\n",
       {},
       NoCheck},
      {"fixed arity meets an action",
       {"one", "many"},
       ParseResult::ParseError,
       "Expected parameter for action: one. Found action: many\n",
       {},
       NoCheck},
      {"fixed arity meets a delimiter",
       {"one", "_then"},
       ParseResult::ParseError,
       "Expected parameter for action: one. Found delimiter: _then\n",
       {},
       NoCheck},
      {"unknown action",
       {"frobnicate"},
       ParseResult::ParseError,
       "Unknown action: frobnicate\n",
       {},
       NoCheck},

      // Varargs.
      {"varargs then delimiter then action",
       {"many", "x", "+", "one", "y"},
       ParseResult::Success,
       "",
       {{"many", {"x"}}, {"one", {"y"}}},
       [](const Optera::Optera& p) {
         // "many" takes x, "+" closes it without being recorded, and "one" takes y. Occurrences
         // are numbered from 0 in the order they are written.
         ASSERT_EQ(p.getActionCount(), 2U);
         EXPECT_EQ(p.getActionName(0), "many");
         EXPECT_EQ(p.getActionName(1), "one");
       }},
      {"varargs takes a delimiter first",
       {"many", "+"},
       ParseResult::Success,
       "",
       {{"many", {"+"}}},
       NoCheck},
      {"varargs takes an action word first",
       {"many", "one", "one", "z"},
       ParseResult::Success,
       "",
       {{"many", {"one"}}, {"one", {"z"}}},
       NoCheck},
      {"varargs with flags among the arguments",
       {"many", "--label", "L", "a", "b", ";", "many", "c"},
       ParseResult::Success,
       "",
       {{"many", {"a", "b"}}, {"many", {"c"}}},
       [](const Optera::Optera& p) {
         // Flag values belong to one occurrence. The ";" closes the first "many" with label L, and
         // the second starts again from the empty default. --label takes only L, so a and b remain
         // arguments.
         EXPECT_EQ(p.getActionFlagValue<std::string>(0, "label"), "L");
         EXPECT_EQ(p.getActionFlagValue<std::string>(1, "label"), "");
       }},
      {"varargs minimum missing",
       {"some"},
       ParseResult::ParseError,
       "Expected at least 1 parameters for action some. Only read 0.\n",
       {},
       NoCheck},
      {"varargs minimum met by a flag-separated word",
       {"some", "--quiet", "a"},
       ParseResult::Success,
       "",
       {{"some", {"a"}}},
       NoCheck},

      // Which occurrence a flag belongs to.
      {"action flag before its action",
       {"--force", "one", "x"},
       ParseResult::ParseError,
       "Unknown flag: force\n",
       {},
       NoCheck},
      {"action flag applies to the preceding occurrence",
       {"one", "x", "--force", "one", "y"},
       ParseResult::Success,
       "",
       {{"one", {"x"}}, {"one", {"y"}}},
       [](const Optera::Optera& p) {
         // --force stands after x and before the second "one", so it belongs to occurrence 0.
         // Occurrence 1 keeps its defaults, read here once through the alias f.
         EXPECT_TRUE(p.getActionFlagValue<bool>(0, "force"));
         EXPECT_FALSE(p.getActionFlagValue<bool>(1, "f"));
         EXPECT_EQ(p.getActionFlagValue<std::string>(1, "mode"), "slow");
       }},
      {"action flag after an action that lacks it",
       {"one", "x", "many", "--mode", "fast"},
       ParseResult::ParseError,
       "Unknown flag: mode\n",
       {},
       NoCheck},
      {"action flag shadows the global one",
       {"many", "--quiet", "+", "one", "x"},
       ParseResult::Success,
       "",
       {{"many", {}}, {"one", {"x"}}},
       [](const Optera::Optera& p) {
         // The "+" follows a flag here, so it ends "many" with no arguments; directly after the
         // action word, as in the row "varargs takes a delimiter first", it would be taken as an
         // argument.
         EXPECT_TRUE(p.getActionFlagValue<bool>(0, "quiet"));
         // Occurrence 1 is "one", which has no quiet flag of its own, so the lookup falls back to
         // the global one. That is still false, because --quiet went to the flag of "many".
         EXPECT_FALSE(p.getActionFlagValue<bool>(1, "quiet"));
         EXPECT_FALSE(p.getActionFlagValue<bool>(1, "q"));
       }},
      {"global flag after an action",
       {"one", "x", "--count=3"},
       ParseResult::Success,
       "",
       {{"one", {"x"}}},
       [](const Optera::Optera& p) { EXPECT_EQ(p.getActionFlagValue<int>(0, "count"), 3); }},
  };
  return cases;
}

// Adds nothing to the fixture; it ties the test body to the row type.
class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ResultMessagesAndContexts) {
  const ParseCase& c = GetParam();
  Optera::Optera parser;
  Occurrences seen;
  defineGrammar(parser, seen);
  // Owns the strings that argv points into, so it has to live through the parse. The program name
  // is counted too: the row "two a --quiet b" gives an argc of 5.
  const Argv args(c.words);

  ParseResult result{};
  std::string output;
  {
    // The inner scope limits the redirection of std::cout to the parse. The destructor restores
    // the old buffer, also when parse throws.
    StdoutCapture capture;
    result = parser.parse(args.argc(), args.argv());
    // Copied out here because the captured text is destroyed together with the capture.
    output = capture.text();
  }
  // EXPECT instead of ASSERT, so one run reports every part of the row that differs.
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(output, c.output);
  EXPECT_EQ(seen, c.occurrences);
  c.check(parser);
}

// Each row becomes a test of its own, "bool inline false" as bool_inline_false. gtest demands
// unique names, so titles must still differ once spaces and punctuation have turned into
// underscores.
INSTANTIATE_TEST_SUITE_P(Optera, ParseTable, testing::ValuesIn(ParseCases()),
                         optera_test::TitleName<ParseCase>);

// The order vector shows the timing: "go" stands first on the line, yet the callback of --format
// writes first, because the arguments callback waits until the words have been read.
TEST(OpteraParse, FlagCallbackRunsWhenItsWordIsParsed) {
  Optera::Optera parser;
  std::vector<std::string> order;
  parser.setDelimiters({"+"});
  parser.defineGlobalFlag<std::string>("format", "Format", "", [&order](std::string& value) {
    order.push_back("flag " + value);
    if (value == "bad") throw std::runtime_error("not a format");
  });
  parser.defineAction(
      "go", 0, true, "", "", {}, [&order](const Strings&) { order.push_back("arguments"); }, true);

  const Argv good({"go", "--format", "json"});
  EXPECT_EQ(parser.parse(good.argc(), good.argv()), ParseResult::Success);
  EXPECT_EQ(order, (Strings{"flag json", "arguments"}));

  // The default "text" makes it visible whether the refused value was stored.
  Optera::Optera rejecting;
  rejecting.defineGlobalFlag<std::string>("format", "Format", "text", [](std::string& value) {
    if (value == "bad") throw std::runtime_error("not a format");
  });
  const Argv bad({"--format", "bad"});
  try {
    (void)rejecting.parse(bad.argc(), bad.argv());
    // Reached only when parse returns normally. FAIL leaves the test at once, so the default is
    // not checked after that.
    FAIL() << "expected flag_validation_error";
  } catch (const Optera::flag_validation_error& e) {
    // The parser puts the flag's name in front and keeps the text of the callback's own exception
    // at the end.
    EXPECT_STREQ(e.what(), "failed to validate 'format' flag: not a format");
  }
  // A refused value must not remain in the flag once the exception has left parse.
  EXPECT_EQ(rejecting.getFlagValue<std::string>("format"), "text");
}

// Whatever the callback throws in these rows leaves parse as action_validation_error. That type
// itself passes through untouched; the others get a prefix naming the action, even the parser's
// own flag_validation_error.
TEST(OpteraParse, ArgumentsCallbackFailures) {
  struct Case {
    std::string title;
    std::function<void(const Strings&)> callback;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"other standard error is wrapped",
       [](const Strings&) { throw std::invalid_argument("needs a name"); },
       "failed to validate run argument - needs a name"},
      {"own error passes unchanged",
       [](const Strings&) { throw Optera::action_validation_error("Validation Error: none"); },
       "Validation Error: none"},
      {"other parser error is wrapped",
       [](const Strings&) { throw Optera::flag_validation_error("flagged"); },
       "failed to validate run argument - flagged"},
  };
  for (const auto& c : cases) {
    // The rows share the same check lines, so the title tells which of them failed.
    SCOPED_TRACE(c.title);
    Optera::Optera parser;
    // Set by the run callback, the sixth argument of defineAction. The callback that throws is the
    // seventh.
    bool ran = false;
    parser.defineAction(
        "run", 0, true, "", "",
        [&ran](const Strings&) {
          ran = true;
          return 0;
        },
        c.callback, true);
    const Argv args({"run"});
    try {
      (void)parser.parse(args.argc(), args.argv());
      // Not fatal, unlike FAIL, so the dispatch check below and the remaining rows still run.
      ADD_FAILURE() << "expected action_validation_error";
    } catch (const Optera::action_validation_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The parse did not succeed, so nothing may run.
    EXPECT_EQ(parser.dispatch(), 1);
    // The run callback returns 0, so the status of 1 already points to a refusal; this confirms
    // that the callback was not entered.
    EXPECT_FALSE(ran);
  }
}

// Callbacks follow the order of the command line, not of definition: a is defined before b, yet
// b:1 comes first. The flag callback precedes them all although --late is the last word.
TEST(OpteraParse, ArgumentsCallbacksRunInContextOrderAfterTheLastWord) {
  Optera::Optera parser;
  std::vector<std::string> order;
  parser.setDelimiters({"+"});
  parser.defineGlobalFlag<bool>("late", "Late", false,
                                [&order](bool&) { order.push_back("late flag"); });
  // The callback copies name, since the loop variable is gone by the time parse calls it.
  for (const std::string name : {"a", "b"}) {
    parser.defineAction(
        name, 0, true, "", "", {},
        [&order, name](const Strings& arguments) { order.push_back(name + ":" + arguments.at(0)); },
        true);
  }
  // Three occurrences, with b used twice. Each "+" ends a varargs list that would otherwise go on
  // collecting words.
  const Argv args({"b", "1", "+", "a", "2", "+", "b", "3", "--late"});
  EXPECT_EQ(parser.parse(args.argc(), args.argv()), ParseResult::Success);
  EXPECT_EQ(order, (Strings{"late flag", "b:1", "a:2", "b:3"}));
}

}  // namespace
