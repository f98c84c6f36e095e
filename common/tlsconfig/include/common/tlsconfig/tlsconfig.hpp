#pragma once

// TLS settings of the services' HTTPS servers and clients, built from the PEM
// files that the configuration names, and the summary of a certificate.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.hpp"
#include "common/result.hpp"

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

// A client configuration with its material loaded into memory once. Apply
// installs it into each TLS context a transport creates.
class ClientConfig {
 public:
  // TLS 1.2 or 1.3, never 0.
  [[nodiscard]] TLSVersion MinVersion() const { return min_version_; }
  [[nodiscard]] const CipherSuiteList& CipherSuites() const { return cipher_suites_; }
  // The suites as the TLS library names them, ":"-separated; empty when the
  // list leaves no TLS 1.2 suite (only TLS 1.3 can then be negotiated).
  [[nodiscard]] const std::string& TLS12CipherList() const { return tls12_ciphers_; }
  // The system's trusted roots plus the configured bundle.
  [[nodiscard]] X509_STORE* Roots() const { return roots_.get(); }
  // Whether a client certificate is configured, and whether it is sent
  // whatever the server's request names (otherwise only when the request's
  // acceptable issuers admit it).
  [[nodiscard]] bool HasClientCertificate() const { return cert_ != nullptr; }
  [[nodiscard]] bool AlwaysPresentCertificate() const { return always_present_; }

  // Versions, suites, roots (replacing the context's store) and, with mutual
  // TLS, the certificate and key. Peer verification is switched on.
  [[nodiscard]] Status Apply(SSL_CTX* ctx) const;

 private:
  friend struct ClientConfigBuilder;

  TLSVersion min_version_ = config::kVersionTLS12;
  CipherSuiteList cipher_suites_;
  std::string tls12_ciphers_;
  std::shared_ptr<X509_STORE> roots_;
  std::shared_ptr<X509> cert_;
  std::vector<std::shared_ptr<X509>> chain_;  // certificates after the leaf
  std::shared_ptr<EVP_PKEY> key_;
  bool always_present_ = false;
};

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
