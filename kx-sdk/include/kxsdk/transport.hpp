#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/http/client.hpp"

// The HTTPS transport of the client tools: the configured CA file as the
// only trust anchor (the system's roots without one), TLS 1.2 at least, a
// proxy from the environment, no time limits, and common-name verification
// on request or, once and with a warning, for a server whose certificate
// names the host only in its common name.
namespace kxsdk::tls {

struct Options {
  std::string ca_file;  // empty: the system's trusted roots
};

inline constexpr std::string_view kLegacyCommonNameWarning =
    "x509: certificate relies on legacy Common Name field, use SAN, or the "
    "-k/--use-cn-verification flag to avoid this warning";

class Transport {
 public:
  // Error: "tls client ca: <reason>" when the CA file cannot be read.
  [[nodiscard]] static common::Result<std::shared_ptr<Transport>> New(bool use_cn_verification,
                                                                      const Options& options);

  // Sends one request; see the class comment for the one retry it may make.
  [[nodiscard]] common::Result<platform::http::Response> Do(const platform::http::Request& request);

  [[nodiscard]] bool CommonNameMode() const { return cn_mode_; }

 private:
  Transport() = default;
  [[nodiscard]] common::Status Build();
  [[nodiscard]] bool Proxied(std::string_view scheme, std::string_view host) const;

  std::vector<platform::http::CertPtr> roots_;
  bool system_roots_ = true;
  bool cn_mode_ = false;
  platform::http::ProxySettings proxy_;
  std::optional<platform::http::Client> client_;
};

}  // namespace kxsdk::tls
