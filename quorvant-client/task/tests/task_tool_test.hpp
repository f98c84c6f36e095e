/*
 * Binds the inherited fixture to the corvane-task binary, whose path the build must supply through
 * the CORVANE_TASK_BINARY macro, and builds the task command's URL from the base class's service_
 * member.
 */
#pragma once

// Runs the built corvane-task against the fake orchestration service.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "testsupport/orchestration_tool_test.hpp"

namespace corvane_task_test {

using testsupport::Json;
using namespace std::chrono_literals;

inline constexpr const char* kUserConfig = testsupport::kQuorvantUserConfig;

class TaskToolTest : public testsupport::OrchestrationToolTest {
 protected:
  TaskToolTest() : OrchestrationToolTest(CORVANE_TASK_BINARY, "corvane-task") {}

  std::string TaskUrl() const { return service_.ApiUrl("/command/task"); }
};

}  // namespace corvane_task_test
