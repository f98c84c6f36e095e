/*
 * Makes test certificates and keys with OpenSSL and hands them out as PEM text. Create builds a
 * self-signed authority, and Issue parses that authority's PEM again to sign a leaf with a freshly
 * generated key; both go through MakeCert. The authority and its leaves store only PEM strings, so
 * OpenSSL objects live no longer than the call that needs them. Failures throw std::runtime_error
 * carrying OpenSSL's queued errors, except that VerifyCertificate returns a failed verification as
 * a code.
 */
#include "testsupport/pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "testsupport/log_archive.hpp"
#include "testsupport/openssl_util.hpp"
#include "testsupport/temp_dir.hpp"

namespace testsupport {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, common::FreeWith<BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, common::FreeWith<GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, common::FreeWith<X509_EXTENSION_free>>;

// Empties OpenSSL's per-thread error queue into the message, oldest error first, so that a later
// failure does not report these errors again.
[[noreturn]] void Fail(const std::string& what) {
  std::string text = what;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  throw std::runtime_error(text);
}

// OpenSSL calls signal failure with 0 or a negative value, while some, such as X509_sign, return a
// length on success, so any positive result passes.
void Check(int ok, const char* what) {
  if (ok <= 0) Fail(what);
}

// Hands over the password given to ParsePrivateKey; without one, refuses
// instead of prompting on the terminal.
int PasswordCallback(char* buf, int size, int, void* user) {
  // The user pointer must be the address of an optional, even when there is no password; both
  // parse functions pass one.
  const auto* password = static_cast<const std::optional<std::string_view>*>(user);
  // A password longer than OpenSSL's buffer is refused, not cut short.
  if (!password->has_value() || (*password)->size() > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buf, (*password)->data(), (*password)->size());
  return static_cast<int>((*password)->size());
}

PkeyPtr GenerateKey(KeyType type) {
  // The arguments after the type name are variadic, so the RSA size must be passed as a real
  // size_t; a plain int would not be converted.
  EVP_PKEY* key = type == KeyType::kRsa2048
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) Fail("generating key");
  return PkeyPtr(key);
}

BioPtr MemBio() {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) Fail("BIO_new");
  return BioPtr(bio);
}

BioPtr MemBio(std::string_view text) {
  // The BIO reads the caller's bytes in place without copying them, so text must outlive it.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) Fail("BIO_new");
  return BioPtr(bio);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
  // freed.
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string CertToPem(X509* cert) {
  auto bio = MemBio();
  Check(PEM_write_bio_X509(bio.get(), cert), "writing certificate");
  return BioText(bio.get());
}

// The password matters only for kEncryptedPkcs8; the other formats write the key unencrypted.
std::string KeyToPem(EVP_PKEY* key, KeyFormat format, std::string_view password) {
  auto bio = MemBio();
  switch (format) {
    case KeyFormat::kPkcs8:
      Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
            "writing PKCS#8 key");
      break;
    case KeyFormat::kEncryptedPkcs8:
      // OpenSSL would fall back to prompting on the terminal.
      if (password.empty()) throw std::invalid_argument("encrypted key needs a password");
      // Declared before the key is written, so the password is on record before any file encrypted
      // with it can exist.
      DeclareSecret(password);
      Check(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), password.data(),
                                          static_cast<int>(password.size()), nullptr, nullptr),
            "writing encrypted PKCS#8 key");
      break;
    case KeyFormat::kSec1:
    case KeyFormat::kPkcs1: {
      const char* type = format == KeyFormat::kSec1 ? "EC" : "RSA";
      // The traditional writer picks its format from the key's type, so without this check an RSA
      // key requested as kSec1 would come out as PKCS#1.
      if (!EVP_PKEY_is_a(key, type)) {
        throw std::runtime_error(std::string("key is not an ") + type + " key");
      }
      Check(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                 nullptr),
            "writing traditional key");
      break;
    }
  }
  return BioText(bio.get());
}

void SetName(X509* cert, const std::string& common_name) {
  // This is the certificate's own name object, edited in place and not to be freed here.
  X509_NAME* name = X509_get_subject_name(cert);
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.data()),
                                   static_cast<int>(common_name.size()), -1, 0),
        "setting common name");
}

