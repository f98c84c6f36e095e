#pragma once

// corvane plan show: the permitted plans, or one plan's usage, parameters and
// defaults.

#include <ostream>
#include <string>

#include "brakel/json_container.hpp"
#include "quorvant_client/configuration.hpp"

namespace DeployerClient::Plan::Show {

int show(const Configuration& configuration);
// 1 when no plan of that name exists.
int showPlan(const Configuration& configuration, const std::string& name);

// The one-plan view of a plan document.
void writePlan(std::ostream& out, const brakel::json_container::JsonContainer& plan, bool color);

}  // namespace DeployerClient::Plan::Show
