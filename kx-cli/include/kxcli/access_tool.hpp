#pragma once

#include <string>
#include <vector>

// corvane-access: logs a user in to the access-control service and keeps,
// shows or deletes the token.
namespace kxcli::access {

struct Layout {
  // Holds the system-wide corvane-access.conf.
  std::string system_config_dir = "/etc/corvaneworks/opsdeck";
};

// Runs the tool with the arguments after the program name; the exit status.
int Execute(const std::vector<std::string>& args, const std::string& version,
            const Layout& layout = {});

}  // namespace kxcli::access
