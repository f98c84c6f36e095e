#include "testsupport/orchestration_tool_test.hpp"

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
