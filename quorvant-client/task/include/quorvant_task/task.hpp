#pragma once

// corvane-task: its grammar, option mapping and action callbacks.

#include <string>
#include <vector>

#include "quorvant_client/configuration.hpp"

namespace Optera {
class Optera;
}

namespace DeployerClient::Task {

// The start-up sequence with the task tool's grammar and option mapping.
int main(int argc, const char* const* argv);

// Parser settings, global flags and the actions run and show; the callbacks keep
// references to both arguments.
void initOptera(Optera::Optera& parser, Configuration& configuration);

// --nodes/-n, --node-group and --query/-q of an action already defined.
void defineScopeFlags(Optera::Optera& parser, const std::string& action);

// Copies the parsed flags into the settings; raises Optera::flag_validation_error.
void setOptsFromCLI(const Optera::Optera& parser, Configuration& configuration);

int run(const Configuration& configuration, const Optera::Optera& parser,
        const std::vector<std::string>& arguments);
int show(const Configuration& configuration, const std::vector<std::string>& arguments);

// Refuses a run without a task name.
void runArgumentsCallback(const std::vector<std::string>& arguments);

}  // namespace DeployerClient::Task