void SetTime(ASN1_TIME* field, std::chrono::system_clock::time_point when,
             const std::string& text) {
  // A non-empty text wins over the time point and must be a valid X.509 time string, or Check
  // throws.
  if (!text.empty()) {
    Check(ASN1_TIME_set_string_X509(field, text.c_str()), "setting validity");
    return;
  }
  if (ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(when)) == nullptr) {
    Fail("setting validity");
  }
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. X509_add_ext adds a copy, so ext still frees its own object.
void AddConfExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext) Fail(std::string("building extension ") + value);
  Check(X509_add_ext(cert, ext.get(), -1), "adding extension");
}

void AddSubjectAltNames(X509* cert, const CertOptions& options) {
  if (options.dns_names.empty() && options.ip_addresses.empty()) return;
  NamesPtr names(GENERAL_NAMES_new());
  if (!names) Fail("GENERAL_NAMES_new");
  for (const auto& dns : options.dns_names) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (name == nullptr || text == nullptr ||
        ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) <= 0) {
      // Both free functions accept null, so this cleanup also covers the case where only one
      // allocation succeeded.
      GENERAL_NAME_free(name);
      ASN1_IA5STRING_free(text);
      Fail("building DNS name " + dns);
    }
    // From here name owns text, and after a successful push the list owns name. That is why a
    // failed push frees name alone.
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
      GENERAL_NAME_free(name);
      Fail("adding DNS name");
    }
  }
  for (const auto& ip : options.ip_addresses) {
    ASN1_OCTET_STRING* octets = a2i_IPADDRESS(ip.c_str());
    if (octets == nullptr) Fail("not an IP address: " + ip);
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) {
      ASN1_OCTET_STRING_free(octets);
      Fail("GENERAL_NAME_new");
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, octets);
    if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
      GENERAL_NAME_free(name);
      Fail("adding IP address");
    }
  }
  Check(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT),
        "adding subjectAltName");
}

// Builds and signs a certificate for key. A null issuer makes it self-signed.
X509Ptr MakeCert(const CertOptions& options, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  // The order below matters: subject before issuer, public key before the key identifier, and the
  // signature after everything it covers.
  X509Ptr cert(X509_new());
  if (!cert) Fail("X509_new");
  Check(X509_set_version(cert.get(), X509_VERSION_3), "setting version");

  BnPtr serial(BN_new());
  if (!serial) Fail("BN_new");
  // At most 127 bits keeps the serial positive and within 16 bytes in DER. Being random, serials
  // need no counter shared between certificates.
  Check(BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "random serial");
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    Fail("setting serial");
  }
  SetName(cert.get(), options.common_name);
  // A self-signed certificate copies its own subject here, so SetName must already have run.
  Check(X509_set_issuer_name(cert.get(),
                             X509_get_subject_name(issuer != nullptr ? issuer : cert.get())),
        "setting issuer");
  SetTime(X509_getm_notBefore(cert.get()), options.not_before, options.not_before_text);
  SetTime(X509_getm_notAfter(cert.get()), options.not_after, options.not_after_text);
  Check(X509_set_pubkey(cert.get(), key), "setting public key");

  X509V3_CTX ctx;
  // The extension builders take the issuer's key identifier and the subject's public key from this
  // context.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  AddConfExtension(cert.get(), &ctx, NID_basic_constraints,
                   options.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  // keyEncipherment is added only for RSA leaves, since an EC key cannot encrypt a session key
  // directly.
  const char* usage = options.is_ca                    ? "critical,keyCertSign,cRLSign"
                      : EVP_PKEY_is_a(key, "RSA") != 0 ? "critical,digitalSignature,keyEncipherment"
                                                       : "critical,digitalSignature";
  AddConfExtension(cert.get(), &ctx, NID_key_usage, usage);
  AddConfExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) {
    // With "always", building fails if the issuer has no subject key identifier; authorities made
    // by Create have one.
    AddConfExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  }
  // With neither flag set, the extension is left out altogether, as for the authority made by
  // Create.
  if (options.server_auth || options.client_auth) {
    const char* eku = options.server_auth && options.client_auth ? "serverAuth,clientAuth"
                      : options.server_auth                      ? "serverAuth"
                                                                 : "clientAuth";
    AddConfExtension(cert.get(), &ctx, NID_ext_key_usage, eku);
  }
  AddSubjectAltNames(cert.get(), options);

  Check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()),
        "signing certificate");
  return cert;
}

std::filesystem::path WithSuffix(const std::filesystem::path& dir, std::string_view stem,
                                 std::string_view suffix) {
  return dir / (std::string(stem) + std::string(suffix));
}

}  // namespace

