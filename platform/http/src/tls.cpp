/*
 * Turns PEM text into certificates and keys, and reads names out of certificates. The text is
 * wrapped in a read-only memory BIO and read block by block; ParseKeyPair builds on
 * ParseCertificates, and SubjectCommonName on CommonName. Each public function fetches the OpenSSL
 * table first, and only ParseKeyPair reports a failed load as an error: the others return an empty
 * or false result.
 */
#include "platform/http/tls.hpp"

#include <cstring>
#include <memory>

#include "openssl_library.hpp"

namespace platform::http {

namespace {

class MemoryBio {
 public:
  // The BIO reads the caller's bytes in place without copying them, so text must outlive this
  // object.
  MemoryBio(const OpenSslLibrary& lib, std::string_view text)
      : lib_(lib), bio_(lib.BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))) {}
  ~MemoryBio() {
    if (bio_ != nullptr) lib_.BIO_free(bio_);
  }
  MemoryBio(const MemoryBio&) = delete;
  MemoryBio& operator=(const MemoryBio&) = delete;
  BIO* get() const { return bio_; }

 private:
  const OpenSslLibrary& lib_;
  BIO* bio_;
};

// Refuses encrypted keys instead of prompting on the terminal.
int NoPassword(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return -1; }

}  // namespace

std::optional<PemBlock> FirstPemBlock(std::string_view pem) {
  auto loaded = OpenSsl();
  if (!loaded) return std::nullopt;
  const OpenSslLibrary& lib = **loaded;
  MemoryBio bio(lib, pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<PemBlock> block;
  if (bio.get() != nullptr && lib.PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    // PEM_read_bio has already undone the base64: data holds len raw bytes, which may contain
    // zeros, hence the explicit length.
    block = PemBlock{
        name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))};
  }
  // The three buffers belong to the caller. They are still null after a failed read, which
  // CRYPTO_free accepts.
  lib.CRYPTO_free(name, __FILE__, __LINE__);
  lib.CRYPTO_free(header, __FILE__, __LINE__);
  lib.CRYPTO_free(data, __FILE__, __LINE__);
  // A failed read leaves an entry in this thread's OpenSSL error queue, where a later call could
  // take it for its own.
  lib.ERR_clear_error();
  return block;
}

// Each block is read on its own, so that a damaged one is skipped rather
// than ending the bundle.
std::vector<CertPtr> ParseCertificates(std::string_view pem) {
  std::vector<CertPtr> out;
  auto loaded = OpenSsl();
  if (!loaded) return out;
  const OpenSslLibrary& lib = **loaded;
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (auto start = pem.find(kBegin); start != std::string_view::npos;) {
    const auto next = pem.find(kBegin, start + kBegin.size());
    MemoryBio bio(lib, pem.substr(start, next == std::string_view::npos ? pem.npos : next - start));
    // Moves on before the block is read, so that the continue below cannot meet the same block
    // again. After the last block start is npos and the loop ends.
    start = next;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (bio.get() == nullptr || lib.PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      continue;
    }
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      // d2i_X509 advances the pointer it is given; the copy keeps data at the start of the buffer
      // for the free below.
      const unsigned char* p = data;
      if (X509* cert = lib.d2i_X509(nullptr, &p, len); cert != nullptr) {
        out.emplace_back(cert, lib.X509_free);
      }
    }
    lib.CRYPTO_free(name, __FILE__, __LINE__);
    lib.CRYPTO_free(header, __FILE__, __LINE__);
    lib.CRYPTO_free(data, __FILE__, __LINE__);
  }
  lib.ERR_clear_error();
  return out;
}

// The first certificate in cert_pem must be the one the key belongs to; the others follow in the
// order read. An encrypted key gives "no private key found", since NoPassword supplies no
// password.
common::Result<KeyPair> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto loaded = OpenSsl();
  if (!loaded) return loaded.error();
  const OpenSslLibrary& lib = **loaded;
  KeyPair pair;
  pair.chain = ParseCertificates(cert_pem);
  if (pair.chain.empty()) return common::Error("no certificate found");
  MemoryBio bio(lib, key_pem);
  EVP_PKEY* key = bio.get() != nullptr
                      ? lib.PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassword, nullptr)
                      : nullptr;
  lib.ERR_clear_error();
  if (key == nullptr) return common::Error("no private key found");
  // The pair owns the key from here on, so the mismatch return below frees it too.
  pair.key = KeyPtr(key, lib.EVP_PKEY_free);
  if (lib.X509_check_private_key(pair.chain.front().get(), key) != 1) {
    lib.ERR_clear_error();
    return common::Error("private key does not match certificate");
  }
  return pair;
}

std::string CommonName(const X509_NAME* name) {
  auto loaded = OpenSsl();
  if (!loaded || name == nullptr) return {};
  const OpenSslLibrary& lib = **loaded;
  std::string cn;
  // Starts before the first entry with -1, then searches after the last hit. Each hit overwrites
  // cn, so of CN=a, CN=b the result is b.
  for (int i = lib.X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = lib.X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    const ASN1_STRING* data = lib.X509_NAME_ENTRY_get_data(lib.X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int len = lib.ASN1_STRING_to_UTF8(&utf8, data);
    if (len >= 0) {
      cn.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
      lib.CRYPTO_free(utf8, __FILE__, __LINE__);
    }
  }
  return cn;
}

std::string SubjectCommonName(const X509* cert) {
  auto loaded = OpenSsl();
  if (!loaded || cert == nullptr) return {};
  return CommonName((*loaded)->X509_get_subject_name(cert));
}

// The search returns the extension's index, which may be 0, or a negative number when there is
// none.
bool HasSubjectAltName(const X509* cert) {
  auto loaded = OpenSsl();
  return loaded && cert != nullptr &&
         (*loaded)->X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0;
}

}  // namespace platform::http
