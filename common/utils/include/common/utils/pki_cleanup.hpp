#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/logger/logger.hpp"

namespace common::utils {

// The platform's CA certificate, shared with other platform components.
inline constexpr std::string_view kCorvaneCAPath = "/etc/corvaneworks/corvane/ssl/certs/ca.pem";

// Whether the extension after the last "." of the last path component is one
// of .pem .crt .cert .key .ca .p12 .pfx, compared in lower case.
[[nodiscard]] bool IsPKIFile(std::string_view path);

// Removes the PKI files among paths, logging each step under module. Never
// fails: refusals and failures are log entries. The protected CA is refused
// under any spelling of its path, through symlinks and hard links too.
void CleanupPKIFiles(const std::vector<std::string>& paths, logger::Interface& log,
                     std::string_view module,
                     const std::string& protected_ca = std::string(kCorvaneCAPath));

}  // namespace common::utils
