#include "common/tlsconfig/tlsconfig.hpp"

#include <openssl/err.h>

#include <string>

#include "common/config/files.hpp"
#include "common/strings.hpp"
#include "openssl_util.hpp"

namespace common::tlsconfig {
namespace {

using CtxPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
void FreeNames(STACK_OF(X509_NAME) * s) { sk_X509_NAME_pop_free(s, X509_NAME_free); }
using NameStackPtr = std::unique_ptr<STACK_OF(X509_NAME), Freer<STACK_OF(X509_NAME), FreeNames>>;

constexpr unsigned char kSessionContext[] = "corvane";

TLSVersion EffectiveVersion(TLSVersion v) {
  return v == config::kVersionTLS13 ? config::kVersionTLS13 : config::kVersionTLS12;
}

// Minimum version and TLS 1.2 suites. A list without any TLS 1.2 suite
// leaves TLS 1.3 as the only version that can be agreed.
Status ApplyVersionAndSuites(SSL_CTX* ctx, TLSVersion minVersion, const std::string& tls12) {
  int version = EffectiveVersion(minVersion);
  if (tls12.empty()) {
    version = TLS1_3_VERSION;
  } else if (SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
    return Error("set cipher suites: " + TakeOpenSSLError("no cipher match"));
  }
  if (SSL_CTX_set_min_proto_version(ctx, version) != 1) {
    return Error("set minimum TLS version: " + TakeOpenSSLError("unsupported version"));
  }
  return {};
}

// Certificates and keys only from the given pool; an intermediate in the pool
// is a trust anchor of its own, as a pool member should be.
StorePtr NewStore(bool systemRoots) {
  StorePtr store(X509_STORE_new());
  if (!store) return store;
  if (systemRoots && X509_STORE_set_default_paths(store.get()) != 1) {
    ERR_clear_error();  // no system roots: start from the empty pool
  }
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// Client side of the default choice: with a request naming acceptable
// issuers, the certificate goes out only when one of its chain's issuers is
// named.
int SelectByIssuer(SSL* ssl, void* /*arg*/) {
  const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl);
  if (names == nullptr || sk_X509_NAME_num(names) == 0) return 1;
  X509* leaf = SSL_get_certificate(ssl);
  if (leaf == nullptr) return 1;
  STACK_OF(X509)* extra = nullptr;
  SSL_get0_chain_certs(ssl, &extra);
  const auto named = [names](X509* cert) {
    const X509_NAME* issuer = X509_get_issuer_name(cert);
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      if (X509_NAME_cmp(sk_X509_NAME_value(names, i), issuer) == 0) return true;
    }
    return false;
  };
  if (named(leaf)) return 1;
  for (int i = 0; extra != nullptr && i < sk_X509_num(extra); ++i) {
    if (named(sk_X509_value(extra, i))) return 1;
  }
  SSL_certs_clear(ssl);  // answer the request with no certificate
  return 1;
}

}  // namespace

