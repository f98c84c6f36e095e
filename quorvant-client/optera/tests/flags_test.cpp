/*
 * Checks how flags are defined, looked up, set, validated and listed in the help. Most tests build
 * a fresh parser, define flags by a string of blank-separated names, then set a value by one name
 * and read it back, by the same name or by another. Lookups depend on context: before any action
 * is parsed only global flags are visible, and after a parse the last action's flags come first.
 * Expected failures are exceptions for unknown names, wrong types and rejected values, and a
 * stopped process for broken preconditions.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "optera/optera.hpp"
#include "test_support.hpp"

namespace {

using Optera::FlagType;
using Optera::ParseResult;
using optera_test::Argv;
using optera_test::StdoutCapture;
using Strings = std::vector<std::string>;

// Used on parsers that have not parsed anything, where writeHelp gives the general text. The text
// is read before the capture goes out of scope.
std::string GeneralHelp(const Optera::Optera& parser) {
  StdoutCapture capture;
  parser.writeHelp();
  return capture.text();
}

// Casting to int pins the numbers themselves, so reordering the enumerators, or inserting one
// before the last, fails here.
TEST(OpteraFlags, ContractValuesOfTheEnumerations) {
  EXPECT_EQ(static_cast<int>(FlagType::BoolFlag), 0);
  EXPECT_EQ(static_cast<int>(FlagType::IntegerFlag), 1);
  EXPECT_EQ(static_cast<int>(FlagType::DoubleFlag), 2);
  EXPECT_EQ(static_cast<int>(FlagType::TextFlag), 3);
  EXPECT_EQ(static_cast<int>(FlagType::TextListFlag), 4);
  EXPECT_EQ(static_cast<int>(ParseResult::Success), 0);
  EXPECT_EQ(static_cast<int>(ParseResult::HelpRequested), 1);
  EXPECT_EQ(static_cast<int>(ParseResult::VersionRequested), 2);
  EXPECT_EQ(static_cast<int>(ParseResult::ParseError), 3);
  EXPECT_EQ(static_cast<int>(ParseResult::BadFlagValue), 4);
}

// The flags are built on their own, without a parser, so the type has to be found from the pointer
// alone.
TEST(OpteraFlags, TypeOfEachFlag) {
  const Optera::Flag<bool> b("b", "", false, {});
  const Optera::Flag<int> i("i", "", 0, {});
  const Optera::Flag<double> d("d", "", 0.0, {});
  const Optera::Flag<std::string> t("t", "", "", {});
  const Optera::Flag<Strings> l("l", "", {}, {});
  EXPECT_EQ(Optera::getTypeOfFlag(&b), FlagType::BoolFlag);
  EXPECT_EQ(Optera::getTypeOfFlag(&i), FlagType::IntegerFlag);
  EXPECT_EQ(Optera::getTypeOfFlag(&d), FlagType::DoubleFlag);
  EXPECT_EQ(Optera::getTypeOfFlag(&t), FlagType::TextFlag);
  EXPECT_EQ(Optera::getTypeOfFlag(&l), FlagType::TextListFlag);
}

// No setter has been called, so there is no version flag yet, and the empty application name
// leaves the blank after the opening quote in the last help line. One-letter names get three
// blanks and one dash, longer names two blanks and two dashes, so that the names line up.
TEST(OpteraFlags, BuiltInFlagsAfterConstruction) {
  Optera::Optera parser;
  EXPECT_FALSE(parser.getFlagValue<bool>("h"));
  EXPECT_FALSE(parser.getFlagValue<bool>("help"));
  EXPECT_EQ(parser.getFlagValue<int>("vlevel"), 0);
  EXPECT_FALSE(parser.getFlagValue<bool>("verbose"));
  EXPECT_THROW((void)parser.getFlagValue<bool>("version"), Optera::undefined_flag_error);

  // Only "h help" and "verbose" are listed; vlevel never is. Column width 30.
  EXPECT_EQ(GeneralHelp(parser),
            "\n\nGlobal options:"
            "\n   -h                         "
            "\n  --help                      Show this message"
            "\n  --verbose                   Set verbose output"
            "\n\nActions:\n"
            "\nFor action specific help run \" <action> --help\"\n\n");
}

TEST(OpteraFlags, VersionFlagIsListedThirdAndOnceWithItsAlias) {
  Optera::Optera parser;
  parser.setVersion("v1\n", "V");
  // Set through the alias and read through the long name: both must reach one flag, which the help
  // then lists as a single block with the description after its last name.
  parser.setFlag<bool>("V", true);
  EXPECT_TRUE(parser.getFlagValue<bool>("version"));
  EXPECT_EQ(GeneralHelp(parser),
            "\n\nGlobal options:"
            "\n   -h                         "
            "\n  --help                      Show this message"
            "\n  --verbose                   Set verbose output"
            "\n  --version                   "
            "\n   -V                         Display version information and quit"
            "\n\nActions:\n"
            "\nFor action specific help run \" <action> --help\"\n\n");

  StdoutCapture capture;
  parser.writeVersion();
  EXPECT_EQ(capture.text(), "v1\n");
}

TEST(OpteraFlags, VersionAliasIsRecognisedWhileParsing) {
  // The last word shows that a value attached to the alias does not matter: -V=x still asks for
  // the version.
  for (const std::string word : {"-V", "--version", "-V=x"}) {
    Optera::Optera fresh;
    fresh.setVersion("v1\n", "V");
    const Argv args({word});
    EXPECT_EQ(fresh.parse(args.argc(), args.argv()), ParseResult::VersionRequested) << word;
  }
  // A lone dash names no flag, with an alias or without one.
  for (const std::string alias : {"V", ""}) {
    // The empty alias must not become a name. If it did, a lone dash, whose name part is empty,
    // would match it and request the version instead of failing.
    Optera::Optera fresh;
    fresh.setVersion("v1\n", alias);
    const Argv dash({"-"});
    StdoutCapture capture;
    EXPECT_EQ(fresh.parse(dash.argc(), dash.argv()), ParseResult::ParseError) << alias;
    EXPECT_EQ(capture.text(), "Unknown flag: \n");
  }
}

// Setting verbose to false still moves vlevel from 4 to 1: the level follows from the flag being
// set, not from its value.
TEST(OpteraFlags, VerboseAlwaysSetsLevelOne) {
  Optera::Optera parser;
  parser.setFlag<int>("vlevel", 4);
  parser.setFlag<bool>("verbose", false);
  EXPECT_FALSE(parser.getFlagValue<bool>("verbose"));
  EXPECT_EQ(parser.getFlagValue<int>("vlevel"), 1);
}

TEST(OpteraFlags, AliasesShareOneValue) {
  Optera::Optera parser;
  parser.defineGlobalFlag<std::string>("nodes n", "Nodes", "");
  parser.setFlag<std::string>("n", "a,b");
  EXPECT_EQ(parser.getFlagValue<std::string>("nodes"), "a,b");
  parser.setFlag<std::string>("nodes", "c");
  EXPECT_EQ(parser.getFlagValue<std::string>("n"), "c");
}

// Only the name n passes to the new flag, together with its new type. The first flag keeps its
// value and stays reachable as name.
TEST(OpteraFlags, LaterDefinitionReplacesAnAlias) {
  Optera::Optera parser;
  parser.defineGlobalFlag<std::string>("name n", "Name", "first");
  parser.defineGlobalFlag<int>("n", "Number", 7);
  EXPECT_EQ(parser.getFlagValue<std::string>("name"), "first");
  EXPECT_EQ(parser.getFlagValue<int>("n"), 7);
}

// noop belongs to run, and no run has been parsed, so the lookup has only global flags to search
// and must fail.
TEST(OpteraFlags, UndefinedFlags) {
  Optera::Optera parser;
  parser.defineAction("run", 0, false, "", "", {});
  parser.defineActionFlag<bool>("run", "noop", "Noop", false);
  try {
    (void)parser.getFlagValue<bool>("noop");
    FAIL() << "expected undefined_flag_error";
  } catch (const Optera::undefined_flag_error& e) {
    EXPECT_STREQ(e.what(), "undefined flag: noop");
  }
  try {
    // Caught as optera_error this time, so code that handles only that type also sees an undefined
    // flag.
    parser.setFlag<std::string>("missing", "x");
    FAIL() << "expected undefined_flag_error";
  } catch (const Optera::optera_error& e) {
    EXPECT_STREQ(e.what(), "undefined flag: missing");
  }
}

// A mismatch between the requested type and the flag's type must throw; the value is not
// converted.
TEST(OpteraFlags, ReadingWithAnotherTypeIsAProgrammingError) {
  Optera::Optera parser;
  EXPECT_THROW((void)parser.getFlagValue<std::string>("verbose"), std::logic_error);
  EXPECT_THROW(parser.setFlag<int>("help", 1), std::logic_error);
}

TEST(OpteraFlags, CallbackOutcomes) {
  struct Case {
    std::string title;
    Optera::FlagCallback<std::string> callback;
    std::string stored;
    std::string error;  // empty: accepted
  };
  // Each callback gets " json  " by reference and may change it. In the first case the last
  // non-blank is at index 4, so erasing from 5 leaves " json" with its leading blank. When a
  // callback throws, the default "human" must stay in place, and the caller sees
  // flag_validation_error whichever type was thrown.
  const std::vector<Case> cases = {
      {"changed value is stored",
       [](std::string& value) { value.erase(value.find_last_not_of(' ') + 1); }, " json", ""},
      {"standard error is wrapped", [](std::string&) { throw std::runtime_error("bad"); }, "human",
       "failed to validate 'format' flag: bad"},
      {"own error passes unchanged",
       [](std::string&) { throw Optera::flag_validation_error("Validation Error: no"); }, "human",
       "Validation Error: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Optera::Optera parser;
    // Stands outside the try block, so the throwing callbacks must not run for the default value.
    parser.defineGlobalFlag<std::string>("format", "Format", "human", c.callback);
    std::string error;
    try {
      parser.setFlag<std::string>("format", " json  ");
    } catch (const Optera::flag_validation_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(parser.getFlagValue<std::string>("format"), c.stored);
  }
}

TEST(OpteraFlags, OnlyTheExactNameVlevelIsHidden) {
  Optera::Optera parser;
  // At width 12, "  --verbose" takes 11 characters, which leaves no room for a two-blank gap, so
  // its description moves to the next line. "   -x <int>" also takes 11, but the type suffix does
  // not count for that choice, and Level follows after one blank.
  parser.setHelpColumnWidth(12);
  parser.defineGlobalFlag<int>("vlevel", "Level", 0);
  parser.defineGlobalFlag<int>("vlevel x", "Level", 0);
  EXPECT_EQ(GeneralHelp(parser),
            "\n\nGlobal options:"
            "\n   -h       "
            "\n  --help    Show this message"
            "\n  --verbose "
            "\n            Set verbose output"
            "\n  --vlevel <int>"
            "\n   -x <int> Level"
            "\n\nActions:\n"
            "\nFor action specific help run \" <action> --help\"\n\n");
}

TEST(OpteraFlags, ActionFlagsAreSeparateFromGlobalOnes) {
  Optera::Optera parser;
  parser.defineGlobalFlag<std::string>("format", "Format", "global");
  parser.defineAction("run", 0, true, "", "", {}, {}, true);
  parser.defineActionFlag<std::string>("run", "format", "Format", "action");
  parser.defineAction("show", 0, true, "", "", {}, {}, true);

  // run has its own format flag and takes json. show has none, so its --format sets the global
  // flag, and asking for occurrence 1 falls back to that global value. Occurrences are counted
  // from 0.
  const Argv args({"run", "--format", "json", "+", "show", "--format", "text"});
  ASSERT_EQ(parser.parse(args.argc(), args.argv()), ParseResult::Success);
  EXPECT_EQ(parser.getActionFlagValue<std::string>(0, "format"), "json");
  EXPECT_EQ(parser.getActionFlagValue<std::string>(1, "format"), "text");
  // The current context after parsing is the last occurrence's.
  EXPECT_EQ(parser.getFlagValue<std::string>("format"), "text");
}

TEST(OpteraFlags, RedefinedActionDropsItsFlagsButKeepsTheirHelp) {
  Optera::Optera parser;
  parser.defineAction("run", 0, false, "", "Run help", {}, {}, true);
  parser.defineActionFlag<bool>("run", "noop", "Noop", false);
  // Defining run again starts it without flags, so --noop is unknown to the parse below although
  // it was defined before.
  parser.defineAction("run", 0, false, "", "Run help", {}, {}, true);

  const Argv noop({"run", "--noop"});
  StdoutCapture capture;
  EXPECT_EQ(parser.parse(noop.argc(), noop.argv()), ParseResult::ParseError);
  EXPECT_EQ(capture.text(), "Unknown flag: noop\n");
}

// EXPECT_DEATH runs each statement in a child process and matches its error output against a
// regular expression, which is why the parentheses in the messages are escaped.
TEST(OpteraFlagsDeathTest, ProgrammingErrorsStopTheProcess) {
  EXPECT_DEATH(
      {
        Optera::Optera parser;
        parser.defineActionFlag<bool>("missing", "noop", "Noop", false);
      },
      "Optera check failed: action != actions_.end\\(\\)");
  EXPECT_DEATH((void)Optera::getTypeOfFlag(nullptr), "Optera check failed: flag != nullptr");

  // A flag class outside the five supported value types, to reach the check for a type that the
  // help writer cannot handle.
  struct Foreign : Optera::FlagBase {
    Foreign() : FlagBase("odd", "Odd") {}
  };
  EXPECT_DEATH(
      {
        const Foreign foreign;
        const Optera::Optera parser;
        parser.writeFlagHelp(&foreign);
      },
      "Optera check failed");
  // Nothing has been parsed, so the action count is 0 and even index 0 is out of range.
  EXPECT_DEATH(
      {
        const Optera::Optera parser;
        (void)parser.getActionName(0);
      },
      "Optera check failed: occurrence < getActionCount\\(\\)");
}

}  // namespace
