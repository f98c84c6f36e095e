#pragma once

// The services' outbound HTTPS client: the shared HTTP core with a client TLS
// configuration, no proxy and its own time limits.

#include <chrono>
#include <functional>
#include <vector>

#include "common/tlsconfig/tlsconfig.hpp"
#include "core/result.hpp"
#include "platform/http/client.hpp"

namespace common::httpclient {

using Client = platform::http::Client;
using Request = platform::http::Request;
using Response = platform::http::Response;

struct Options {
  // Bounds a whole request, body included; zero: no limit (event streams).
  std::chrono::nanoseconds timeout{0};
  // Bounds setting up a connection, TLS handshake included; zero: no limit.
  std::chrono::nanoseconds tls_handshake_timeout{0};
};

// Sets one field of Options; a non-positive value changes nothing.
using Option = std::function<void(Options&)>;
[[nodiscard]] Option WithTimeout(std::chrono::nanoseconds timeout);
[[nodiscard]] Option WithTLSHandshakeTimeout(std::chrono::nanoseconds timeout);

// A client that verifies servers against tls's roots and the URL's host,
// presents tls's client certificate as it says, speaks HTTP/1.1 and never
// goes through a proxy.
[[nodiscard]] Result<Client> New(const tlsconfig::ClientConfig& tls,
                                 const std::vector<Option>& options = {});

// What a component uses when it is given no client: the system's roots, no
// client certificate, kDefaultTimeout per request.
inline constexpr std::chrono::seconds kDefaultTimeout{30};
[[nodiscard]] Result<Client> NewDefault();

}  // namespace common::httpclient
