#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace platform::http {

// OpenSSL objects parsed once and shared by every connection of a client.
using CertPtr = std::shared_ptr<X509>;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

// OpenSSL objects are made and freed through this module's own table of
// OpenSSL functions, which these functions open on first use.

// Every "CERTIFICATE" block of the text that parses, in order. Other blocks
// and certificates that do not parse are skipped, so the result may be empty
// (so it is when OpenSSL cannot be loaded).
[[nodiscard]] std::vector<CertPtr> ParseCertificates(std::string_view pem);

// One PEM block: its type ("CERTIFICATE", "PRIVATE KEY", ...) and its bytes.
struct PemBlock {
  std::string type;
  std::string der;
};

// The first PEM block of the text, whatever its type; text before it is
// skipped. None when there is no block (or OpenSSL cannot be loaded).
[[nodiscard]] std::optional<PemBlock> FirstPemBlock(std::string_view pem);

// A certificate chain (leaf first) and the private key that matches its leaf.
struct KeyPair {
  std::vector<CertPtr> chain;
  KeyPtr key;
};

// The certificate blocks of cert_pem as the chain, and the key of key_pem in
// PKCS#8 ("PRIVATE KEY"), PKCS#1 ("RSA PRIVATE KEY") or SEC 1 ("EC PRIVATE
// KEY") form, unencrypted. Errors: "no certificate found", "no private key
// found", "private key does not match certificate", or why OpenSSL cannot be
// loaded. Never shows key material.
[[nodiscard]] common::Result<KeyPair> ParseKeyPair(std::string_view cert_pem,
                                                   std::string_view key_pem);

// The (last) common name of a distinguished name, as UTF-8, as a
// multi-valued subject reads; "" when it has none.
[[nodiscard]] std::string CommonName(const X509_NAME* name);
// The same for the certificate's subject.
[[nodiscard]] std::string SubjectCommonName(const X509* cert);

// True when the certificate carries a subject-alternative-name extension.
[[nodiscard]] bool HasSubjectAltName(const X509* cert);

enum class TlsVersion {
  kTls12,
  kTls13,
};

// When the client certificate is sent.
enum class ClientCertMode {
  // When the server's certificate request admits it: it names no acceptable
  // issuers, or one of them issued a certificate of the chain.
  kWhenAccepted,
  // Whenever the server asks for one, whatever its request names.
  kAlways,
};

// What a verification hook sees of the server.
struct PeerCertificates {
  CertPtr leaf;
  std::vector<CertPtr> chain;  // as the server sent it, leaf first
  std::string host;            // host of the request URL, without port or brackets
};

// Extra check of the server, run during the handshake once the chain has
// verified against the roots. An error fails the handshake, and the request
// returns that error.
using VerifyHook = std::function<common::Status(const PeerCertificates&)>;

struct TlsOptions {
  // Roots: the system's trusted roots (when loadable; else none, silently)
  // when system_roots is set, plus `roots`. With neither, every server fails.
  bool system_roots = true;
  std::vector<CertPtr> roots;

  // Client certificate; an empty chain presents none.
  KeyPair client_cert;
  ClientCertMode client_cert_mode = ClientCertMode::kWhenAccepted;

  TlsVersion min_version = TlsVersion::kTls12;  // no maximum
  // OpenSSL cipher list for TLS 1.2; TLS 1.3 suites are always the library's.
  // Empty: the library's defaults.
  std::string cipher_list;

  // The standard name check: the URL's host against the certificate's
  // subject-alternative names (DNS names, or IP addresses for an IP host);
  // the subject's common name is not used. Turning it off requires a hook,
  // which then does the name check (the chain is verified either way).
  bool check_host_name = true;
  VerifyHook verify_hook;
};

}  // namespace platform::http
