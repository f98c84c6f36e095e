/*
 * Builds the server's SSL_CTX and the client's option set from trimmed PEM paths, a minimum
 * version and a suite list. Both sides first turn the list into TLS 1.2 names, and an empty result
 * raises the minimum to TLS 1.3. The two public client functions share BuildClient, which differs
 * between them only in error texts and in when the certificate is presented. The server reads and
 * parses its files before it creates a context, and smart pointers hold each OpenSSL object until
 * its ownership is handed over, so an early return frees what was built.
 */
#include "common/tlsconfig/tlsconfig.hpp"

#include <openssl/err.h>

#include <string>

#include "core/os_error.hpp"
#include "core/strings.hpp"
#include "openssl_util.hpp"

namespace common::tlsconfig {
namespace {

// Frees the names along with the stack; freeing the stack alone would leak its elements.
void FreeNames(STACK_OF(X509_NAME) * s) { sk_X509_NAME_pop_free(s, X509_NAME_free); }
using CtxPtr = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;
using StorePtr = std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>>;
using NameStackPtr = std::unique_ptr<STACK_OF(X509_NAME), FreeWith<FreeNames>>;

constexpr unsigned char kSessionContext[] = "corvane";

// TLS 1.3 only when asked for, or when the suite list leaves no TLS 1.2 suite.
bool OnlyTLS13(TLSVersion minVersion, const std::string& tls12Ciphers) {
  return minVersion == config::kVersionTLS13 || tls12Ciphers.empty();
}

Result<ClientConfig> BuildClient(bool withRootCA, std::string_view bundlePath,
                                 std::string_view certPath, std::string_view keyPath,
                                 bool mutualTLS, TLSVersion minVersion,
                                 const CipherSuiteList& cipherSuites) {
  const std::string bundle(Trim(bundlePath));
  // The root bundle variant has its own message for an empty path; ClientTLS gets the pki.ca one
  // further down.
  if (withRootCA && bundle.empty()) return Error("missing root CA path");

  ClientConfig c;
  // Must be filled before the minimum version is chosen, because OnlyTLS13 looks at whether it is
  // empty.
  c.cipher_list = TLS12CipherNames(cipherSuites);
  c.min_version = OnlyTLS13(minVersion, c.cipher_list) ? platform::http::TlsVersion::kTls13
                                                       : platform::http::TlsVersion::kTls12;
  if (bundle.empty()) return Error("missing PKI CA (pki.ca)");

  auto text = ReadWholeFile(bundle);
  if (!text) {
    const std::string what = withRootCA ? "read root CA bundle (" : "read CA bundle (";
    return Error(what + bundle + "): " + text.error().Text(), text.error());
  }
  // The system's roots (when they load) plus the bundle's certificates.
  c.system_roots = true;
  c.roots = platform::http::ParseCertificates(*text);
  // A bundle that yields no certificate is an error, even though the system's roots could still be
  // used without it.
  if (c.roots.empty()) {
    return Error((withRootCA ? "invalid root CA PEM: " : "invalid CA PEM: ") + bundle);
  }
  // Without mutual TLS the certificate and key paths are not looked at, so they may be empty.
  if (!mutualTLS) return c;

  const std::string cert(Trim(certPath));
  const std::string key(Trim(keyPath));
  if (cert.empty() || key.empty()) return Error("mTLS client requires pki.cert and pki.key");
  auto pair = LoadKeyPair(cert, key);
  if (!pair) return Error("load client cert/key: " + pair.error().Text(), pair.error());
  c.client_cert = std::move(*pair);
  c.client_cert_mode = withRootCA ? platform::http::ClientCertMode::kWhenAccepted
                                  : platform::http::ClientCertMode::kAlways;
  return c;
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> ServerTLS(std::string_view caPath, std::string_view certPath,
                                           std::string_view keyPath, bool requireClientCert,
                                           TLSVersion minVersion,
                                           const CipherSuiteList& cipherSuites) {
  const std::string ca(Trim(caPath));
  const std::string cert(Trim(certPath));
  const std::string key(Trim(keyPath));
  if (cert.empty()) return Error("PKI is required: missing pki.cert");
  if (key.empty()) return Error("PKI is required: missing pki.key");
  if (ca.empty()) return Error("PKI is required: missing pki.ca");

  auto pair = LoadKeyPair(cert, key);
  if (!pair) return Error("load server cert/key: " + pair.error().Text(), pair.error());

  auto text = ReadWholeFile(ca);
  if (!text) return Error("read CA bundle: " + text.error().Text(), text.error());
  const auto caCerts = platform::http::ParseCertificates(*text);
  if (caCerts.empty()) return Error("invalid CA PEM: " + ca);

  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Error("new TLS context: " + TakeOpenSSLError("out of memory"));
  const std::string tls12 = TLS12CipherNames(cipherSuites);
  const int version = OnlyTLS13(minVersion, tls12) ? TLS1_3_VERSION : TLS1_2_VERSION;
  // The names are empty only when the minimum is already TLS 1.3; the cipher list call is then
  // skipped, since it governs TLS 1.2 and older and fails when nothing matches.
  if (SSL_CTX_set_min_proto_version(ctx.get(), version) != 1 ||
      (!tls12.empty() && SSL_CTX_set_cipher_list(ctx.get(), tls12.c_str()) != 1)) {
    return Error("TLS settings: " + TakeOpenSSLError("refused by the TLS library"));
  }
  // With server preference the order from TLS12CipherNames decides the TLS 1.2 suite, not the
  // client's order.
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);

  // The leaf goes in before the key, so that OpenSSL checks the key against it and refuses a pair
  // that does not match.
  if (SSL_CTX_use_certificate(ctx.get(), pair->chain.front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), pair->key.get()) != 1) {
    return Error("load server cert/key: " + TakeOpenSSLError("unusable certificate or key"));
  }
  // Starts at 1 because the leaf is already set. The add1 call takes its own reference, so pair
  // can still release its certificates on return.
  for (std::size_t i = 1; i < pair->chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), pair->chain[i].get()) != 1) {
      return Error("load server cert/key: " + TakeOpenSSLError("unusable chain certificate"));
    }
  }

  // The client CA pool holds the CA file's certificates and nothing else; a
  // member of the pool is a trust anchor even when it is an intermediate.
  StorePtr store(X509_STORE_new());
  NameStackPtr names(sk_X509_NAME_new_null());
  if (!store || !names) return Error("new certificate pool: " + TakeOpenSSLError("out of memory"));
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  for (const auto& c : caCerts) {
    // A certificate that the store does not take is passed over, and the queue is emptied so that
    // its error does not surface in a later message.
    if (X509_STORE_add_cert(store.get(), c.get()) != 1) ERR_clear_error();
    // The subject name belongs to the certificate, so the stack needs a copy of its own; if the
    // push fails, the copy is still ours to free.
    X509_NAME* name = X509_NAME_dup(X509_get_subject_name(c.get()));
    if (name != nullptr && sk_X509_NAME_push(names.get(), name) == 0) X509_NAME_free(name);
  }
  // The context takes ownership of both the store and the name list, hence release(); keeping them
  // in the smart pointers would free them twice.
  SSL_CTX_set_cert_store(ctx.get(), store.release());
  SSL_CTX_set_client_CA_list(ctx.get(), names.release());
  // OpenSSL needs a session id context to resume sessions when client certificates are verified.
  // The length leaves out the terminating zero.
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  // The second flag rejects a client that sends no certificate; SSL_VERIFY_PEER alone would let it
  // through. When none is required, the default mode stays and clients are not asked for one.
  if (requireClientCert) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return std::shared_ptr<SSL_CTX>(ctx.release(), SSL_CTX_free);
}

Result<ClientConfig> ClientTLS(std::string_view caPath, std::string_view certPath,
                               std::string_view keyPath, bool mutualTLS, TLSVersion minVersion,
                               const CipherSuiteList& cipherSuites) {
  return BuildClient(false, caPath, certPath, keyPath, mutualTLS, minVersion, cipherSuites);
}

Result<ClientConfig> ClientTLSWithRootCA(std::string_view rootBundlePath, std::string_view certPath,
                                         std::string_view keyPath, bool mutualTLS,
                                         TLSVersion minVersion,
                                         const CipherSuiteList& cipherSuites) {
  return BuildClient(true, rootBundlePath, certPath, keyPath, mutualTLS, minVersion, cipherSuites);
}

}  // namespace common::tlsconfig
