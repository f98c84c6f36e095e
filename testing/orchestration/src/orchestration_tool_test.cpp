/*
 * Runs a command-line binary against a fake service, from a home directory of its own. The
 * constructor puts the service's CA, its token and a user config into home_, so the binary can
 * reach and authenticate to the service through those files. Options builds the arguments,
 * environment and 30-second limit, which Run uses for a finished result and Start for a live
 * process.
 */
#include "testsupport/orchestration_tool_test.hpp"

#include <map>
#include <utility>

namespace testsupport {

OrchestrationToolTest::OrchestrationToolTest(std::string binary, std::string_view home_prefix)
    : binary_(std::move(binary)), home_(home_prefix) {
  home_.Write("ca.pem", service_.CaPem());
  home_.Write(".corvaneworks/token", std::string(service_.kDefaultToken) + "\n", 0600);
  WriteUserConfig(Json::object());
}

void OrchestrationToolTest::WriteUserConfig(const Json& extra) {
  Json options = {{"service-url", service_.ServiceUrl()},
                  {"cacert", (home_ / "ca.pem").string()},
                  {"token-file", "~/.corvaneworks/token"}};
  // Keys in extra win over the defaults and the rest stay: {"token-file": "x"} changes that path
  // but keeps service-url and cacert.
  options.update(extra);
  home_.Write(kQuorvantUserConfig, Json{{"options", options}}.dump());
}

ProcessOptions OrchestrationToolTest::Options(std::vector<std::string> args) const {
  using namespace std::chrono_literals;
  ProcessOptions options;
  options.argv = {binary_};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = BaseEnvironment(home_.Path());
  options.timeout = 30s;
  return options;
}

void OrchestrationToolTest::ExpectOutputInEveryLocale(const std::vector<std::string>& args,
                                                      const std::string& expected) const {
  using Env = std::map<std::string, std::string>;
  for (const Env& env : {Env{}, Env{{"LANG", "C"}}, Env{{"LC_ALL", "POSIX"}},
                         Env{{"LANG", "C.UTF-8"}}, Env{{"LANG", "de_DE.ISO-8859-1"}}}) {
    auto options = Options(args);
    // Replaces the whole environment built by Options, so args must work without anything
    // BaseEnvironment provides.
    options.env = env;
    const auto result = RunProcess(options);
    const std::string locale = env.empty() ? "empty environment" : env.begin()->second;
    // ASSERT_TRUE returns from this helper alone: later locales are skipped, but the calling test
    // goes on.
    ASSERT_TRUE(result.Exited(0)) << locale << ": " << result.Describe();
    EXPECT_EQ(result.stdout_text, expected) << locale;
    EXPECT_EQ(result.stderr_text, "") << locale;
  }
}

ProcessResult OrchestrationToolTest::Run(std::vector<std::string> args) const {
  return RunProcess(Options(std::move(args)));
}

std::unique_ptr<Process> OrchestrationToolTest::Start(std::vector<std::string> args,
                                                      bool use_pty) const {
  auto options = Options(std::move(args));
  options.use_pty = use_pty;
  return Process::Start(std::move(options));
}

}  // namespace testsupport