struct ClientConfigBuilder {
  static Result<ClientConfig> Build(bool withRootCA, std::string_view bundlePath,
                                    std::string_view certPath, std::string_view keyPath,
                                    bool mutualTLS, TLSVersion minVersion,
                                    const CipherSuiteList& cipherSuites) {
    const std::string bundle(Trim(bundlePath));
    if (withRootCA && bundle.empty()) return Error("missing root CA path");

    ClientConfig c;
    c.min_version_ = EffectiveVersion(minVersion);
    c.cipher_suites_ = cipherSuites;
    c.tls12_ciphers_ = TLS12CipherNames(cipherSuites);
    if (bundle.empty()) return Error("missing PKI CA (pki.ca)");

    auto text = config::ReadFileText(bundle);
    if (!text) {
      const std::string what = withRootCA ? "read root CA bundle (" : "read CA bundle (";
      return Error(what + bundle + "): " + text.error().Text(), text.error());
    }
    const auto certs = ParseCertificates(*text);
    if (certs.empty()) {
      return Error((withRootCA ? "invalid root CA PEM: " : "invalid CA PEM: ") + bundle);
    }
    StorePtr store = NewStore(true);
    if (!store) return Error("new certificate pool: " + TakeOpenSSLError("out of memory"));
    for (const auto& cert : certs) {
      if (X509_STORE_add_cert(store.get(), cert.get()) != 1) ERR_clear_error();
    }
    c.roots_ = std::shared_ptr<X509_STORE>(store.release(), X509_STORE_free);
    if (!mutualTLS) return c;

    const std::string cert(Trim(certPath));
    const std::string key(Trim(keyPath));
    if (cert.empty() || key.empty()) return Error("mTLS client requires pki.cert and pki.key");
    auto pair = LoadKeyPair(cert, key);
    if (!pair) return Error("load client cert/key: " + pair.error().Text(), pair.error());
    c.cert_ = Share(std::move(pair->chain.front()));
    for (std::size_t i = 1; i < pair->chain.size(); ++i) {
      c.chain_.push_back(Share(std::move(pair->chain[i])));
    }
    c.key_ = std::shared_ptr<EVP_PKEY>(pair->key.release(), EVP_PKEY_free);
    c.always_present_ = !withRootCA;
    return c;
  }
};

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

  auto text = config::ReadFileText(ca);
  if (!text) return Error("read CA bundle: " + text.error().Text(), text.error());
  const auto caCerts = ParseCertificates(*text);
  if (caCerts.empty()) return Error("invalid CA PEM: " + ca);

  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Error("new TLS context: " + TakeOpenSSLError("out of memory"));
  if (Status s = ApplyVersionAndSuites(ctx.get(), minVersion, TLS12CipherNames(cipherSuites)); !s) {
    return s.error();
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);

  if (SSL_CTX_use_certificate(ctx.get(), pair->chain.front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), pair->key.get()) != 1) {
    return Error("load server cert/key: " + TakeOpenSSLError("unusable certificate or key"));
  }
  for (std::size_t i = 1; i < pair->chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), pair->chain[i].get()) != 1) {
      return Error("load server cert/key: " + TakeOpenSSLError("unusable chain certificate"));
    }
  }

  // The client CA pool holds the CA file's certificates and nothing else.
  StorePtr store = NewStore(false);
  NameStackPtr names(sk_X509_NAME_new_null());
  if (!store || !names) return Error("new certificate pool: " + TakeOpenSSLError("out of memory"));
  for (const auto& c : caCerts) {
    if (X509_STORE_add_cert(store.get(), c.get()) != 1) ERR_clear_error();  // a repeat
    X509_NAME* name = X509_NAME_dup(X509_get_subject_name(c.get()));
    if (name != nullptr && sk_X509_NAME_push(names.get(), name) == 0) X509_NAME_free(name);
  }
  SSL_CTX_set_cert_store(ctx.get(), store.release());
  SSL_CTX_set_client_CA_list(ctx.get(), names.release());
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  if (requireClientCert) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return std::shared_ptr<SSL_CTX>(ctx.release(), SSL_CTX_free);
}

Result<ClientConfig> ClientTLS(std::string_view caPath, std::string_view certPath,
                               std::string_view keyPath, bool mutualTLS, TLSVersion minVersion,
                               const CipherSuiteList& cipherSuites) {
  return ClientConfigBuilder::Build(false, caPath, certPath, keyPath, mutualTLS, minVersion,
                                    cipherSuites);
}

Result<ClientConfig> ClientTLSWithRootCA(std::string_view rootBundlePath, std::string_view certPath,
                                         std::string_view keyPath, bool mutualTLS,
                                         TLSVersion minVersion,
                                         const CipherSuiteList& cipherSuites) {
  return ClientConfigBuilder::Build(true, rootBundlePath, certPath, keyPath, mutualTLS, minVersion,
                                    cipherSuites);
}

Status ClientConfig::Apply(SSL_CTX* ctx) const {
  if (Status s = ApplyVersionAndSuites(ctx, min_version_, tls12_ciphers_); !s) return s;
  if (roots_) SSL_CTX_set1_cert_store(ctx, roots_.get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!cert_) return {};
  if (SSL_CTX_use_certificate(ctx, cert_.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key_.get()) != 1) {
    return Error("set client certificate: " + TakeOpenSSLError("unusable certificate or key"));
  }
  SSL_CTX_clear_chain_certs(ctx);
  for (const auto& c : chain_) {
    if (SSL_CTX_add1_chain_cert(ctx, c.get()) != 1) {
      return Error("set client certificate: " + TakeOpenSSLError("unusable chain certificate"));
    }
  }
  if (!always_present_) SSL_CTX_set_cert_cb(ctx, SelectByIssuer, nullptr);
  return {};
}

}  // namespace common::tlsconfig
