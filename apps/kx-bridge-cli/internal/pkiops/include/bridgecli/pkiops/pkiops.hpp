#pragma once

// Replaces the certificate set of both services: the new files are staged
// beside the live ones, the cloud is told the new certificate over the
// bridge's own mutual TLS, and only once it has accepted are the services
// stopped, the files moved into place and the services started again.

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "bridgecli/config/config.hpp"
#include "bridgecli/pki/pki.hpp"
#include "bridgecli/service/service.hpp"
#include "common/config/config.hpp"
#include "common/httpclient/httpclient.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace bridgecli::pkiops {

// Bounds of the report to the cloud, so that a stalled cloud cannot hold a
// renewal forever.
inline constexpr std::chrono::seconds kConnectLimit{30};  // connect and TLS handshake
inline constexpr std::chrono::seconds kAnswerLimit{60};   // then the wait for an answer

inline constexpr const char* kStagingSuffix = ".new";

// Everything the procedure works with.
struct ApplyDeps {
  service::Manager* Manager = nullptr;  // connected
  config::Writer* Writer = nullptr;
  config::Paths Paths;
  common::config::HvBridgeConfig Config;
  pki::Bundle PKI;
  std::optional<common::httpclient::Client> HTTPClient;  // none: built from Config
  std::ostream* Out = nullptr;                           // progress lines; nullptr: stdout
  std::chrono::milliseconds ConnectLimit = kConnectLimit;
  std::chrono::milliseconds AnswerLimit = kAnswerLimit;
};

// Generates a new set (a new CA every time) and installs it.
[[nodiscard]] common::Status Renew(const std::vector<std::string>& dns_names);
// Loads and checks the operator's files and installs them.
[[nodiscard]] common::Status Update(const std::string& ca_path, const std::string& cert_path,
                                    const std::string& key_path);

[[nodiscard]] common::Status ApplyWithDeps(const common::Context& ctx, ApplyDeps& deps);

// The client of the cloud: the bridge's current certificate, its root bundle.
[[nodiscard]] common::Result<common::httpclient::Client> BuildHTTPClient(
    const common::config::HvBridgeConfig& config,
    std::chrono::milliseconds connect_limit = kConnectLimit,
    std::chrono::milliseconds answer_limit = kAnswerLimit);

// Reports the new certificate; only status 200 is acceptance.
[[nodiscard]] common::Status SubmitCertToCloud(const common::Context& ctx,
                                               const common::httpclient::Client& client,
                                               const pki::Bundle& set,
                                               const common::config::HvBridgeConfig& config,
                                               const config::Paths& paths);

}  // namespace bridgecli::pkiops
