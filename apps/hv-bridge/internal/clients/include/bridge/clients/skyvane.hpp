#pragma once

// The HTTPS client of the cloud's registration endpoint.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/config/config.hpp"
#include "common/httpclient/httpclient.hpp"
#include "common/httputil/headers_file.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace bridge::clients {

// Body of the registration request.
struct RegistrationRequest {
  std::string BridgeID;           // "bridge_id"
  std::string RegistrationToken;  // "registration_token"
};

// The cloud's answer: Status upper case and Message trimmed once decoded.
struct RegistrationResponse {
  std::string Status;
  std::string Message;
};

// What Register gives back: the answer (when one could be decoded, also
// beside some errors) and the error, if any.
struct RegisterOutcome {
  std::optional<RegistrationResponse> Response;
  std::optional<common::Error> Err;
};

inline constexpr std::chrono::seconds kDefaultTimeout{5};

class BridgeClient {
 public:
  BridgeClient(std::string baseURL, common::httpclient::Client http)
      : baseURL_(std::move(baseURL)), http_(std::move(http)) {}

  [[nodiscard]] const std::string& BaseURL() const { return baseURL_; }

  // POSTs the bridge id and token to the base URL itself, with the header
  // file's entries and Content-Type application/json.
  [[nodiscard]] RegisterOutcome Register(const common::Context& ctx,
                                         const common::httputil::HeaderMap& headers,
                                         std::string_view bridgeID, std::string_view token) const;

 private:
  std::string baseURL_;
  common::httpclient::Client http_;
};

// The client of the registration URL (https only, trailing "/" removed).
// Without an HTTP client one is built from the TLS files with a 5 s handshake
// limit and `timeout` (0: 5 s) for the whole request.
[[nodiscard]] common::Result<BridgeClient> NewSkyvane(
    std::string_view baseURL, std::string_view caBundle, std::string_view certPath,
    std::string_view keyPath, bool mutualTLS, common::config::TLSVersion minVersion,
    const common::config::CipherSuiteList& cipherSuites, std::chrono::nanoseconds timeout,
    std::optional<common::httpclient::Client> http = std::nullopt);

}  // namespace bridge::clients
