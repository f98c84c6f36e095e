#include "bridgecli/pki/pki.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <iostream>
#include <memory>

#include "core/free_with.hpp"
#include "core/os_error.hpp"
#include "core/strings.hpp"
#include "platform/http/tls.hpp"

namespace bridgecli::pki {
namespace {

using common::Error;
using common::Result;
using common::Status;

using common::FreeWith;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, FreeWith<GENERAL_NAMES_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeWith<PKCS8_PRIV_KEY_INFO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, FreeWith<X509_EXTENSION_free>>;

constexpr int kSerialBytes = 16;  // serials are uniform in [0, 2^128)

// The oldest queued library error (the queue is emptied), or fallback.
std::string LibraryError(const std::string& fallback) {
  unsigned long code = ERR_get_error();
  std::string text = fallback;
  if (code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text = buf.data();
  }
  ERR_clear_error();
  return text;
}

Result<X509Ptr> ParseDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Error(LibraryError("x509: malformed certificate"));
  if (p != end) return Error("x509: trailing data");
  return cert;
}

std::string ToPem(const X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Result<KeyPtr> GeneratePrivateKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Error("failed to generate private key: " + LibraryError("key generation"));
  return key;
}

Result<BnPtr> GenerateSerialNumber() {
  std::array<unsigned char, kSerialBytes> bytes{};
  if (RAND_bytes(bytes.data(), kSerialBytes) != 1) {
    return Error("failed to generate serial number: " + LibraryError("random source"));
  }
  BnPtr bn(BN_bin2bn(bytes.data(), kSerialBytes, nullptr));
  if (!bn) return Error("failed to generate serial number: " + LibraryError("bignum"));
  return bn;
}

Status AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return Error(LibraryError("cannot set subject"));
  }
  return {};
}

Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Error(LibraryError("cannot add extension"));
  }
  return {};
}

Status AddSubjectAltNames(X509* cert, const std::vector<std::string>& dns) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  for (const auto& n : dns) {
    for (char c : n) {
      if (static_cast<unsigned char>(c) > 0x7f) {
        return Error("x509: " + common::Quote(n) + " cannot be encoded as an IA5String");
      }
    }
    GENERAL_NAME* gen = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, n.data(), static_cast<int>(n.size()));
    GENERAL_NAME_set0_value(gen, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(names.get(), gen);
  }
  for (const char* ip : {"127.0.0.1", "::1"}) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gen, GEN_IPADD, a2i_IPADDRESS(ip));
    sk_GENERAL_NAME_push(names.get(), gen);
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Error(LibraryError("cannot add subject alternative names"));
  }
  return {};
}

struct Template {
  std::string common_name;
  bool is_ca = false;
  std::vector<std::string> dns_names;
};

