/*
 * Checks how dispatch runs the actions that a parse has collected. A table of cases drives one
 * parameterized test: each case defines its actions, parses its words, then compares dispatch's
 * return value, its printed text and the runs its callbacks recorded. The order matters:
 * delimiters, flags and actions are set up first, parse must succeed next, and only then may
 * dispatch start callbacks. Separate tests cover a dispatch without a successful parse, a command
 * line without an action, a throwing callback and an action flag that shares its name with a
 * global one.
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
using Strings = std::vector<std::string>;

struct ActionSetup {
  std::string name;
  bool chainable;
  bool has_callback;
  // Returned by the callback. In a chain only 0 lets the next action start. Unused when
  // has_callback is false, where dispatch is expected to return 1.
  int result;
};

struct ActionRun {
  std::string action;
  Strings arguments;
  std::string mode;  // the occurrence's "mode" flag as read by its callback

  // EXPECT_EQ compares whole vectors of runs, which needs equality over all three fields.
  bool operator==(const ActionRun&) const = default;
};

struct DispatchCase {
  std::string title;
  std::vector<ActionSetup> actions;
  Strings words;
  // Callbacks expected to run, in order. An action that is parsed but not started must leave no
  // entry.
  std::vector<ActionRun> runs;
  int result;
  std::string output;
  // Test listings show the case by its title.
  friend void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.title; }
};

const std::vector<DispatchCase>& DispatchCases() {
  // Nonzero means failure in these rows. In the third, a returns 0 and b returns 5, so the second
  // a is refused and 5 is the result. In the last, a returns 4: b is refused because of that
  // failure, and as b is not chainable the remaining a is skipped with a second message, while the
  // result stays 4. A non-chainable action with nothing after it prints nothing.
  static const std::vector<DispatchCase> cases = {
      {"no action",
       {{"a", true, true, 0}},
       {"--quiet"},
       {},
       0,
       "No action specified. See \"tool --help\" for available actions.\n"},
      {"single action result is returned",
       {{"a", false, true, 7}},
       {"a", "x", "y"},
       {{"a", {"x", "y"}, "default"}},
       7,
       ""},
      {"chain runs in order with own flags",
       {{"a", true, true, 0}, {"b", true, true, 5}},
       {"a", "1", "--mode", "m1", "+", "b", "2", ";", "a", "3"},
       {{"a", {"1"}, "m1"}, {"b", {"2"}, "default"}},
       5,
       "Not starting action 'a'. Previous action failed to complete successfully.\n"},
      {"failed chainable action stops the rest",
       {{"a", true, true, 2}, {"b", true, true, 0}},
       {"a", "x", "+", "b"},
       {{"a", {"x"}, "default"}},
       2,
       "Not starting action 'b'. Previous action failed to complete successfully.\n"},
      {"not chainable skips the rest",
       {{"a", false, true, 0}, {"b", true, true, 0}},
       {"a", "x", "_then", "b", "+", "b"},
       {{"a", {"x"}, "default"}},
       0,
       "Skipping the following actions; 'a' is not chainable.\n"},
      {"not chainable and last",
       {{"a", true, true, 0}, {"b", false, true, 3}},
       {"a", "x", "+", "b", "--mode", "late"},
       {{"a", {"x"}, "default"}, {"b", {}, "late"}},
       3,
       ""},
      {"missing callback fails the chain",
       {{"a", true, false, 0}, {"b", true, true, 0}},
       {"a", "x", "+", "b"},
       {},
       1,
       "No calback has been defined for action 'a'.\n"
       "Not starting action 'b'. Previous action failed to complete successfully.\n"},
      {"not chainable after a failure still skips",
       {{"a", true, true, 4}, {"b", false, true, 0}},
       {"a", "x", "+", "b", "y", "+", "a", "z"},
       {{"a", {"x"}, "default"}},
       4,
       "Not starting action 'b'. Previous action failed to complete successfully.\n"
       "Skipping the following actions; 'b' is not chainable.\n"},
  };
  return cases;
}

class DispatchTable : public testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTable, RunsCallbacksByTheChainingRules) {
  const DispatchCase& c = GetParam();
  Optera::Optera parser;
  parser.setAppName("tool");
  parser.setDelimiters({"+", ";", "_then"});
  parser.defineGlobalFlag<bool>("quiet", "Quiet", false);
  std::vector<ActionRun> runs;
  for (const auto& setup : c.actions) {
    // Stays empty when has_callback is false, which is how a case reaches the missing-callback
    // message.
    Optera::ActionCallback callback;
    if (setup.has_callback) {
      // parser and runs are captured by reference and must outlive dispatch; setup is copied.
      // Reading mode during the run shows whose flags the parser exposes at that moment: for "a 1
      // --mode m1 + b 2", a reads m1 and b reads its default.
      callback = [&parser, &runs, setup](const Strings& arguments) {
        runs.push_back({setup.name, arguments, parser.getFlagValue<std::string>("mode")});
        return setup.result;
      };
    }
    parser.defineAction(setup.name, 0, setup.chainable, "", "", callback, {}, true);
    parser.defineActionFlag<std::string>(setup.name, "mode", "Mode", "default");
  }
  const Argv args(c.words);
  {
    // Ends with the inner block, so the capture below holds only what dispatch prints.
    StdoutCapture quiet;
    ASSERT_EQ(parser.parse(args.argc(), args.argv()), ParseResult::Success);
  }

  StdoutCapture capture;
  EXPECT_EQ(parser.dispatch(), c.result);
  EXPECT_EQ(capture.text(), c.output);
  EXPECT_EQ(runs, c.runs);
}

INSTANTIATE_TEST_SUITE_P(Optera, DispatchTable, testing::ValuesIn(DispatchCases()),
                         optera_test::TitleName<DispatchCase>);

TEST(OpteraDispatch, RefusesWithoutASuccessfulParse) {
  Optera::Optera parser;
  bool ran = false;
  parser.defineAction("a", 0, true, "", "", [&ran](const Strings&) {
    ran = true;
    return 0;
  });
  // One capture spans both dispatches. The text is the parse error alone at both checks, so
  // neither refused dispatch may print anything.
  StdoutCapture capture;
  EXPECT_EQ(parser.dispatch(), 1);

  const Argv args({"a", "--bogus"});
  EXPECT_EQ(parser.parse(args.argc(), args.argv()), ParseResult::ParseError);
  EXPECT_EQ(capture.text(), "Unknown flag: bogus\n");
  EXPECT_EQ(parser.dispatch(), 1);
  EXPECT_EQ(capture.text(), "Unknown flag: bogus\n");
  EXPECT_FALSE(ran);
}

TEST(OpteraDispatch, WithoutActionLaterReadsSeeOnlyGlobalFlags) {
  Optera::Optera parser;
  parser.setAppName("tool");
  parser.defineGlobalFlag<std::string>("format", "Format", "");
  const Argv args({"--format", "json"});
  ASSERT_EQ(parser.parse(args.argc(), args.argv()), ParseResult::Success);
  StdoutCapture capture;
  EXPECT_EQ(parser.dispatch(), 0);
  EXPECT_EQ(parser.getFlagValue<std::string>("format"), "json");
  parser.setFlag<std::string>("format", "text");
  EXPECT_EQ(parser.getFlagValue<std::string>("format"), "text");
}

TEST(OpteraDispatch, CallbackExceptionsPassThroughAndStopTheChain) {
  Optera::Optera parser;
  parser.setDelimiters({"+"});
  bool second_ran = false;
  // The explicit int return type is needed because a body that only throws would deduce void.
  parser.defineAction("a", 0, true, "", "",
                      [](const Strings&) -> int { throw std::runtime_error("service down"); });
  parser.defineAction("b", 0, true, "", "", [&second_ran](const Strings&) {
    second_ran = true;
    return 0;
  });
  const Argv args({"a", "+", "b"});
  ASSERT_EQ(parser.parse(args.argc(), args.argv()), ParseResult::Success);
  EXPECT_THROW((void)parser.dispatch(), std::runtime_error);
  EXPECT_FALSE(second_ran);
}

TEST(OpteraDispatch, CallbackReadsItsOccurrenceEvenWithAShadowedGlobal) {
  Optera::Optera parser;
  parser.setDelimiters({"+"});
  parser.defineGlobalFlag<bool>("all", "All", false);
  std::vector<bool> seen;
  const auto read = [&parser, &seen](const Strings&) {
    seen.push_back(parser.getFlagValue<bool>("all"));
    return 0;
  };
  parser.defineAction("show", 0, true, "", "", read);
  parser.defineActionFlag<bool>("show", "all", "All here", false);
  // list has no all flag of its own, so the --all after it sets the global one. Parsing is
  // finished before dispatch starts, so the global is already true when show's callback runs;
  // reading false there proves that show's own flag wins.
  parser.defineAction("list", 0, true, "", "", read);

  const Argv args({"--all=false", "show", "+", "list", "--all"});
  ASSERT_EQ(parser.parse(args.argc(), args.argv()), ParseResult::Success);
  EXPECT_EQ(parser.dispatch(), 0);
  // show's own flag stays false; the global one was set after list.
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

}  // namespace
