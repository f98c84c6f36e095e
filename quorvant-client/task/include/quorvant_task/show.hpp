#pragma once

// corvane task show: the permitted tasks, or one task's usage and parameters.

#include <ostream>
#include <string>

#include "brakel/json_container.hpp"
#include "quorvant_client/configuration.hpp"

namespace DeployerClient::Task::Show {

int show(const Configuration& configuration);
// 1 when no task of that name exists.
int showTask(const Configuration& configuration, const std::string& name);

// The one-task view of a task document.
void writeTask(std::ostream& out, const brakel::json_container::JsonContainer& task, bool color);

}  // namespace DeployerClient::Task::Show
