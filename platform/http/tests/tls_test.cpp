/*
 * Tests the TLS helpers: the OpenSSL function table, the PEM readers, key pair loading and the
 * certificate name queries. Most inputs come from a certificate authority created inside the test,
 * which issues leaves with the wanted key type and names. Damaged or foreign PEM text is written
 * by hand or joined to those certificates.
 */
#include "platform/http/tls.hpp"

#include <gtest/gtest.h>

#include "openssl_library.hpp"
#include "testsupport/pki.hpp"

namespace platform::http {
namespace {

// This test binary links OpenSSL, as the services do: objects made by their
// own OpenSSL calls and by the core's table must belong to one library.
TEST(OpenSslLibrary, IsTheLinkedOpenSslWhereThereIsOne) {
  auto lib = OpenSsl();
  ASSERT_TRUE(lib) << lib.error().Text();
  // Equal addresses show that the table and the test's direct calls reach the same function, not a
  // second loaded copy.
  EXPECT_EQ((*lib)->X509_free, &::X509_free);
  EXPECT_EQ((*lib)->SSL_CTX_new, &::SSL_CTX_new);
}

TEST(ParseCertificates, TakesEveryCertificateAndSkipsOtherBlocks) {
  auto ca = testsupport::CertificateAuthority::Create();
  auto leaf = ca.Issue();
  // Four pieces go in: a key, a stray line, the leaf and the CA. The two certificates come out.
  EXPECT_EQ(ParseCertificates(leaf.key_pem + "junk\n" + leaf.cert_pem + ca.CertPem()).size(), 2u);
  // Text without certificates gives an empty list, not an error.
  EXPECT_TRUE(ParseCertificates("no pem here").empty());
  EXPECT_TRUE(ParseCertificates(leaf.key_pem).empty());
}

TEST(ParseCertificates, SkipsADamagedBlockAndReadsOn) {
  auto ca = testsupport::CertificateAuthority::Create();
  auto leaf = ca.Issue();
  const std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n%%%%\n-----END CERTIFICATE-----\n";
  const std::string unterminated = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  // The good CA certificate comes right after the unterminated block, so the reader must start
  // afresh at the next BEGIN line instead of swallowing it. Two of the four blocks survive.
  EXPECT_EQ(ParseCertificates(leaf.cert_pem + bad_base64 + unterminated + ca.CertPem()).size(), 2u);
}

TEST(FirstPemBlock, TakesTheFirstBlockWhateverItsType) {
  auto ca = testsupport::CertificateAuthority::Create();
  auto leaf = ca.Issue();
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> want_type;  // none: no block
  };
  const std::vector<Case> cases = {
      {"KeyBeforeCertificate", leaf.key_pem + leaf.cert_pem, "PRIVATE KEY"},
      {"TextBeforeTheBlockSkipped", "notes\n" + leaf.cert_pem, "CERTIFICATE"},
      {"NoBlock", "no pem here", std::nullopt},
      {"Unterminated", "-----BEGIN CERTIFICATE-----\nMIIB\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto block = FirstPemBlock(c.text);
    // Compares presence first, so the type check below runs only when a block was both found and
    // expected.
    ASSERT_EQ(block.has_value(), c.want_type.has_value());
    if (!block) continue;
    EXPECT_EQ(block->type, *c.want_type);
    EXPECT_FALSE(block->der.empty());
  }
  // The bytes are the block's own: they parse as the certificate.
  const auto cert = FirstPemBlock(leaf.cert_pem);
  ASSERT_TRUE(cert);
  // d2i_X509 advances the pointer it is given, so it gets this separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(cert->der.data());
  const std::unique_ptr<X509, decltype(&X509_free)> parsed(
      d2i_X509(nullptr, &p, static_cast<long>(cert->der.size())), X509_free);
  EXPECT_NE(parsed, nullptr);
}

// Covers PKCS #8 and SEC 1 for an EC key and PKCS #1 for an RSA key, each paired with a leaf and
// its CA.
TEST(ParseKeyPair, ReadsEveryUnencryptedKeyForm) {
  auto ca = testsupport::CertificateAuthority::Create();
  struct Case {
    testsupport::KeyType type;
    testsupport::KeyFormat format;
  };
  for (const auto& c : std::vector<Case>{
           {testsupport::KeyType::kEcP256, testsupport::KeyFormat::kPkcs8},
           {testsupport::KeyType::kEcP256, testsupport::KeyFormat::kSec1},
           {testsupport::KeyType::kRsa2048, testsupport::KeyFormat::kPkcs1},
       }) {
    testsupport::CertOptions options;
    options.key_type = c.type;
    auto leaf = ca.Issue(options);
    auto pair = ParseKeyPair(leaf.cert_pem + ca.CertPem(), leaf.KeyPem(c.format));
    ASSERT_TRUE(pair) << pair.error().Text();
    // The CA certificate is kept behind the leaf, so the chain has two entries.
    EXPECT_EQ(pair->chain.size(), 2u);
  }
}

TEST(ParseKeyPair, Errors) {
  auto ca = testsupport::CertificateAuthority::Create();
  auto leaf = ca.Issue();
  // Issued by the same CA but with its own key, which makes the mismatch case fail on the key
  // alone.
  auto other = ca.Issue();
  struct Case {
    std::string cert;
    std::string key;
    std::string want;
  };
  // An encrypted key gives the same message as an absent one. Both inputs are valid PEM in the
  // mismatch case, so that error comes from comparing the two.
  for (const auto& c : std::vector<Case>{
           {"", leaf.key_pem, "no certificate found"},
           {leaf.cert_pem, "", "no private key found"},
           {leaf.cert_pem, leaf.KeyPem(testsupport::KeyFormat::kEncryptedPkcs8),
            "no private key found"},
           {leaf.cert_pem, other.key_pem, "private key does not match certificate"},
       }) {
    auto pair = ParseKeyPair(c.cert, c.key);
    ASSERT_FALSE(pair) << c.want;
    EXPECT_EQ(pair.error().Text(), c.want);
  }
}

TEST(CertificateNames, CommonNameAndAltNamePresence) {
  auto ca = testsupport::CertificateAuthority::Create("Names CA");
  struct Case {
    std::string common_name;
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;
    bool has_alt_name;
  };
  // The flag follows from the alternative names alone: a DNS name or an IP address sets it, while
  // a common name that looks like a host does not.
  for (const auto& c : std::vector<Case>{
           {"server.example", {"server.example"}, {}, true},
           {"legacy.example", {}, {}, false},
           {"127.0.0.1", {}, {"127.0.0.1"}, true},
           {"caf\xc3\xa9.example", {}, {}, false},  // UTF-8 kept as is
       }) {
    testsupport::CertOptions options;
    options.common_name = c.common_name;
    options.dns_names = c.dns_names;
    options.ip_addresses = c.ip_addresses;
    auto certs = ParseCertificates(ca.Issue(options).cert_pem);
    ASSERT_EQ(certs.size(), 1u) << c.common_name;
    EXPECT_EQ(SubjectCommonName(certs.front().get()), c.common_name);
    EXPECT_EQ(HasSubjectAltName(certs.front().get()), c.has_alt_name) << c.common_name;
  }
  auto ca_cert = ParseCertificates(ca.CertPem());
  ASSERT_EQ(ca_cert.size(), 1u);
  EXPECT_EQ(SubjectCommonName(ca_cert.front().get()), "Names CA");
  // Both queries accept a null certificate and answer as if it had no names.
  EXPECT_EQ(SubjectCommonName(nullptr), "");
  EXPECT_FALSE(HasSubjectAltName(nullptr));
}

}  // namespace
}  // namespace platform::http
