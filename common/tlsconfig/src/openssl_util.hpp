#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace common::tlsconfig {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;

[[nodiscard]] std::shared_ptr<X509> Share(X509Ptr p);

// The oldest queued TLS-library error as text (the queue is emptied), or
// fallback when none is queued.
[[nodiscard]] std::string TakeOpenSSLError(std::string_view fallback);

struct PemBlock {
  std::string type;  // "CERTIFICATE", "PRIVATE KEY", ...
  bool has_headers;  // Proc-Type and similar lines
  std::string der;   // decoded body
};

// The well-formed PEM blocks of text in order; text outside blocks is skipped.
[[nodiscard]] std::vector<PemBlock> PemBlocks(std::string_view text);

// Every block of type CERTIFICATE without headers that parses.
[[nodiscard]] std::vector<X509Ptr> ParseCertificates(std::string_view pem);

[[nodiscard]] Result<X509Ptr> ParseCertificateDER(std::string_view der);

struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  PKeyPtr key;
};

// A certificate chain file and its private key (PKCS#1, PKCS#8 or SEC 1).
[[nodiscard]] Result<KeyPair> LoadKeyPair(const std::string& certPath, const std::string& keyPath);

// The library's names of the TLS 1.2 suites of list ("" when none), or of
// every TLS 1.2 suite of the configuration table when list is empty.
[[nodiscard]] std::string TLS12CipherNames(const std::vector<std::uint16_t>& list);

}  // namespace common::tlsconfig