// A certificate of subject key `key`, signed by `signer` under `issuer`
// (the certificate itself when issuer is null).
Result<X509Ptr> CreateCertificate(const Template& t, EVP_PKEY* key, X509* issuer,
                                  EVP_PKEY* signer) {
  auto serial = GenerateSerialNumber();
  if (!serial) return serial.error();
  X509Ptr cert(X509_new());
  if (!cert) return Error(LibraryError("out of memory"));
  X509* c = cert.get();
  X509_set_version(c, X509_VERSION_3);
  if (BN_to_ASN1_INTEGER(serial->get(), X509_get_serialNumber(c)) == nullptr) {
    return Error(LibraryError("cannot set serial number"));
  }
  const std::time_t now = std::time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(c), now) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(c), now + kValidity.count()) == nullptr) {
    return Error(LibraryError("cannot set validity"));
  }
  X509_NAME* subject = X509_get_subject_name(c);
  if (auto st = AddNameEntry(subject, "O", kOrganization); !st) return st.error();
  if (auto st = AddNameEntry(subject, "CN", t.common_name); !st) return st.error();
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  if (X509_set_pubkey(c, key) != 1) return Error(LibraryError("cannot set public key"));

  X509* iss = issuer != nullptr ? issuer : c;
  Status st;
  if (t.is_ca) {
    st = AddExtension(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (st) st = AddExtension(c, iss, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    if (st) st = AddExtension(c, iss, NID_subject_key_identifier, "hash");
  } else {
    st = AddExtension(c, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    if (st) st = AddExtension(c, iss, NID_ext_key_usage, "serverAuth,clientAuth");
    if (st) st = AddExtension(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    if (st) st = AddExtension(c, iss, NID_authority_key_identifier, "keyid:always");
    if (st) st = AddSubjectAltNames(c, t.dns_names);
  }
  if (!st) return st.error();
  if (X509_sign(c, signer, EVP_sha256()) <= 0) return Error(LibraryError("cannot sign"));
  return cert;
}

Result<std::string> ReadFile(const std::string& path) {
  auto text = common::ReadWholeFile(path);
  if (!text) return common::Wrap("failed to read file " + path, text.error());
  return text;
}

Result<std::string> ReadAndValidateCertificate(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text.error();
  const auto block = platform::http::FirstPemBlock(*text);
  if (!block) return Error("failed to decode PEM block from " + path);
  if (block->type != "CERTIFICATE")
    return Error("expected CERTIFICATE PEM block, got " + block->type);
  if (auto cert = ParseDER(block->der); !cert) {
    return common::Wrap("failed to parse certificate", cert.error());
  }
  return text;
}

Result<std::string> ReadAndValidatePrivateKey(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text.error();
  const auto block = platform::http::FirstPemBlock(*text);
  if (!block) return Error("failed to decode PEM block from " + path);
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  const long len = static_cast<long>(block->der.size());
  if (block->type == "PRIVATE KEY") {
    Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    KeyPtr key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    if (!key) return Error("failed to parse PKCS8 private key: " + LibraryError("malformed key"));
  } else if (block->type == "EC PRIVATE KEY" || block->type == "RSA PRIVATE KEY") {
    const bool ec = block->type[0] == 'E';
    KeyPtr key(d2i_PrivateKey(ec ? EVP_PKEY_EC : EVP_PKEY_RSA, nullptr, &p, len));
    if (!key) {
      return Error(std::string(ec ? "failed to parse EC private key: "
                                  : "failed to parse RSA private key: ") +
                   LibraryError("malformed key"));
    }
  } else {
    return Error("unsupported private key type: " + block->type);
  }
  return text;
}

Result<X509Ptr> FirstCertificate(const std::string& pem, const std::string& decode_error,
                                 const std::string& parse_context) {
  const auto block = platform::http::FirstPemBlock(pem);
  if (!block) return Error(decode_error);
  auto cert = ParseDER(block->der);
  if (!cert) return common::Wrap(parse_context, cert.error());
  return cert;
}

// One step of path validation: may the parent sign, and did it sign the child?
Status CheckSignatureFrom(X509* child, X509* parent) {
  const uint32_t flags = X509_get_extension_flags(parent);
  const bool v3 = X509_get_version(parent) == X509_VERSION_3;
  if ((v3 && (flags & EXFLAG_BCONS) == 0) ||
      ((flags & EXFLAG_BCONS) != 0 && (flags & EXFLAG_CA) == 0) ||
      ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(parent) & KU_KEY_CERT_SIGN) == 0)) {
    return Error(
        "x509: invalid signature: parent certificate cannot sign this kind of certificate");
  }
  EVP_PKEY* pub = X509_get0_pubkey(parent);
  if (pub == nullptr || X509_verify(child, pub) != 1) {
    ERR_clear_error();
    return Error("x509: signature verification failed");
  }
  return {};
}

std::vector<std::string> DNSNamesOf(X509* cert) {
  std::vector<std::string> out;
  NamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names.get(), i);
    if (gen->type != GEN_DNS) continue;
    const ASN1_STRING* s = gen->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  return out;
}

std::string FirstOrganization(X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(name, NID_organizationName, -1);
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  const int len =
      ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (len < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

Result<std::string> SystemHostname() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) {
    return Error("hostname: " + common::ErrnoText(errno));
  }
  return std::string(buf.data());
}

std::string AddressText(const sockaddr* sa) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  const void* src =
      sa->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  if (::inet_ntop(sa->sa_family, src, buf.data(), buf.size()) == nullptr) return {};
  return buf.data();
}

std::vector<std::string> SystemResolve(const std::string& name) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (std::string a = AddressText(ai->ai_addr); !a.empty()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

std::vector<std::string> SystemReverse(const std::string& address) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return {};
  }
  std::array<char, NI_MAXHOST> host{};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host.data(), host.size(), nullptr, 0,
                    NI_NAMEREQD) != 0) {
    return {};
  }
  return {host.data()};
}

std::ostream& Warnings(const System& sys) {
  return sys.warnings != nullptr ? *sys.warnings : std::cerr;
}

}  // namespace

const System& HostSystem() {
  static const System sys{SystemHostname, SystemResolve, SystemReverse, nullptr};
  return sys;
}

