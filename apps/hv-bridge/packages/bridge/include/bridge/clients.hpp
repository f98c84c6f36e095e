#pragma once

// The three outbound HTTP clients of the service, each with a transport that
// carries only its TLS configuration (no proxy).

#include <chrono>

#include "common/config/config.hpp"
#include "common/httpclient/httpclient.hpp"
#include "core/result.hpp"

namespace bridge {

// Bounds a whole report or forwarding request.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// Bounds setting up the event stream's connection, TLS handshake included;
// the stream itself has no time limit.
inline constexpr std::chrono::seconds kStreamConnectTimeout{30};

// The event stream: system roots plus cloud_certs, the bridge's certificate.
[[nodiscard]] common::Result<common::httpclient::Client> BuildSSEHTTPClient(
    const common::config::HvBridgeConfig& cfg);
// Results and reports to the submission URL: as above, 30 s per request.
[[nodiscard]] common::Result<common::httpclient::Client> BuildSubmissionHTTPClient(
    const common::config::HvBridgeConfig& cfg);
// Adapters: system roots plus pki.ca, the bridge's certificate, 30 s per request.
[[nodiscard]] common::Result<common::httpclient::Client> BuildAdapterHTTPClient(
    const common::config::HvBridgeConfig& cfg);

}  // namespace bridge
