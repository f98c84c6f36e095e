#include "openssl_util.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>

#include "common/config/cipher_suites.hpp"
#include "common/config/files.hpp"

namespace common::tlsconfig {
namespace {

using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

void FreeOpenSSL(char* p) { OPENSSL_free(p); }
void FreeBytes(unsigned char* p) { OPENSSL_free(p); }
using OpenSSLString = std::unique_ptr<char, Freer<char, FreeOpenSSL>>;
using OpenSSLBytes = std::unique_ptr<unsigned char, Freer<unsigned char, FreeBytes>>;

// Preference among the TLS 1.2 suites of the configuration table: AEAD with
// ECDSA and RSA first, CBC last. Configured order does not matter.
constexpr std::array<std::uint16_t, 10> kTLS12Preference = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                                            0xcca8, 0xc009, 0xc013, 0xc00a, 0xc014};

}  // namespace

std::shared_ptr<X509> Share(X509Ptr p) { return {p.release(), X509_free}; }

std::string TakeOpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  // Each block is decoded on its own so a damaged block does not hide the rest.
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEndMark = "-----END ";
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t end = text.find(kEndMark, pos + kBegin.size());
    if (end == std::string_view::npos) break;
    std::size_t stop = text.find('\n', end);
    stop = stop == std::string_view::npos ? text.size() : stop + 1;
    const std::string_view one = text.substr(pos, stop - pos);
    pos = stop;
    BioPtr bio(BIO_new_mem_buf(one.data(), static_cast<int>(one.size())));
    if (!bio) continue;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();
      continue;
    }
    const OpenSSLString n(name);
    const OpenSSLString h(header);
    const OpenSSLBytes d(data);
    blocks.push_back(
        {name, header != nullptr && header[0] != '\0',
         std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))});
  }
  return blocks;
}

Result<X509Ptr> ParseCertificateDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Error(TakeOpenSSLError("malformed certificate"));
  return cert;
}

std::vector<X509Ptr> ParseCertificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  for (const auto& b : PemBlocks(pem)) {
    if (b.type != "CERTIFICATE" || b.has_headers) continue;
    auto cert = ParseCertificateDER(b.der);
    if (cert) certs.push_back(std::move(*cert));
  }
  return certs;
}

Result<KeyPair> LoadKeyPair(const std::string& certPath, const std::string& keyPath) {
  auto certText = config::ReadFileText(certPath);
  if (!certText) return certText.error();
  auto keyText = config::ReadFileText(keyPath);
  if (!keyText) return keyText.error();

  KeyPair pair;
  bool sawCertBlock = false;
  for (const auto& b : PemBlocks(*certText)) {
    if (b.type != "CERTIFICATE") continue;
    sawCertBlock = true;
    auto cert = ParseCertificateDER(b.der);
    if (!cert) return Error("failed to parse certificate: " + cert.error().Text());
    pair.chain.push_back(std::move(*cert));
  }
  if (!sawCertBlock) return Error("failed to find any PEM data in certificate input");

  const PemBlock* keyBlock = nullptr;
  const auto blocks = PemBlocks(*keyText);
  for (const auto& b : blocks) {
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      keyBlock = &b;
      break;
    }
  }
  if (keyBlock == nullptr) return Error("failed to find any PEM data in key input");
  if (keyBlock->has_headers || keyBlock->type == "ENCRYPTED PRIVATE KEY") {
    return Error("failed to parse private key");
  }
  // The library picks the form (PKCS#1, PKCS#8, SEC 1) from the block type.
  const std::string& der = keyBlock->der;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  pair.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (!pair.key) {
    ERR_clear_error();
    return Error("failed to parse private key");
  }
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return Error("private key does not match public key");
  }
  return pair;
}

std::string TLS12CipherNames(const std::vector<std::uint16_t>& list) {
  std::string names;
  for (const auto id : kTLS12Preference) {
    if (!list.empty() && std::find(list.begin(), list.end(), id) == list.end()) continue;
    const auto iana = config::CipherSuiteName(id);
    if (!iana) continue;
    const char* name = OPENSSL_cipher_name(std::string(*iana).c_str());
    if (name == nullptr || std::string_view(name) == "(NONE)") continue;
    if (!names.empty()) names += ':';
    names += name;
  }
  return names;
}

}  // namespace common::tlsconfig
