// Help, version, command-line and configuration errors: what the start-up
// sequence answers before any action runs.

#include <gtest/gtest.h>

#include "task_tool_test.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tool_help.hpp"

namespace corvane_task_test {
namespace {

// One command line with the exit status and streams it must produce. When stdout_contains is set,
// stdout_text is not looked at, so the help cases leave it empty and match a fragment.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string stdout_text;  // exact unless empty and stdout_contains is set
  std::string stderr_text;  // exact
  // The default lets cases with exact output leave this field out.
  std::string stdout_contains = {};
};

// Makes GoogleTest show the case name on failure instead of the bytes of the struct; it is found
// through the namespace of Case.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class StartupTest : public TaskToolTest, public ::testing::WithParamInterface<Case> {};

TEST_P(StartupTest, AnswersWithItsStreamsAndStatus) {
  const Case& c = GetParam();
  const auto result = Run(c.args);
  ASSERT_TRUE(result.Exited(c.status)) << result.Describe();
  // An empty fragment selects the exact comparison, so a case with both stdout fields empty
  // demands that nothing is printed.
  if (c.stdout_contains.empty()) {
    EXPECT_EQ(result.stdout_text, c.stdout_text);
  } else {
    EXPECT_NE(result.stdout_text.find(c.stdout_contains), std::string::npos) << result.stdout_text;
  }
  EXPECT_EQ(result.stderr_text, c.stderr_text);
  // Holds for every row: a command line answered at start-up must not cause any traffic, even if
  // it names an action that would contact the service.
  EXPECT_EQ(service_.Requests().size(), 0U);
}

// Only the NoTargetInRed row expects colour. The rows that end with 2 also run without --no-color
// and expect plain text, so those errors are not coloured; the other errors found while preparing
// the run pass --no-color to keep their texts short.
const std::string kRed = "\033[0;31m";
const std::string kReset = "\033[0m";

// Some rows fix the order of the checks. "run --version" lacks a task name but still prints the
// version with status 0. "run --nodes web1" must not take the flag or its value for the task name.
// "-" and "--" are flags with an empty name, so "--" does not end the options. A missing action is
// no error, while an unknown one ends with 1. The legacy URL row fails because both options are
// given.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, StartupTest,
    ::testing::Values(
        Case{"Version", {"--version"}, 0, "corvane task version - 2.5.4\n", ""},
        Case{"VersionAfterAction", {"run", "--version"}, 0, "corvane task version - 2.5.4\n", ""},
        Case{"NoAction",
             {},
             0,
             "No action specified. See \"corvane task --help\" for available actions.\n",
             ""},
        Case{"UnknownFlag",
             {"--bogus"},
             1,
             "Unknown flag: bogus\n",
             "Failed to parse the command line input.\n"},
        Case{"LoneDash", {"-"}, 1, "Unknown flag: \n", "Failed to parse the command line input.\n"},
        Case{"TwoDashes",
             {"show", "--"},
             1,
             "Unknown flag: \n",
             "Failed to parse the command line input.\n"},
        Case{"UnknownAction",
             {"frobnicate"},
             1,
             "Unknown action: frobnicate\n",
             "Failed to parse the command line input.\n"},
        Case{"BadFlagValue",
             {"--vlevel=abc"},
             2,
             "Flag 'vlevel' expects a value of type integer\n",
             "Invalid flag.\n"},
        Case{"MissingTaskName",
             {"run"},
             2,
             "",
             "Validation Error: You supplied too few arguments to the task command. task-name is "
             "required\n"},
        Case{"MissingTaskNameBeforeTarget",
             {"run", "--nodes", "web1"},
             2,
             "",
             "Validation Error: You supplied too few arguments to the task command. task-name is "
             "required\n"},
        Case{"FormatIsCaseSensitive",
             {"run", "echo", "--format", "JSON", "-n", "web1"},
             2,
             "",
             "Validation Error: --format must be one of: human, json\n"},
        Case{"LegacyUrlWithServiceUrl",
             {"--url", "https://a", "--service-url", "https://b", "show"},
             2,
             "",
             "Validation Error: Please only use the --service-url option. It does the same\nas "
             "--url, which is only supported for legacy purposes.\n"},
        Case{"MultipleTargets",
             {"run", "echo", "-n", "web1", "--node-group", "g1", "--no-color"},
             1,
             "",
             "Validation Error: Found multiple targets `--nodes web1 --node-group 'g1'`. Specify a "
             "single target with --nodes, --query, or --node-group.\n"},
        Case{"NoTargetInRed",
             {"run", "echo"},
             1,
             "",
             kRed +
                 "Validation Error: Found no targets. Specify a single target with --nodes, "
                 "--query, or --node-group." +
                 kReset + "\n"},
        Case{"ParamWithoutValue",
             {"run", "echo", "-n", "web1", "flag", "--no-color"},
             1,
             "",
             "Param Parsing Error: No value supplied for param \"flag\"\n"},
        Case{"ParamsFlagWithArguments",
             {"run", "echo", "a=1", "-n", "web1", "--params", "{}", "--no-color"},
             1,
             "",
             "Validation Error: Cannot use --params flag and command line params.\n"},
        Case{"MissingNodesFile",
             {"run", "echo", "-n", "@/nonexistent/nodes", "--no-color"},
             1,
             "",
             "Validation Error: nodes file /nonexistent/nodes does not exist.\n"},
        Case{"GeneralHelp",
             {"--help"},
             0,
             "",
             "",
             "Usage: corvane task <action> [flags]\n\nGlobal options:\n   -h"},
        Case{"RunHelp",
             {"run", "--help"},
             0,
             "",
             "",
             "\nUsage: corvane task run <--nodes <nodes> | --query <cvql-query> |"},
        Case{"ShowHelp",
             {"show", "-h"},
             0,
             "",
             "",
             "installed tasks.\nUsage: corvane task show [<task-name>]\n  show specific flags:"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST_F(TaskToolTest, HelpListsTheVersionFlagOnceAndHidesUrl) {
  const auto result = Run({"--help"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  const auto& out = result.stdout_text;
  const auto first = out.find("--version");
  ASSERT_NE(first, std::string::npos);
  // A second search that starts just after the first match must find nothing, so the flag is
  // listed exactly once.
  EXPECT_EQ(out.find("--version", first + 1), std::string::npos);
  // "--service-url" does not trip this check, since only one dash stands before its "url".
  EXPECT_EQ(out.find("--url"), std::string::npos);
  EXPECT_NE(out.find("--service-url"), std::string::npos);
}

// The help texts hold an em dash (U+2014): they come out as the tool holds
// them whatever the locale, also when the environment names none.
TEST_F(TaskToolTest, HelpIsTheSameInEveryLocale) {
  // The general text and the text of each action are compared in full here; the table above
  // matches only a fragment of each.
  ExpectOutputInEveryLocale({"--help"}, testsupport::kTaskGeneralHelp);
  ExpectOutputInEveryLocale({"run", "--help"}, testsupport::kTaskRunHelp);
  ExpectOutputInEveryLocale({"show", "--help"}, testsupport::kTaskShowHelp);
}

TEST_F(TaskToolTest, HelpAndVersionIgnoreABrokenConfigurationFile) {
  // Replaces the configuration written by the fixture. The "show" runs of ConfigFileTest end with
  // an error on such a file, so success here proves that help and version are answered without
  // needing it to parse.
  home_.Write(kUserConfig, "{not json");
  EXPECT_TRUE(Run({"--help"}).Exited(0));
  const auto version = Run({"--version"});
  EXPECT_TRUE(version.Exited(0));
  EXPECT_EQ(version.stdout_text, "corvane task version - 2.5.4\n");
}

// The content of a per-user configuration file and the whole stderr text it must cause.
struct ConfigCase {
  std::string name;
  std::string content;
  std::string stderr_text;
};

// Needed for readable failures, as for Case; each parameter type needs its own overload.
void PrintTo(const ConfigCase& c, std::ostream* out) { *out << c.name; }

class ConfigFileTest : public TaskToolTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigFileTest, EndsTheToolWithItsMessage) {
  // The fixture has already written a working file at this path, and this replaces it whole.
  home_.Write(kUserConfig, GetParam().content);
  // A plain "show" has no command-line fault of its own, so the file is the only thing left to
  // complain about.
  const auto result = Run({"show"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text, GetParam().stderr_text);
  // The tool must stop before it contacts the service, since it could not know which settings
  // still hold.
  EXPECT_EQ(service_.Requests().size(), 0U);
}

// The rows cover three stages: text that does not parse, with an empty file treated like a cut-off
// one; options that are refused; and entries of the wrong shape. In the second stage presence
// alone counts: both URLs are refused even when they are equal, and no-noop even when it is false.
// The type check does not convert, so the string "true" is not a Boolean. Messages write the home
// directory as ~.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigFileTest,
    ::testing::Values(
        ConfigCase{"NotJson", "{\"options\": ", "Cannot parse config file. Invalid Json.\n"},
        ConfigCase{"Empty", "", "Cannot parse config file. Invalid Json.\n"},
        ConfigCase{"BothUrls", R"({"options": {"url": "https://a", "service-url": "https://a"}})",
                   "Error in config file ~/.corvaneworks/opsdeck/quorvant.conf:\nboth the url and "
                   "service-url options are set. Please use only service-url\n"},
        ConfigCase{"NoNoop", R"({"options": {"no-noop": false}})",
                   "Error in config file ~/.corvaneworks/opsdeck/quorvant.conf:\nno-noop is "
                   "specified. Please remove it.\n"},
        ConfigCase{"WrongType", R"({"options": {"noop": "true"}})",
                   "Error parsing config file at ~/.corvaneworks/opsdeck/quorvant.conf: noop is "
                   "type String; expected type Boolean\n"},
        ConfigCase{"NoOptions", R"({})",
                   "Error parsing config file at ~/.corvaneworks/opsdeck/quorvant.conf: missing "
                   "key 'options'\n"}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// The system-wide file has a fixed path: each case runs the tool in a private
// mount namespace where /etc shows a prepared directory through an overlay.
class SystemConfigTest : public TaskToolTest {
 protected:
  testsupport::ProcessResult RunWithSystemConfig(const std::string& content,
                                                 std::vector<std::string> args) {
    // The directory must outlive the process that has it mounted; the call below returns only
    // after the process has ended, so a local object is enough.
    testsupport::TempDir overlay("corvane-task-etc");
    // The tree under upper mirrors /etc, so the file appears at
    // /etc/corvaneworks/opsdeck/quorvant.conf while the rest of the real /etc stays visible
    // through the lower layer.
    overlay.Write("upper/corvaneworks/opsdeck/quorvant.conf", content);
    // An overlay needs an empty work directory on the same filesystem as its upper layer, so both
    // are kept in one temporary directory.
    std::filesystem::create_directories(overlay / "work");
    auto options = Options(std::move(args));
    // The word after the script becomes $0, so the two directories are $1 and $2. "shift 2" drops
    // them and leaves the tool's command line, which exec runs in place of the shell, so the exit
    // status and streams are those of the tool. Passing the paths as arguments keeps them out of
    // the script text. Private propagation keeps the mount from showing up outside the namespace.
    // Status 97 marks a failed mount and is none of the statuses that these tests expect from the
    // tool.
    std::vector<std::string> argv = {
        "unshare",
        "-m",
        "--propagation",
        "private",
        "sh",
        "-c",
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$1\",workdir=\"$2\" /etc || exit 97; "
        "shift 2; exec \"$@\"",
        "sh",
        (overlay / "upper").string(),
        (overlay / "work").string()};
    // Only the command line is wrapped; the other settings in options stay as the fixture made
    // them.
    argv.insert(argv.end(), options.argv.begin(), options.argv.end());
    options.argv = argv;
    auto result = testsupport::RunProcess(std::move(options));
    // There are two ways to fail before the tool runs: the mount is refused, which gives 97, or
    // unshare itself is refused, which gives a non-zero status and its name on stderr.
    if (result.Exited(97) || (result.exit_code && *result.exit_code != 0 &&
                              result.stderr_text.find("unshare") != std::string::npos)) {
      // GTEST_SKIP returns from the function it stands in without a value, so it cannot be used
      // here; the flag lets the test body skip instead.
      skipped_ = true;
    }
    return result;
  }
  // Has to be read right after RunWithSystemConfig and before the result is checked, or a machine
  // without mount rights would report failures. GoogleTest builds a new fixture for each test, so
  // it starts out false.
  bool skipped_ = false;
};

TEST_F(SystemConfigTest, ForbiddenOptionNamesTheSystemPath) {
  // The per-user file from the fixture is in place and valid, so the complaint can only come from
  // the system file, and the message must name the /etc path.
  const auto result = RunWithSystemConfig(R"({"options": {"no-noop": true}})", {"show"});
  if (skipped_) GTEST_SKIP() << "no private mount namespace here: " << result.Describe();
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  EXPECT_EQ(result.stderr_text,
            "Error in config file /etc/corvaneworks/opsdeck/quorvant.conf:\nno-noop is "
            "specified. Please remove it.\n");
}

TEST_F(SystemConfigTest, PerUserFileWinsOverTheSystemFile) {
  service_.AddTask("package", Json::object(), std::nullopt, "Manage packages");
  // The system file points nowhere; the per-user file (written by the fixture)
  // names the fake service, so the list comes from it.
  const auto result = RunWithSystemConfig(
      R"({"options": {"service-url": "https://127.0.0.1:1", "environment": "staging"}})", {"show"});
  if (skipped_) GTEST_SKIP() << "no private mount namespace here: " << result.Describe();
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  // Only the first row is checked, as a prefix; it can come only from the catalogue of the fake
  // service.
  EXPECT_EQ(result.stdout_text.rfind("package   Manage packages   \n", 0), 0U)
      << result.stdout_text;
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1U);
  // The two files are merged option by option: the per-user service-url replaces the one from the
  // system file, but the environment, which only the system file sets, still applies. If the
  // per-user file replaced the other as a whole, this query would be empty.
  EXPECT_EQ(requests[0].raw_query, "environment=staging&");
}

}  // namespace
}  // namespace corvane_task_test
