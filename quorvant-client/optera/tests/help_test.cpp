/*
 * Compares the help and version texts, blank for blank, with hand-written expectations. Two
 * functions build the complete grammars of the task and plan tools on a shared set of global
 * flags; a parameterized test parses a help request against one of them and compares what
 * writeHelp prints. Which text appears depends on the parse: a help flag after an action gives
 * that action's help, otherwise the general one. The remaining tests take the layout apart from
 * below: text wrapping first, then single flag blocks, action blocks and the action help with
 * parts left out.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "optera/optera.hpp"
#include "test_support.hpp"
#include "testsupport/tool_help.hpp"

namespace {

using Optera::ParseResult;
using optera_test::Argv;
using optera_test::StdoutCapture;
using Strings = std::vector<std::string>;

// The task and plan tools' grammars, built the way their start-up defines them, with
// inert callbacks.
int Inert(const Strings&) { return 0; }

// Must run before the tool's actions are compared with any help text, since it sets the widths and
// the application name used there. tool goes into the name, banner and version text; loaded is the
// plural noun in the environment flag's description.
void DefineCommonGlobals(Optera::Optera& parser, const std::string& tool,
                         const std::string& loaded) {
  parser.setAppName("corvane " + tool);
  parser.setHelpBanner("Usage: corvane " + tool + " <action> [flags]");
  // The text carries its own line end, because writeVersion adds nothing. The empty alias leaves
  // --version as the only name.
  parser.setVersion("corvane " + tool + " version - 2.5.4\n", "");
  parser.setDelimiters({"+", ";", "_then"});
  // Descriptions start at column 36 and lines end at 80, which leaves 44 bytes for each line of
  // description text.
  parser.setHelpColumnWidth(36);
  parser.setHelpLineWidth(80);
  // The description <hidden> is a marker: the flag can be used on the command line, but its help
  // block is empty.
  parser.defineGlobalFlag<std::string>("url", "<hidden>", "");
  parser.defineGlobalFlag<std::string>("service-url",
                                       "The URL of the Quorvant service (config file setting)", "");
  parser.defineGlobalFlag<std::string>(
      "environment e",
      "Sets the environment for a job. This is the environment " + loaded + " will be loaded from",
      "");
  parser.defineGlobalFlag<std::string>("cacert",
                                       "Sets path to a CA certificate (config file setting)", "");
  parser.defineGlobalFlag<std::string>("token-file", "Path to a token file (config file setting)",
                                       "");
  parser.defineGlobalFlag<bool>("no-color", "Disables color output (config file setting)", false);
}

// Used twice below, as the action's description and as the start of its help string, so that both
// places keep the same wording.
const std::string kTaskRunDescription =
    "Runs a Corvane Task on a given target: --nodes, --query, or --node-group. Supply task "
    "parameters on the command-line in a param_name=param_val format or use --params to specify "
    "them as json.";
// The dash before "all" is one character but three bytes in UTF-8, and wrapping counts bytes, so
// it moves line breaks earlier than the visible width suggests.
const std::string kTaskShowDescription =
    "Shows a list of your permitted tasks if no task name is provided. Use `show <task-name>` to "
    "view details and parameters for a specific task. Use `show \u2014all` to view a list of all "
    "installed tasks.";

// Each action gets a short description and a longer help string that repeats it and appends a
// usage line; the help string is what a help flag after the action prints. The callbacks are never
// reached by the parameterized test, which stops at the help request.
void DefineTaskGrammar(Optera::Optera& parser) {
  DefineCommonGlobals(parser, "task", "tasks");
  parser.defineAction(
      "run", 0, false, kTaskRunDescription,
      kTaskRunDescription +
          "\nUsage: corvane task run <--nodes <nodes> | --query <cvql-query> | --node-group "
          "<node group UUID> <task-name> [taskarg=val] [taskarg2=val2] [--params <params-json>] "
          "[--description <description>] [--noop]",
      Inert, {}, true);
  parser.defineActionFlag<bool>("run", "noop",
                                "Runs tasks in 'noop' mode across all nodes in the job", false);
  // The two names, params and p, belong to one flag, so --params and -p set the same value and
  // share one help block.
  parser.defineActionFlag<std::string>(
      "run", "params p",
      "Allows you to pass parameter values as JSON. You can either enter JSON directly: --params "
      "'{\"message\": \"hi!\"}' or from a file using '@' prefixed to the filename: --params "
      "@my_params.json",
      "");
  parser.defineActionFlag<std::string>(
      "run", "description", "A description of the job to be run. Eg. --description myDescription",
      "");
  parser.defineActionFlag<std::string>("run", "format",
                                       "Allows you to format stdout. Currently, only --format "
                                       "'json' or --format 'human' are supported.",
                                       "");
  parser.defineActionFlag<std::string>(
      "run", "nodes n",
      "JOB TARGET: A single node or comma-separated list of nodes. Eg. --nodes "
      "nodename1,nodename2. Use --nodes @<file-path> to load nodes from a file.",
      "");
  parser.defineActionFlag<std::string>("run", "node-group",
                                       "JOB TARGET: The UUID of a node group. Eg. --node-group "
                                       "00000000-0000-4000-8000-000000000000",
                                       "");
  parser.defineActionFlag<std::string>(
      "run", "query q",
      "JOB TARGET: Nodes matching a CorvaneDB query (using the Corvane Query Language). We "
      "recommend wrapping the query in single quotes and, inside the query, using double quotes. "
      "Eg. All nodes containing example in certname: --query 'nodes { certname ~ "
      "\"example.com\" }' Eg. All nodes containing the Ntp class: --query 'resources { type = "
      "\"Class\" and title = \"Ntp\"}' Use --query @<file-path> to load the query from a file.",
      "");
  parser.defineAction("show", 0, false, kTaskShowDescription,
                      kTaskShowDescription + "\nUsage: corvane task show [<task-name>]", Inert, {},
                      true);
  parser.defineActionFlag<bool>("show", "all", "Allows you to view a list of all installed tasks.",
                                false);
}

const std::string kPlanRunDescription =
    "Runs a Corvane Plan. Supply plan parameters on the command-line in a param_name=param_val "
    "format or use --params to specify them as json.";
const std::string kPlanShowDescription =
    "Shows a list of your permitted plans. Use `show \u2014all` to view a list of all installed "
    "plans.";

// Differs from the task grammar in more than wording: run has no target, noop or format flags
// here, so the two expected run texts cannot be derived from each other.
void DefinePlanGrammar(Optera::Optera& parser) {
  DefineCommonGlobals(parser, "plan", "plans");
  parser.defineAction("run", 0, false, kPlanRunDescription,
                      kPlanRunDescription +
                          "\nUsage: corvane plan run <plan-name> [planarg=val] [planarg2=val2] "
                          "[--params <params-json>] [--description <description>]",
                      Inert, {}, true);
  parser.defineActionFlag<std::string>(
      "run", "params p",
      "Allows you to pass parameter values as JSON. You can either enter JSON directly: --params "
      "'{\"nodes\": \"foo\"}' or from a file using '@' prefixed to the filename: --params "
      "@my_params.json",
      "");
  parser.defineActionFlag<std::string>(
      "run", "description", "A description of the job to be run. Eg. --description myDescription",
      "");
  parser.defineAction("show", 0, false, kPlanShowDescription,
                      kPlanShowDescription + "\nUsage: corvane plan show", Inert, {}, true);
  parser.defineActionFlag<bool>("show", "all", "Allows you to view a list of all installed plans.",
                                false);
}

using testsupport::kPlanGeneralHelp;
using testsupport::kPlanRunHelp;
using testsupport::kPlanShowHelp;
using testsupport::kTaskGeneralHelp;
using testsupport::kTaskRunHelp;
using testsupport::kTaskShowHelp;

struct HelpCase {
  std::string title;
  // A plain function pointer, called on a fresh parser for each case.
  void (*grammar)(Optera::Optera&);
  Strings words;
  // Points at the shared text instead of copying it, so the string has to live until the test has
  // run.
  const std::string* expected;
  // Test listings show the case by its title.
  friend void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.title; }
};

class ToolHelp : public testing::TestWithParam<HelpCase> {};

// The capture starts before parse, so the comparison also requires that parse prints nothing
// itself when it meets a help flag; all the text must come from writeHelp.
TEST_P(ToolHelp, MatchesTheHandLaidOutText) {
  const HelpCase& c = GetParam();
  Optera::Optera parser;
  c.grammar(parser);
  const Argv args(c.words);
  StdoutCapture capture;
  ASSERT_EQ(parser.parse(args.argc(), args.argv()), ParseResult::HelpRequested);
  parser.writeHelp();
  EXPECT_EQ(capture.text(), *c.expected);
}

// The words vary where the help flag stands. In {"show", "x", "-h"} it follows an argument and
// still selects show's help. In {"-e", "x", "-h"} the x is the value of -e and not an action, so
// the general text is due. "-h=1" shows that a help flag with a value attached is accepted. The
// titles use only letters and underscores and can therefore serve directly as gtest parameter
// names.
INSTANTIATE_TEST_SUITE_P(
    Optera, ToolHelp,
    testing::Values(HelpCase{"task_general", DefineTaskGrammar, {"--help"}, &kTaskGeneralHelp},
                    HelpCase{"task_run", DefineTaskGrammar, {"run", "--help"}, &kTaskRunHelp},
                    HelpCase{"task_show", DefineTaskGrammar, {"show", "x", "-h"}, &kTaskShowHelp},
                    HelpCase{
                        "plan_general", DefinePlanGrammar, {"-e", "x", "-h"}, &kPlanGeneralHelp},
                    HelpCase{"plan_run", DefinePlanGrammar, {"run", "-h=1"}, &kPlanRunHelp},
                    HelpCase{"plan_show", DefinePlanGrammar, {"show", "--help"}, &kPlanShowHelp}),
    [](const testing::TestParamInfo<HelpCase>& info) { return info.param.title; });

TEST(OpteraHelp, VersionTextIsWrittenUnchanged) {
  Optera::Optera parser;
  DefinePlanGrammar(parser);
  const Argv args({"--version"});
  StdoutCapture capture;
  ASSERT_EQ(parser.parse(args.argc(), args.argv()), ParseResult::VersionRequested);
  parser.writeVersion();
  EXPECT_EQ(capture.text(), "corvane plan version - 2.5.4\n");
}

// One capture collects both outputs in order: dispatch's message first, then the general help. It
// shows that writeHelp still works after a dispatch that had no action to run.
TEST(OpteraHelp, AfterADispatchWithoutActionHelpIsTheGeneralOne) {
  Optera::Optera parser;
  DefinePlanGrammar(parser);
  const Argv args({});
  StdoutCapture capture;
  ASSERT_EQ(parser.parse(args.argc(), args.argv()), ParseResult::Success);
  EXPECT_EQ(parser.dispatch(), 0);
  parser.writeHelp();
  EXPECT_EQ(capture.text(),
            "No action specified. See \"corvane plan --help\" for available actions.\n" +
                kPlanGeneralHelp);
}

TEST(OpteraHelp, WrapText) {
  struct Case {
    std::string text;
    int width;
    Strings lines;
  };
  // Two words may fill the width exactly: "abc def" is 7 bytes and stays whole at 7. A single word
  // as long as the width does not count as fitting, so "abcdefghij" at 10 is preceded by an empty
  // line, and it is never split. Only blanks are places to break; a tab or line end is kept as an
  // ordinary byte, and repeated blanks inside a line survive. Empty text gives no lines at all,
  // not one empty line.
  const std::vector<Case> cases = {
      {"abc def", 8, {"abc def"}},
      {"abc def", 6, {"abc", "def"}},
      {"abc def", 7, {"abc def"}},
      {"abcdefghij", 10, {"", "abcdefghij"}},
      {"abcdefghij xy", 10, {"", "abcdefghij", "xy"}},
      {"", 10, {}},
      {"a  b", 10, {"a  b"}},
      {"a\tb c", 4, {"a\tb", "c"}},
      {"a\nb c", 5, {"a\nb c"}},
      // Lengths are bytes: the two dashes are six bytes, so "x" does not fit beside them.
      {"\u2014\u2014 x", 7, {"\u2014\u2014", "x"}},
      {"\u2014\u2014 x", 8, {"\u2014\u2014 x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Optera::Optera::wrapText(c.text, c.width), c.lines)
        << "text '" << c.text << "' width " << c.width;
  }
}

TEST(OpteraHelp, FlagBlocks) {
  struct Case {
    std::string title;
    // Held through the base class so that one table can mix flags of different value types. The
    // flags are never defined in a parser; writeFlagHelp takes the pointer directly.
    std::shared_ptr<Optera::FlagBase> flag;
    int column;
    std::string expected;
  };
  using Optera::Flag;
  // These two names sit on either side of the limit at column 36. With two blanks and two dashes,
  // 31 letters make 35 characters, one short of the column, and the description moves to a new
  // line. 30 letters make 34 and it stays, even though the suffix " <str>" then brings the field
  // to 40 and no blank is left before the text.
  const std::string long31 = "abcdefghijklmnopqrstuvwxyz01234";
  const std::string long30 = "abcdefghijklmnopqrstuvwxyz0123";
  const std::vector<Case> cases = {
      {"short and long aliases",
       std::make_shared<Flag<bool>>("h help", "Show this message", false, nullptr), 36,
       "\n   -h                               "
       "\n  --help                            Show this message"},
      {"integer suffix", std::make_shared<Flag<int>>("count", "Count", 0, nullptr), 16,
       "\n  --count <int> Count"},
      {"double suffix", std::make_shared<Flag<double>>("r", "Ratio", 0.0, nullptr), 16,
       "\n   -r <float>   Ratio"},
      {"list suffix", std::make_shared<Flag<Strings>>("tags", "Tags", Strings{}, nullptr), 16,
       "\n  --tags <str>...Tags"},
      {"long alias starts the description on its own line",
       std::make_shared<Flag<bool>>(long31, "Long", false, nullptr), 36,
       "\n  --" + long31 + " \n" + std::string(36, ' ') + "Long"},
      {"suffix fills the column and the description follows directly",
       std::make_shared<Flag<std::string>>(long30, "Long", "", nullptr), 36,
       "\n  --" + long30 + " <str>Long"},
      {"hidden flag writes nothing",
       std::make_shared<Flag<std::string>>("url", "<hidden>", "", nullptr), 36, ""},
      {"empty description keeps the padded field",
       std::make_shared<Flag<bool>>("x", "", false, nullptr), 8, "\n   -x   "},
      {"first word too long for the width",
       std::make_shared<Flag<bool>>("x", "abcdefghij k", false, nullptr), 8,
       "\n   -x   \n        abcdefghij\n        k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Optera::Optera parser;
    parser.setHelpColumnWidth(c.column);
    // Gives 10 bytes of description text at column 8 and 44 otherwise. With 10, the ten-letter
    // first word does not fit behind the name; the empty first line from wrapping becomes the line
    // end after "-x".
    parser.setHelpLineWidth(c.column + (c.column == 8 ? 10 : 44));
    StdoutCapture capture;
    parser.writeFlagHelp(c.flag.get());
    EXPECT_EQ(capture.text(), c.expected);
  }
}

TEST(OpteraHelp, ActionBlocks) {
  Optera::Optera parser;
  parser.setHelpColumnWidth(10);
  parser.setHelpLineWidth(30);
  // Builds the action by hand, with only a name and a description, because the writer needs
  // nothing from defineAction. Each call has its own capture, so the blocks do not run together.
  const auto block = [&parser](const std::string& name, const std::string& description) {
    Optera::Action action;
    action.name = name;
    action.description = description;
    StdoutCapture capture;
    parser.writeActionDescription(&action);
    return capture.text();
  };
  // 30 minus 10 leaves 20 bytes of text per line. "one two three four" takes 18; the next word has
  // 21, is not split and overruns on a line of its own. Text shorter than the column width is
  // padded to it, which gives "ab" its eight trailing blanks.
  EXPECT_EQ(block("go", "one two three four fivesixseveneightnine ab"),
            "  go      one two three four\n"
            "          fivesixseveneightnine\n"
            "          ab        \n");
  // "a description longer" is exactly 20 bytes and still fits; longer lines such as these get no
  // padding.
  EXPECT_EQ(block("go", "a description longer than the column"),
            "  go      a description longer\n"
            "          than the column\n");
  // The name does not fit beside the description: it stands on a line of its own.
  EXPECT_EQ(block("abcdefg", "short"), "  abcdefg \n          short     \n");
  // No description: the padded name field without a line end.
  EXPECT_EQ(block("go", ""), "  go      ");
}

TEST(OpteraHelp, ActionHelpWithoutHelpStringOrFlags) {
  struct Case {
    std::string help_string;
    bool with_flag;
    std::string expected;
  };
  // An empty help string gives the fallback message, and the defined flag is not listed then. With
  // a help string, the heading for specific flags appears only if the action has at least one.
  const std::vector<Case> cases = {
      {"", true, "No specific help found for action :go\n\n"},
      {"Go somewhere.", false, "Go somewhere.\n\n"},
      {"Go somewhere.", true, "Go somewhere.\n  go specific flags:\n\n  --fast  Quickly\n\n"},
  };
  for (const auto& c : cases) {
    Optera::Optera parser;
    parser.setHelpColumnWidth(10);
    parser.defineAction("go", 0, false, "", c.help_string, Inert);
    // Flags can be attached only after their action exists; defining one for an unknown action
    // stops the process.
    if (c.with_flag) parser.defineActionFlag<bool>("go", "fast", "Quickly", false);
    const Argv args({"go", "--help"});
    StdoutCapture capture;
    ASSERT_EQ(parser.parse(args.argc(), args.argv()), ParseResult::HelpRequested);
    parser.writeHelp();
    EXPECT_EQ(capture.text(), c.expected) << c.help_string;
  }
}

}  // namespace
