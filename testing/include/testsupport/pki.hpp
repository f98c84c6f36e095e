#pragma once

// Certificates and keys made on the fly for tests: a P-256 CA, leaves it signs
// with chosen names, key usages and validity, and the keys in every PEM form
// the code under test has to read. Failures throw std::runtime_error carrying
// the OpenSSL error text; this library is only used by tests.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Password used for encrypted PKCS#8 keys when the caller gives none.
inline constexpr std::string_view kTestKeyPassword = "test-key-password";

enum class KeyType {
  kEcP256,
  kRsa2048,
};

enum class KeyFormat {
  kPkcs8,           // "PRIVATE KEY", any key type
  kEncryptedPkcs8,  // "ENCRYPTED PRIVATE KEY" (AES-256-CBC, PBKDF2)
  kSec1,            // "EC PRIVATE KEY", EC keys only
  kPkcs1,           // "RSA PRIVATE KEY", RSA keys only
};

struct CertOptions {
  std::string common_name = "localhost";
  // Both lists empty: no subjectAltName extension at all (a CN-only certificate).
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  // Neither set: no extendedKeyUsage extension.
  bool server_auth = true;
  bool client_auth = true;
  std::chrono::system_clock::time_point not_before =
      std::chrono::system_clock::now() - std::chrono::hours(1);
  std::chrono::system_clock::time_point not_after =
      std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
  // When set, ASN.1 times ("99991231235959Z") in place of the two above, for
  // dates the clock cannot hold.
  std::string not_before_text = {};
  std::string not_after_text = {};
  // A CA certificate signed by the issuing CA (an intermediate).
  bool is_ca = false;
  KeyType key_type = KeyType::kEcP256;
};

// Paths of files written by WritePemFiles.
struct PemFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
  std::filesystem::path ca;  // certificate of the issuing CA
};

struct Leaf {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8, unencrypted
  std::string ca_pem;   // certificate of the CA that signed this one

  // The private key in the given form; throws when the form does not fit the
  // key type (SEC 1 for RSA, PKCS#1 for EC) or the password is empty.
  [[nodiscard]] std::string KeyPem(KeyFormat format,
                                   std::string_view password = kTestKeyPassword) const;

  // Writes <stem>.crt, <stem>.key (mode 0600) and <stem>-ca.crt into dir.
  PemFiles WritePemFiles(const std::filesystem::path& dir, std::string_view stem = "leaf",
                         KeyFormat format = KeyFormat::kPkcs8,
                         std::string_view password = kTestKeyPassword) const;
};

class CertificateAuthority {
 public:
  // A self-signed P-256 CA valid from an hour ago for ten years.
  static CertificateAuthority Create(std::string common_name = "Test CA");

  [[nodiscard]] const std::string& CertPem() const { return cert_pem_; }
  [[nodiscard]] const std::string& KeyPem() const { return key_pem_; }

  [[nodiscard]] Leaf Issue(const CertOptions& options = {}) const;

  // Writes <stem>.crt and <stem>.key (mode 0600); ca is the same path as cert.
  PemFiles WritePemFiles(const std::filesystem::path& dir, std::string_view stem = "ca") const;

 private:
  CertificateAuthority(std::string cert_pem, std::string key_pem);

  std::string cert_pem_;
  std::string key_pem_;  // PKCS#8
};

}  // namespace testsupport
