#pragma once

// corvane plan: the grammar and option mapping it hands to the shared start-up
// sequence, its action callbacks, and the message behind its hidden trigger.

#include <ostream>
#include <string>
#include <vector>

#include "quorvant_client/configuration.hpp"

namespace Optera {
class Optera;
}

namespace DeployerClient::Plan {

int main(int argc, const char* const* argv);

void initOptera(Optera::Optera& parser, Configuration& configuration);
// Raises Optera::flag_validation_error.
void setOptsFromCLI(const Optera::Optera& parser, Configuration& configuration);

int run(const Configuration& configuration, const Optera::Optera& parser,
        const std::vector<std::string>& arguments);
int show(const Configuration& configuration, const std::vector<std::string>& arguments);
// Raises Optera::action_validation_error when no plan is named.
void runArgumentsCallback(const std::vector<std::string>& arguments);

// Four arguments, each the last four characters of the program name.
bool isHiddenTrigger(int argc, const char* const* argv);
// Decodes the stored message onto out; no line end is added.
void writeStoredMessage(std::ostream& out);

}  // namespace DeployerClient::Plan
