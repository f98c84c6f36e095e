#pragma once

namespace DeployerClient {

// Shown by the tools' version output and sent in the User-Agent header.
inline constexpr const char* CLIENT_VERSION = "2.5.4";

// The header that carries the access token.
inline constexpr const char* AUTH_HEADER = "X-Authentication";

}  // namespace DeployerClient
