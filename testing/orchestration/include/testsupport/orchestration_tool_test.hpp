#pragma once

// The fixture of the task and plan tools' black-box tests: runs a built tool
// against the fake orchestration service, with HOME in a temp dir whose
// per-user configuration points at the service. Each tool derives a fixture
// that names its binary.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/fake_orchestration.hpp"
#include "testsupport/process.hpp"
#include "testsupport/temp_dir.hpp"

namespace testsupport {

// The per-user configuration file, below HOME.
inline constexpr const char* kQuorvantUserConfig = ".corvaneworks/opsdeck/quorvant.conf";

class OrchestrationToolTest : public ::testing::Test {
 protected:
  // binary: the tool to run; home_prefix: the name of the temp dir.
  OrchestrationToolTest(std::string binary, std::string_view home_prefix);

  // The per-user file: service URL, CA and token file plus extra options.
  void WriteUserConfig(const Json& extra);

  ProcessOptions Options(std::vector<std::string> args) const;
  // Runs the tool with nothing else in its environment (as cron, a systemd
  // unit or `env -i` start it) and under several locales, and expects the
  // same standard output, byte for byte, and status 0 every time.
  void ExpectOutputInEveryLocale(const std::vector<std::string>& args,
                                 const std::string& expected) const;
  ProcessResult Run(std::vector<std::string> args) const;
  std::unique_ptr<Process> Start(std::vector<std::string> args, bool use_pty = false) const;

  std::string binary_;
  TempDir home_;
  FakeOrchestration service_;
};

}  // namespace testsupport
