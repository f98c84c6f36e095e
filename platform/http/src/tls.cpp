#include "platform/http/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>

namespace platform::http {

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr MemoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// Refuses encrypted keys instead of prompting on the terminal.
int NoPassword(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return -1; }

}  // namespace

std::vector<CertPtr> ParseCertificates(std::string_view pem) {
  std::vector<CertPtr> out;
  BioPtr bio = MemoryBio(pem);
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len); cert != nullptr) {
        out.emplace_back(cert, &X509_free);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

common::Result<KeyPair> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair pair;
  pair.chain = ParseCertificates(cert_pem);
  if (pair.chain.empty()) return common::Error("no certificate found");
  BioPtr bio = MemoryBio(key_pem);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassword, nullptr) : nullptr;
  ERR_clear_error();
  if (key == nullptr) return common::Error("no private key found");
  pair.key = KeyPtr(key, &EVP_PKEY_free);
  if (X509_check_private_key(pair.chain.front().get(), key) != 1) {
    ERR_clear_error();
    return common::Error("private key does not match certificate");
  }
  return pair;
}

}  // namespace platform::http
