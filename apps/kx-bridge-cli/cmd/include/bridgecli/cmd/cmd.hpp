#pragma once

// The command line of kx-bridge-cli: init, pki renew, pki update, version.

#include <memory>
#include <string>
#include <vector>

#include "platform/cmdline/command.hpp"

namespace bridgecli::cmd {

[[nodiscard]] std::unique_ptr<platform::cmdline::Command> NewRootCmd();

// Runs the command the arguments (after the program name) select; the exit
// status: 0 on success and after help, 1 on any failure.
[[nodiscard]] int Execute(const std::vector<std::string>& args);

}  // namespace bridgecli::cmd
