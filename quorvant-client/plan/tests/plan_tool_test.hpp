#pragma once

// Runs the built corvane-plan against the fake orchestration service.

#include <chrono>

#include "testsupport/orchestration_tool_test.hpp"

namespace corvane_plan_test {

using testsupport::Json;
using namespace std::chrono_literals;

inline constexpr const char* kUserConfig = testsupport::kQuorvantUserConfig;
inline constexpr const char* kPlanRunPath = "/quorvant/v1/command/plan_run";

class PlanToolTest : public testsupport::OrchestrationToolTest {
 protected:
  PlanToolTest() : OrchestrationToolTest(CORVANE_PLAN_BINARY, "corvane-plan") {}
};

}  // namespace corvane_plan_test
