// The shared start-up sequence with a grammar of the test's own: how it ends
// on what an action throws.

#include "quorvant_tool/startup.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "optera/optera.hpp"
#include "testsupport/temp_dir.hpp"

namespace DeployerClient::Startup {
namespace {

// Runs the real sequence inside the test process, so a test supplies only the action's body and,
// where needed, the arguments. The two configuration paths lie in a temporary directory and are
// never created, which keeps settings on the test machine from affecting the results.
class StartupSequenceTest : public ::testing::Test {
 protected:
  // One action "act" whose callback runs body; no configuration file exists.
  int Run(std::function<int()> body, std::vector<const char*> args = {"tool", "act"}) {
    ToolSteps steps;
    steps.global_config = (dir_ / "absent-global.conf").string();
    steps.user_config = (dir_ / "absent-user.conf").string();
    // Both lambdas capture body by value, so the callback stored in the parser does not depend on
    // the lifetime of Run's argument.
    steps.define_grammar = [body](Optera::Optera& parser, Configuration&) {
      parser.setAppName("tool");
      parser.defineGlobalFlag<bool>("no-color", "", false);
      parser.defineAction("act", 0, false, "", "",
                          [body](const std::vector<std::string>&) { return body(); });
    };
    steps.map_options = [](const Optera::Optera& parser, Configuration& configuration) {
      if (parser.getFlagValue<bool>("no-color")) configuration.color = false;
    };
    return run(static_cast<int>(args.size()), args.data(), steps);
  }

  testsupport::TempDir dir_;
};

TEST_F(StartupSequenceTest, ProcessExitUnwindsToTheStatus) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run([]() -> int { throw ProcessExit(130); }), 130);
  // The empty output matters as much as the status: it shows that no error handler took the
  // exception on its way.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(StartupSequenceTest, RuntimeErrorIsWrittenInRed) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run([]() -> int { throw std::runtime_error("boom"); }), 1);
  // The escape codes show that the colour setting noted just before the dispatch reached the
  // handler in run.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\033[0;31mboom\033[0m\n");
}

TEST_F(StartupSequenceTest, OtherExceptionsEndWithStatusOneInsteadOfAnAbort) {
  testing::internal::CaptureStderr();
  // A logic_error lies outside the runtime_error family but still has a message to print. The int
  // thrown below has none, so it reaches the catch-all and its fixed text. Passing --no-color
  // keeps escape codes out of both expectations.
  EXPECT_EQ(Run([]() -> int { throw std::logic_error("odd"); }, {"tool", "act", "--no-color"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "odd\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run([]() -> int { throw 42; }, {"tool", "act", "--no-color"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "An unknown error occurred.\n");
}

TEST_F(StartupSequenceTest, ActionSeesTheServiceUrlWithoutTrailingSlashes) {
  std::string seen;
  ToolSteps steps;
  steps.global_config = (dir_ / "absent.conf").string();
  steps.user_config = steps.global_config;
  steps.define_grammar = [&seen](Optera::Optera& parser, Configuration& configuration) {
    parser.defineAction("act", 0, false, "", "",
                        [&seen, &configuration](const std::vector<std::string>&) {
                          seen = configuration.service_url;
                          return 7;
                        });
  };
  steps.map_options = [](const Optera::Optera&, Configuration& configuration) {
    // Setting the URL during the mapping checks that trimming happens afterwards, and three
    // slashes check that it repeats instead of removing just one.
    configuration.service_url = "https://service:8143///";
  };
  const std::vector<const char*> args = {"tool", "act"};
  // The 7 shows that run passes on the action's own result unchanged.
  EXPECT_EQ(run(2, args.data(), steps), 7);
  EXPECT_EQ(seen, "https://service:8143");
}

}  // namespace
}  // namespace DeployerClient::Startup
