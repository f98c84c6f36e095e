/*
 * Builds an OpenSSL server context from PEM text: certificate chain first, then the private key,
 * then the CAs for client certificates. Errors are thrown as std::runtime_error, and the shared
 * pointer frees the half-built context on the way out. The overload for a Leaf passes its PEM
 * members to the main function.
 */
#include "testsupport/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

namespace testsupport {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
  throw std::runtime_error(what + ": " + buf);
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads straight from the caller's memory without copying it, so the PEM text must outlive
// it.
BioPtr MemBio(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) Fail("BIO_new_mem_buf");
  return bio;
}

}  // namespace

std::shared_ptr<SSL_CTX> MakeServerTlsContext(std::string_view cert_pem, std::string_view key_pem,
                                              std::string_view client_ca_pem,
                                              bool require_client_cert) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!ctx) Fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);

  auto bio = MemBio(cert_pem);
  X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) Fail("read certificate");
  const int ok = SSL_CTX_use_certificate(ctx.get(), leaf);
  X509_free(leaf);
  if (ok != 1) Fail("use certificate");
  // Certificates after the leaf are sent as its chain. The context takes ownership of these, so
  // they are not freed here, unlike the leaf, for which it holds its own reference.
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) Fail("add chain certificate");
  }
  ERR_clear_error();

  auto key_bio = MemBio(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) Fail("read private key");
  const int key_ok = SSL_CTX_use_PrivateKey(ctx.get(), key);
  EVP_PKEY_free(key);
  // The check compares the key with the certificate loaded above, so the certificate has to come
  // first.
  if (key_ok != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) Fail("use private key");

  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  auto ca_bio = MemBio(client_ca_pem);
  int added = 0;
  while (X509* ca = PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, ca);
    // The store is used to verify client certificates, while this list of CA names is sent to
    // clients to help them choose one.
    SSL_CTX_add_client_CA(ctx.get(), ca);
    X509_free(ca);
    ++added;
  }
  ERR_clear_error();
  if (added == 0) throw std::runtime_error("no CA certificate in client CA PEM");
  // With SSL_VERIFY_NONE a server does not ask for a client certificate at all, yet the CA PEM
  // must still hold at least one certificate.
  SSL_CTX_set_verify(
      ctx.get(),
      require_client_cert ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE,
      nullptr);
  return ctx;
}

std::shared_ptr<SSL_CTX> MakeServerTlsContext(const Leaf& server, bool require_client_cert) {
  return MakeServerTlsContext(server.cert_pem, server.key_pem, server.ca_pem, require_client_cert);
}

}  // namespace testsupport