std::string LookupFQDN(const std::string& hostname, const System& sys) {
  const auto addresses = sys.resolve(hostname);
  if (addresses.empty()) return {};
  const auto names = sys.reverse(addresses.front());
  if (names.empty()) return {};
  std::string name = names.front();
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

std::vector<std::string> BuildDNSNames(const std::vector<std::string>& extra_names,
                                       const System& sys) {
  std::vector<std::string> names{"localhost"};
  auto add = [&names](const std::string& n) {
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  auto host = sys.hostname();
  if (host && !host->empty()) {
    add(*host);
    add(LookupFQDN(*host, sys));
  }
  for (const auto& n : extra_names) add(n);
  return names;
}

Result<Bundle> GenerateWithDNSNames(const std::vector<std::string>& extra_names,
                                    const System& sys) {
  auto ca_key = GeneratePrivateKey();
  if (!ca_key) return ca_key.error();
  auto ca = CreateCertificate({kCACommonName, true, {}}, ca_key->get(), nullptr, ca_key->get());
  if (!ca) return common::Wrap("failed to create CA certificate", ca.error());
  const std::string ca_pem = ToPem(ca->get());
  // The issuer is the CA as it reads back, as a verifier will see it.
  auto parsed_ca = FirstCertificate(ca_pem, "failed to parse CA certificate: no PEM block",
                                    "failed to parse CA certificate");
  if (!parsed_ca) return parsed_ca.error();

  auto key = GeneratePrivateKey();
  if (!key) return key.error();
  const auto names = BuildDNSNames(extra_names, sys);
  auto cert =
      CreateCertificate({names.front(), false, names}, key->get(), parsed_ca->get(), ca_key->get());
  if (!cert) return common::Wrap("failed to create server certificate", cert.error());

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key->get(), nullptr, nullptr, 0,
                                                   nullptr, nullptr) != 1) {
    return Error("failed to marshal private key: " + LibraryError("cannot encode key"));
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  Bundle out;
  out.CACertificate = ca_pem;
  out.Certificate = ToPem(cert->get());
  out.PrivateKey.assign(data, static_cast<std::size_t>(len));
  OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  return out;
}

Status VerifyCertSignedByCA(const std::string& ca_pem, const std::string& cert_pem) {
  const auto ca_block = platform::http::FirstPemBlock(ca_pem);
  if (!ca_block) return Error("failed to decode CA PEM");
  auto ca = ParseDER(ca_block->der);
  if (!ca) return common::Wrap("failed to parse CA certificate", ca.error());
  const auto cert_block = platform::http::FirstPemBlock(cert_pem);
  if (!cert_block) return Error("failed to decode certificate PEM");
  auto cert = ParseDER(cert_block->der);
  if (!cert) return common::Wrap("failed to parse certificate", cert.error());
  if (auto st = CheckSignatureFrom(cert->get(), ca->get()); !st) {
    return common::Wrap("certificate is not signed by the provided CA", st.error());
  }
  return {};
}

Result<Bundle> LoadFromFiles(const std::string& ca_path, const std::string& cert_path,
                             const std::string& key_path, const System& sys) {
  auto ca = ReadAndValidateCertificate(ca_path);
  if (!ca) return common::Wrap("invalid CA certificate", ca.error());
  auto cert = ReadAndValidateCertificate(cert_path);
  if (!cert) return common::Wrap("invalid certificate", cert.error());
  auto key = ReadAndValidatePrivateKey(key_path);
  if (!key) return common::Wrap("invalid private key", key.error());
  if (auto pair = platform::http::ParseKeyPair(*cert, *key); !pair) {
    return common::Wrap("certificate and private key do not match", pair.error());
  }
  if (auto st = VerifyCertSignedByCA(*ca, *cert); !st) return st.error();
  WarnIfHostnameNotInSANs(*cert, sys);
  return Bundle{std::move(*ca), std::move(*cert), std::move(*key)};
}

Result<bool> IsBridgeManagedCert(const std::string& ca_path, const std::string& cert_path) {
  auto ca_text = common::ReadWholeFile(ca_path);
  if (!ca_text) return common::Wrap("failed to read CA certificate", ca_text.error());
  auto ca = FirstCertificate(*ca_text, "failed to decode CA PEM from " + ca_path,
                             "failed to parse CA certificate");
  if (!ca) return ca.error();
  if (platform::http::SubjectCommonName(ca->get()) != kCACommonName ||
      FirstOrganization(ca->get()) != kOrganization ||
      !CheckSignatureFrom(ca->get(), ca->get()).ok()) {
    return false;
  }
  auto cert_text = common::ReadWholeFile(cert_path);
  if (!cert_text) return common::Wrap("failed to read server certificate", cert_text.error());
  auto cert = FirstCertificate(*cert_text, "failed to decode server cert PEM from " + cert_path,
                               "failed to parse server certificate");
  if (!cert) return cert.error();
  return CheckSignatureFrom(cert->get(), ca->get()).ok();
}

void WarnIfHostnameNotInSANs(const std::string& cert_pem, const System& sys) {
  auto host = sys.hostname();
  if (!host || host->empty()) return;
  const auto block = platform::http::FirstPemBlock(cert_pem);
  if (!block) return;
  auto cert = ParseDER(block->der);
  if (!cert) return;
  const auto names = DNSNamesOf(cert->get());
  if (std::find(names.begin(), names.end(), *host) != names.end()) return;
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : " ") + n;
  Warnings(sys) << "WARNING: hostname " << common::Quote(*host)
                << " is not in the certificate's SANs [" << list
                << "]; mTLS connections using the hostname may fail\n";
}

}  // namespace bridgecli::pki