X509Ptr ParseCertificate(std::string_view pem) {
  auto bio = MemBio(pem);
  // An empty optional makes PasswordCallback refuse encrypted input instead of letting OpenSSL
  // prompt.
  std::optional<std::string_view> none;
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, PasswordCallback, &none);
  if (cert == nullptr) Fail("parsing certificate");
  return X509Ptr(cert);
}

PkeyPtr ParsePrivateKey(std::string_view pem, std::optional<std::string_view> password) {
  auto bio = MemBio(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback, &password);
  if (key == nullptr) Fail("parsing private key");
  return PkeyPtr(key);
}

// Returns X509_V_OK or OpenSSL's verification error, for example X509_V_ERR_CERT_HAS_EXPIRED; it
// throws only if parsing or setup fails. A purpose of 0 skips the purpose check.
int VerifyCertificate(std::string_view cert_pem, std::string_view ca_pem, int purpose) {
  auto cert = ParseCertificate(cert_pem);
  auto ca = ParseCertificate(ca_pem);
  X509StorePtr store(X509_STORE_new());
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx) Fail("X509_STORE_new");
  Check(X509_STORE_add_cert(store.get(), ca.get()), "adding trust anchor");
  Check(X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr), "X509_STORE_CTX_init");
  if (purpose != 0) Check(X509_STORE_CTX_set_purpose(ctx.get(), purpose), "setting purpose");
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  // Drops errors queued by the failed verification so that a later Fail does not report them. The
  // result itself is kept in ctx.
  ERR_clear_error();
  return X509_STORE_CTX_get_error(ctx.get());
}

CertificateAuthority::CertificateAuthority(std::string cert_pem, std::string key_pem)
    : cert_pem_(std::move(cert_pem)), key_pem_(std::move(key_pem)) {}

CertificateAuthority CertificateAuthority::Create(std::string common_name) {
  CertOptions options;
  options.common_name = std::move(common_name);
  // The names and usage flags are reset explicitly, so the authority gets no subjectAltName and no
  // extended key usage, whatever CertOptions defaults to.
  options.dns_names.clear();
  options.ip_addresses.clear();
  options.server_auth = false;
  options.client_auth = false;
  options.not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 3650);
  options.is_ca = true;
  auto key = GenerateKey(KeyType::kEcP256);
  auto cert = MakeCert(options, key.get(), nullptr, nullptr);
  return CertificateAuthority(CertToPem(cert.get()),
                              KeyToPem(key.get(), KeyFormat::kPkcs8, kTestKeyPassword));
}

// Changes nothing in the authority, so it can be called repeatedly; each leaf gets its own key and
// serial and carries the authority's certificate as its ca_pem.
Leaf CertificateAuthority::Issue(const CertOptions& options) const {
  auto ca_cert = ParseCertificate(cert_pem_);
  auto ca_key = ParsePrivateKey(key_pem_);
  auto key = GenerateKey(options.key_type);
  auto cert = MakeCert(options, key.get(), ca_cert.get(), ca_key.get());
  return Leaf{CertToPem(cert.get()), KeyToPem(key.get(), KeyFormat::kPkcs8, kTestKeyPassword),
              cert_pem_};
}

PemFiles CertificateAuthority::WritePemFiles(const std::filesystem::path& dir,
                                             std::string_view stem) const {
  PemFiles files{WithSuffix(dir, stem, ".crt"), WithSuffix(dir, stem, ".key"), {}};
  // A self-signed authority is its own trust anchor, so ca names the same file as cert.
  files.ca = files.cert;
  WriteFile(files.cert, cert_pem_, 0644);
  WriteFile(files.key, key_pem_, 0600);
  return files;
}

std::string Leaf::KeyPem(KeyFormat format, std::string_view password) const {
  // The stored key is already PKCS#8; other formats are re-encoded from it, and asking for kPkcs1
  // on an EC key throws.
  if (format == KeyFormat::kPkcs8) return key_pem;
  auto key = ParsePrivateKey(key_pem);
  return KeyToPem(key.get(), format, password);
}

PemFiles Leaf::WritePemFiles(const std::filesystem::path& dir, std::string_view stem,
                             KeyFormat format, std::string_view password) const {
  // With the stem "web" this gives web.crt, web.key and web-ca.crt.
  PemFiles files{WithSuffix(dir, stem, ".crt"), WithSuffix(dir, stem, ".key"),
                 WithSuffix(dir, stem, "-ca.crt")};
  WriteFile(files.cert, cert_pem, 0644);
  WriteFile(files.key, KeyPem(format, password), 0600);
  WriteFile(files.ca, ca_pem, 0644);
  return files;
}

}  // namespace testsupport
