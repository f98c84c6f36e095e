#pragma once

// TLS settings of the services' HTTPS servers and clients, built from the PEM
// files that the configuration names, and the summary of a certificate.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/config/config.hpp"
#include "core/result.hpp"
#include "platform/http/tls.hpp"

namespace common::tlsconfig {

using config::CipherSuiteList;
using config::TLSVersion;

// A server context: minimum version (TLS 1.2 when 0), the TLS 1.2 suites of
// cipherSuites (the secure suites of the configuration table when empty; TLS
// 1.3 suites stay the library's own), the certificate chain and key, and
// the certificates of caPath alone as client CA pool. With requireClientCert
// a client must present a certificate that verifies against that pool.
[[nodiscard]] Result<std::shared_ptr<SSL_CTX>> ServerTLS(
    std::string_view caPath, std::string_view certPath, std::string_view keyPath,
    bool requireClientCert, TLSVersion minVersion, const CipherSuiteList& cipherSuites);

// A client configuration as the HTTP client core takes it: the material is
// loaded into memory once and shared by every connection.
using ClientConfig = platform::http::TlsOptions;

// Roots: the system's plus the certificates of caPath. With mutualTLS the
// certificate is always presented when a server asks for one.
[[nodiscard]] Result<ClientConfig> ClientTLS(std::string_view caPath, std::string_view certPath,
                                             std::string_view keyPath, bool mutualTLS,
                                             TLSVersion minVersion,
                                             const CipherSuiteList& cipherSuites);

// As ClientTLS with a root bundle; the certificate is presented when the
// server's request admits it.
[[nodiscard]] Result<ClientConfig> ClientTLSWithRootCA(std::string_view rootBundlePath,
                                                       std::string_view certPath,
                                                       std::string_view keyPath, bool mutualTLS,
                                                       TLSVersion minVersion,
                                                       const CipherSuiteList& cipherSuites);

struct CertInfo {
  std::string Subject;  // subject common name
  std::chrono::system_clock::time_point NotBefore;
  std::chrono::system_clock::time_point NotAfter;
  std::string Issuer;  // issuer common name

  // Whole days until NotAfter, truncated toward zero (negative once expired
  // for a full day).
  [[nodiscard]] long DaysUntilExpiry(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

// The first PEM block of the file, read as a certificate.
[[nodiscard]] Result<CertInfo> ParseCertFile(std::string_view path);

}  // namespace common::tlsconfig
