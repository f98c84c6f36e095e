#pragma once

// Registers the host with the cloud once, at start-up, when the setup tool
// has left a registration token.

#include <optional>
#include <string>

#include "bridge/clients/skyvane.hpp"
#include "common/config/config.hpp"
#include "common/httputil/headers_file.hpp"
#include "common/logger/logger.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace bridge::registration {

inline constexpr const char* kTokenPath = "/etc/halvern/hv-bridge/registration-token";

// Where the step looks for its files; the real paths unless a test moves them.
struct Paths {
  std::string TokenPath = kTokenPath;
  std::string DefaultHeadersPath =
      common::config::kHvBridgeHeadersPath;  // when headers_path is empty
};

struct Result {
  bool Attempted = false;  // a token was found and the registration completed
  std::optional<clients::RegistrationResponse> Response;
};

// Reads the token, registers with the cloud (5 s limit) and removes the
// token file. A missing token file is nothing to do.
[[nodiscard]] common::Result<Result> RegisterBridge(const common::Context& ctx,
                                                    common::logger::Interface& log,
                                                    const common::config::HvBridgeConfig& cfg,
                                                    const Paths& paths = {});

// The token without surrounding white space; an empty one is an error.
[[nodiscard]] common::Result<std::string> ReadToken(const std::string& path);

// The header file, strictly: a missing file is an error too.
[[nodiscard]] common::Result<common::httputil::HeaderMap> ReadHeaders(const std::string& path);

}  // namespace bridge::registration
