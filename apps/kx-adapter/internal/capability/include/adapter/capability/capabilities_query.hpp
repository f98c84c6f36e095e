#pragma once

// The capabilities query: the platform version this adapter serves, the
// commands that install an agent, the capabilities offered and the adapter's
// address; and the registry the service uses.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/capability/capability.hpp"
#include "adapter/corvanedb/corvanedb.hpp"
#include "common/httpclient/httpclient.hpp"

namespace adapter::capability {

inline constexpr std::string_view kStatusPath = "/status/v1/services";
// The platform server's port, for its status API and the install scripts.
inline constexpr std::uint16_t kPlatformPort = 8140;

// "2023.8.1.12" -> "2023.8.1"; three parts or fewer stay as they are.
[[nodiscard]] std::string ParseVersion(std::string_view version);
// The host of a URL: scheme, port and path dropped; an IPv6 address keeps
// its brackets. May be empty.
[[nodiscard]] std::string ExtractHostname(std::string_view url);
// The "win" and "nix" install commands for the host.
[[nodiscard]] std::vector<InstallCommand> BuildInstallCommands(std::string_view host);

class CapabilitiesQueryHandler final : public ManagementHandler {
 public:
  // client may be null (no database configured); without httpClient a
  // client trusting the system's roots with a 30-second limit is used.
  // platformPort is where the platform server's status API is asked.
  CapabilitiesQueryHandler(std::shared_ptr<const corvanedb::Client> client,
                           std::optional<common::httpclient::Client> httpClient,
                           std::string adapterURL, std::uint16_t platformPort = kPlatformPort);

  [[nodiscard]] common::Result<ManagementResponse> Handle(
      const common::Context& ctx, const Parameters& parameters) const override;

 private:
  [[nodiscard]] common::Result<std::string> ResolveKXVersion(const common::Context& ctx,
                                                             const Parameters& parameters,
                                                             const std::string& host) const;
  [[nodiscard]] common::Result<std::string> GetKXVersionFromCorvaneDB(
      const common::Context& ctx, const std::string& certname, const std::string& token) const;
  [[nodiscard]] common::Result<std::string> GetKXVersion(const common::Context& ctx,
                                                         const std::string& host) const;

  std::shared_ptr<const corvanedb::Client> cvdb_;
  std::optional<common::httpclient::Client> http_;
  std::optional<common::Error> http_error_;  // why the default client could not be made
  std::string adapter_url_;
  std::uint16_t platform_port_;
};

[[nodiscard]] std::shared_ptr<CapabilitiesQueryHandler> NewCapabilitiesQueryHandler(
    std::shared_ptr<const corvanedb::Client> client,
    std::optional<common::httpclient::Client> httpClient, std::string adapterURL);

// "query_corvanedb" and the management operation "capabilities_query".
[[nodiscard]] std::shared_ptr<Registry> NewDefaultRegistry(
    std::shared_ptr<const corvanedb::Client> client,
    std::optional<common::httpclient::Client> httpClient, std::string adapterURL);

}  // namespace adapter::capability
