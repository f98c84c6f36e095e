#pragma once

#include <string>
#include <vector>

// corvane-code: deploys Deployra environments, shows the service's status
// and the resolved configuration.
namespace kxcli::code {

struct Layout {
  // Holds the system-wide corvane-code.conf.
  std::string system_config_dir = "/etc/corvaneworks/opsdeck";
  // The default service URL: https, this host, port 8170, path /deployra.
  std::string deployra_host = "localhost";
};

int Execute(const std::vector<std::string>& args, const std::string& version,
            const Layout& layout = {});

// The help filter of the flag listings: "--name value   usage" becomes
// "--name=<value>   usage" with the value name in lower case, and flags
// without value move two blanks right so usage texts stay aligned.
[[nodiscard]] std::string EnhanceFlagUsages(const std::string& listing);

}  // namespace kxcli::code
