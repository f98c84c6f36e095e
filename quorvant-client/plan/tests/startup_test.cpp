// corvane plan start-up: grammar, help, version, command-line errors, the
// option mapping, and the hidden trigger with its near misses.

#include <filesystem>

#include <gtest/gtest.h>

#include "plan_tool_test.hpp"
#include "testsupport/tool_help.hpp"

namespace corvane_plan_test {
namespace {

// Matched whole when the trigger fires, and searched for in stdout where it must not fire.
const std::string kStoredMessage = "Keep calm and follow the plan.\n";
const std::string kParseFailed = "Failed to parse the command line input.\n";

// One command line and its expected answer. An empty stdout_part is found in any output and so
// checks nothing, whereas an empty stderr_text demands that stderr be silent.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string stdout_part;  // found in stdout
  std::string stderr_text;  // the whole of stderr
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The fixture already derives from a test class, so the parameter comes in through
// WithParamInterface rather than TestWithParam, which would add a second Test base.
class CommandLineTest : public PlanToolTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CommandLineTest, AnswersWithItsStatusAndText) {
  const auto& c = GetParam();
  const auto result = Run(c.args);
  ASSERT_TRUE(result.Exited(c.status)) << result.Describe();
  EXPECT_NE(result.stdout_text.find(c.stdout_part), std::string::npos) << result.stdout_text;
  EXPECT_EQ(result.stderr_text, c.stderr_text);
  // Checked for every case, though it matters most for the near misses: a wrong status alone would
  // not show that the message had leaked.
  EXPECT_EQ(result.stdout_text.find(kStoredMessage), std::string::npos);
  // All these command lines must be settled before the service is contacted.
  EXPECT_TRUE(service_.Requests().empty());
}

// Help, version and a missing action end with 0, input the parser rejects with 1, and input that
// parses but fails validation with 2. Case names become test names, so each must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Plan, CommandLineTest,
    ::testing::Values(
        Case{"Version", {"--version"}, 0, "corvane plan version - 2.5.4\n", ""},
        Case{"Help", {"--help"}, 0, "Usage: corvane plan <action> [flags]", ""},
        Case{"RunHelp",
             {"run", "--help"},
             0,
             "use --params to specify them as json.\nUsage: corvane plan run <plan-name> "
             "[planarg=val] [planarg2=val2] [--params <params-json>] [--description "
             "<description>]\n",
             ""},
        Case{"ShowHelp",
             {"show", "-h"},
             0,
             "installed plans.\nUsage: corvane plan show\n  show specific flags:",
             ""},
        Case{"NoAction", {}, 0, "", ""},
        Case{"RunWithoutPlan",
             {"run"},
             2,
             "",
             "Validation Error: You supplied too few arguments to the plan command. plan-name is "
             "required\n"},
        Case{"LoneDash", {"-"}, 1, "Unknown flag: \n", kParseFailed},
        Case{"TwoDashes", {"show", "--"}, 1, "Unknown flag: \n", kParseFailed},
        Case{"NoopIsNotAPlanFlag", {"run", "deploy", "--noop"}, 1, "", kParseFailed},
        Case{"NodesIsNotAPlanFlag", {"run", "deploy", "--nodes", "web1"}, 1, "", kParseFailed},
        Case{"FormatIsNotAPlanFlag", {"run", "deploy", "--format", "json"}, 1, "", kParseFailed},
        Case{"UrlWithServiceUrl",
             {"show", "--url", "https://a", "--service-url", "https://b"},
             2,
             "",
             "Validation Error: Please only use the --service-url option. It does the same\nas "
             "--url, which is only supported for legacy purposes.\n"},
        // Near misses of the hidden trigger: the words are parsed as actions.
        Case{"ThreeWords", {"plan", "plan", "plan"}, 1, "Unknown action: plan", kParseFailed},
        Case{"FiveWords", {"plan", "plan", "plan", "plan", "plan"}, 1, "", kParseFailed},
        Case{"WordInOtherCase", {"plan", "plan", "Plan", "plan"}, 1, "", kParseFailed},
        Case{"LongerWord", {"plan", "plan", "plan", "plans"}, 1, "", kParseFailed}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The --url flag is still accepted, as LegacyUrlAloneSetsTheServiceUrl shows, but the help must
// not mention it.
TEST_F(PlanToolTest, HelpNamesPlansAndHidesUrl) {
  const auto result = Run({"--help"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  const auto& out = result.stdout_text;
  EXPECT_NE(out.find("environment plans will be loaded from"), std::string::npos) << out;
  // "--service-url" does not contain "--url", because only one dash precedes its "url", so this
  // search cannot match the flag that is meant to be listed.
  EXPECT_EQ(out.find("--url"), std::string::npos);
  EXPECT_NE(out.find("--service-url"), std::string::npos);
  const auto run_help = Run({"run", "--help"});
  EXPECT_NE(run_help.stdout_text.find("'{\"nodes\": \"foo\"}' or from a file"), std::string::npos)
      << run_help.stdout_text;
}

// The help texts hold an em dash (U+2014): they come out as the tool holds
// them whatever the locale, also when the environment names none.
TEST_F(PlanToolTest, HelpIsTheSameInEveryLocale) {
  ExpectOutputInEveryLocale({"--help"}, testsupport::kPlanGeneralHelp);
  ExpectOutputInEveryLocale({"run", "--help"}, testsupport::kPlanRunHelp);
  ExpectOutputInEveryLocale({"show", "--help"}, testsupport::kPlanShowHelp);
}

TEST_F(PlanToolTest, LegacyUrlAloneSetsTheServiceUrl) {
  // The configured service-url points at a port other than the test service's, so the request can
  // only arrive there if --url overrides the file.
  home_.Write(kUserConfig, Json{{"options",
                                 {{"service-url", "https://127.0.0.1:1"},
                                  {"cacert", (home_ / "ca.pem").string()},
                                  {"token-file", "~/.corvaneworks/token"}}}}
                               .dump());
  service_.AddPlan("deploy", Json::object(), true);
  // The added slash checks that joining the base URL and the path gives no double slash: the count
  // below matches the exact path.
  const auto result = Run({"show", "--url", service_.ServiceUrl() + "/"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  EXPECT_EQ(service_.Count("GET", "/quorvant/v1/plans"), 1U);
}

TEST_F(PlanToolTest, HiddenTriggerWritesTheMessageWithoutReadingAnything) {
  // Invalid JSON makes any reading of the configuration visible as a failure.
  home_.Write(kUserConfig, "{not json");
  const auto result = Run({"plan", "plan", "plan", "plan"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  EXPECT_EQ(result.stdout_text, kStoredMessage);
  EXPECT_EQ(result.stderr_text, "");

  // The counter-check: with the same file an ordinary action does fail, so the success above means
  // that the file was not read.
  const auto broken = Run({"show"});
  EXPECT_TRUE(broken.Exited(1)) << broken.Describe();
  EXPECT_EQ(broken.stderr_text, "Cannot parse config file. Invalid Json.\n");
}

// The trigger word is the last four characters of the name the program was started under, repeated
// four times. Symlinks give one binary several names: for xsure the word is "sure".
TEST_F(PlanToolTest, HiddenTriggerFollowsTheProgramName) {
  const auto bin = home_ / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(CORVANE_PLAN_BINARY, bin / "xsure");
  std::filesystem::create_symlink(CORVANE_PLAN_BINARY, bin / "pln");
  // The first element of argv is the program name itself. PATH is changed after env is assigned,
  // since the assignment would overwrite it, and bin goes first so that the bare link names are
  // found there.
  const auto run = [this, &bin](std::vector<std::string> argv) {
    testsupport::ProcessOptions options;
    options.argv = std::move(argv);
    options.env = testsupport::BaseEnvironment(home_.Path());
    options.env["PATH"] = bin.string() + ":" + options.env["PATH"];
    options.timeout = 30s;
    return testsupport::RunProcess(options);
  };

  const auto renamed = run({"xsure", "sure", "sure", "sure", "sure"});
  ASSERT_TRUE(renamed.Exited(0)) << renamed.Describe();
  EXPECT_EQ(renamed.stdout_text, kStoredMessage);

  // Under the new name the usual word is an ordinary, unknown action, which shows that the word is
  // not fixed in the program.
  const auto old_word = run({"xsure", "plan", "plan", "plan", "plan"});
  EXPECT_TRUE(old_word.Exited(1)) << old_word.Describe();

  // A name of three characters has no four to repeat.
  const auto short_name = run({"pln", "pln", "pln", "pln", "pln"});
  EXPECT_TRUE(short_name.Exited(1)) << short_name.Describe();
  EXPECT_EQ(short_name.stdout_text.find(kStoredMessage), std::string::npos);
}

}  // namespace
}  // namespace corvane_plan_test
