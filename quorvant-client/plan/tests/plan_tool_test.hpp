#pragma once

// Runs the built corvane-plan against the fake orchestration service, with
// HOME in a temp dir whose per-user configuration points at the service.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/fake_orchestration.hpp"
#include "testsupport/process.hpp"
#include "testsupport/temp_dir.hpp"

namespace corvane_plan_test {

using testsupport::Json;
using namespace std::chrono_literals;

inline constexpr const char* kUserConfig = ".corvaneworks/opsdeck/quorvant.conf";
inline constexpr const char* kPlanRunPath = "/quorvant/v1/command/plan_run";

class PlanToolTest : public ::testing::Test {
 protected:
  PlanToolTest() {
    home_.Write("ca.pem", service_.CaPem());
    home_.Write(".corvaneworks/token", std::string(service_.kDefaultToken) + "\n", 0600);
    Json options = {{"service-url", service_.ServiceUrl()},
                    {"cacert", (home_ / "ca.pem").string()},
                    {"token-file", "~/.corvaneworks/token"}};
    home_.Write(kUserConfig, Json{{"options", options}}.dump());
  }

  testsupport::ProcessOptions Options(std::vector<std::string> args) const {
    testsupport::ProcessOptions options;
    options.argv = {CORVANE_PLAN_BINARY};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = testsupport::BaseEnvironment(home_.Path());
    options.timeout = 30s;
    return options;
  }

  testsupport::ProcessResult Run(std::vector<std::string> args) const {
    return testsupport::RunProcess(Options(std::move(args)));
  }

  std::unique_ptr<testsupport::Process> Start(std::vector<std::string> args,
                                              bool use_pty = false) const {
    auto options = Options(std::move(args));
    options.use_pty = use_pty;
    return testsupport::Process::Start(std::move(options));
  }

  testsupport::TempDir home_{"corvane-plan"};
  testsupport::FakeOrchestration service_;
};

}  // namespace corvane_plan_test
