/*
 * Checks what the TLS builders make of PEM files without opening a connection: the exact error
 * text for bad input, the key encodings they take, and the settings that follow from valid input.
 * The fixture writes one valid set of files and several unsuitable ones, and the tables combine
 * their paths. Cases with more than one fault also fix the order of the checks, since only the
 * first fault found is reported. ServerTLS yields an SSL_CTX that is examined through OpenSSL's
 * getters, while the client builders yield an object whose fields are read directly.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "common/tlsconfig/tlsconfig.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/temp_dir.hpp"

namespace common::tlsconfig {
namespace {

using testsupport::KeyFormat;

class TLSConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = leaf_.WritePemFiles(dir_.Path(), "leaf");
    ca = files_.ca.string();
    cert = files_.cert.string();
    key = files_.key.string();
    // Only the path is formed; nothing is written there, so opening it must fail.
    missing = (dir_ / "missing.pem").string();
    keyOnly = dir_.Write("key-only.pem", leaf_.key_pem).string();
    noPem = dir_.Write("no-pem.txt", "just some text\n").string();
    // A key block ahead of a usable CA certificate, to show that a CA bundle may hold blocks of
    // other kinds.
    keyThenCert = dir_.Write("key-then-cert.pem", leaf_.key_pem + ca_.CertPem()).string();
    // The CA's own key is well formed but does not belong to the leaf certificate, which makes it
    // the mismatch case.
    otherKey = dir_.Write("other.key", ca_.KeyPem()).string();
  }

  template <class T>
  static std::string ErrorText(const Result<T>& r) {
    // Success gets a text of its own, so a table needs just one expected string for either
    // outcome.
    return r.ok() ? "<ok>" : r.error().Text();
  }

  testsupport::TempDir dir_;
  testsupport::CertificateAuthority ca_ = testsupport::CertificateAuthority::Create();
  // Issued from ca_ during construction, so ca_ must stay declared above it.
  testsupport::Leaf leaf_ = ca_.Issue();
  testsupport::PemFiles files_;
  std::string ca, cert, key, missing, keyOnly, noPem, keyThenCert, otherKey;
};

TEST_F(TLSConfigTest, ServerErrors) {
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string want;
  };
  // Blank settings are reported in the order cert, key, ca: with all three blank the message names
  // pki.cert, and with key and ca blank it names pki.key. The pair is then loaded before the CA
  // file is read, so a missing CA together with a mismatched key reports the key. The bare names
  // ca, cert and key here are the fixture's paths, not the members of Case.
  const std::vector<Case> cases = {
      {"valid, paths with blanks", " " + ca + " ", cert + "\n", "\t" + key, "<ok>"},
      {"ca with a key block first", keyThenCert, cert, key, "<ok>"},
      {"cert blank first", "", " ", "", "PKI is required: missing pki.cert"},
      {"key blank", "", cert, " ", "PKI is required: missing pki.key"},
      {"ca blank", "  ", cert, key, "PKI is required: missing pki.ca"},
      {"cert missing", ca, missing, key,
       "load server cert/key: open " + missing + ": no such file or directory"},
      {"key missing", ca, cert, missing,
       "load server cert/key: open " + missing + ": no such file or directory"},
      {"key of another certificate", ca, cert, otherKey,
       "load server cert/key: private key does not match certificate"},
      {"cert file without certificate", ca, keyOnly, key,
       "load server cert/key: no certificate found"},
      {"key file without key", ca, cert, cert, "load server cert/key: no private key found"},
      {"key checked before ca", missing, cert, otherKey,
       "load server cert/key: private key does not match certificate"},
      {"ca missing", missing, cert, key,
       "read CA bundle: open " + missing + ": no such file or directory"},
      {"ca holding only a key", keyOnly, cert, key, "invalid CA PEM: " + keyOnly},
      {"ca without PEM", noPem, cert, key, "invalid CA PEM: " + noPem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(ServerTLS(c.ca, c.cert, c.key, true, 0, {})), c.want);
  }
}

TEST_F(TLSConfigTest, KeyForms) {
  testsupport::CertOptions rsa;
  rsa.key_type = testsupport::KeyType::kRsa2048;
  const testsupport::Leaf rsaLeaf = ca_.Issue(rsa);
  struct Case {
    const char* name;
    const testsupport::Leaf* leaf;
    KeyFormat format;
    bool ok;
  };
  // An encrypted key is reported as if the file held no key at all, and that wording is what the
  // refused case expects.
  const std::vector<Case> cases = {
      {"PKCS#8 EC", &leaf_, KeyFormat::kPkcs8, true},
      {"SEC 1", &leaf_, KeyFormat::kSec1, true},
      {"PKCS#8 RSA", &rsaLeaf, KeyFormat::kPkcs8, true},
      {"PKCS#1", &rsaLeaf, KeyFormat::kPkcs1, true},
      // Never prompts for a passphrase.
      {"encrypted PKCS#8", &leaf_, KeyFormat::kEncryptedPkcs8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base name is the same in each round, so both builders run before the next key form is
    // written.
    const auto f = c.leaf->WritePemFiles(dir_.Path(), "form", c.format);
    const auto server = ServerTLS(ca, f.cert.string(), f.key.string(), true, 0, {});
    const auto client = ClientTLS(ca, f.cert.string(), f.key.string(), true, 0, {});
    if (c.ok) {
      EXPECT_EQ(ErrorText(server), "<ok>");
      EXPECT_EQ(ErrorText(client), "<ok>");
    } else {
      EXPECT_EQ(ErrorText(server), "load server cert/key: no private key found");
      EXPECT_EQ(ErrorText(client), "load client cert/key: no private key found");
    }
  }
}

TEST_F(TLSConfigTest, ServerPoolHoldsOnlyTheCAFile) {
  // Text between the blocks must be skipped without losing the certificate after it.
  const std::string two =
      dir_.Write("two.pem", ca_.CertPem() + "garbage\n" +
                                testsupport::CertificateAuthority::Create().CertPem())
          .string();
  const auto ctx = ServerTLS(two, cert, key, true, 0, {});
  ASSERT_THAT(ctx, testsupport::IsOk());
  // Exactly two entries means that both certificates were loaded and that no system roots were
  // added.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx->get()))), 2);
  // These are the CA names the server sends when it asks for a certificate, from which a client
  // can choose a matching one.
  EXPECT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(ctx->get())), 2);
  // SSL_VERIFY_PEER alone would request a certificate but let in a client that sends none; the
  // second flag makes it mandatory.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->get()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  const auto relaxed = ServerTLS(two, cert, key, false, 0, {});
  ASSERT_THAT(relaxed, testsupport::IsOk());
  // In this mode the server does not ask for a client certificate at all.
  EXPECT_EQ(SSL_CTX_get_verify_mode(relaxed->get()), SSL_VERIFY_NONE);
}

TEST_F(TLSConfigTest, ClientErrors) {
  struct Case {
    const char* name;
    bool rootCA;  // ClientTLSWithRootCA instead of ClientTLS
    std::string bundle, cert, key;
    bool mutual;
    std::string want;
  };
  // With mutual TLS off, a blank pair is fine; with it on, both paths are required. The CA is
  // checked before the pair, the reverse of the server's order: the root case with everything
  // blank reports the root path. A missing CA shows its path twice, once from the builder's prefix
  // and once from the failed open. The root variant words its CA errors differently but shares the
  // messages about the pair.
  const std::vector<Case> cases = {
      {"valid", false, ca, cert, key, true, "<ok>"},
      {"valid without mutual TLS", false, " " + ca, "", "", false, "<ok>"},
      {"ca with a key block first", false, keyThenCert, "", "", false, "<ok>"},
      {"ca blank", false, " ", cert, key, true, "missing PKI CA (pki.ca)"},
      {"ca missing", false, missing, cert, key, true,
       "read CA bundle (" + missing + "): open " + missing + ": no such file or directory"},
      {"ca holding only a key", false, keyOnly, cert, key, true, "invalid CA PEM: " + keyOnly},
      {"ca without PEM", false, noPem, cert, key, true, "invalid CA PEM: " + noPem},
      {"key blank", false, ca, cert, " ", true, "mTLS client requires pki.cert and pki.key"},
      {"cert blank", false, ca, "", key, true, "mTLS client requires pki.cert and pki.key"},
      {"pair missing", false, ca, missing, key, true,
       "load client cert/key: open " + missing + ": no such file or directory"},
      {"pair mismatch", false, ca, cert, otherKey, true,
       "load client cert/key: private key does not match certificate"},
      {"root: valid", true, ca, cert, key, true, "<ok>"},
      {"root: blank path checked first", true, "  ", "", "", true, "missing root CA path"},
      {"root: missing", true, missing, cert, key, true,
       "read root CA bundle (" + missing + "): open " + missing + ": no such file or directory"},
      {"root: holding only a key", true, keyOnly, cert, key, true,
       "invalid root CA PEM: " + keyOnly},
      {"root: without PEM", true, noPem, "", "", false, "invalid root CA PEM: " + noPem},
      {"root: key blank", true, ca, cert, "", true, "mTLS client requires pki.cert and pki.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.rootCA ? ClientTLSWithRootCA(c.bundle, c.cert, c.key, c.mutual, 0, {})
                            : ClientTLS(c.bundle, c.cert, c.key, c.mutual, 0, {});
    EXPECT_EQ(ErrorText(r), c.want);
  }
}

TEST_F(TLSConfigTest, ClientConfigValues) {
  using platform::http::ClientCertMode;
  using platform::http::TlsVersion;
  // The key between the two certificates is skipped, which leaves two roots.
  const std::string two =
      dir_.Write("two.pem", ca_.CertPem() + leaf_.key_pem + leaf_.cert_pem).string();
  auto c = ClientTLS(two, cert, key, true, 0, {});
  ASSERT_THAT(c, testsupport::IsOk());
  // The client trusts the system's roots besides the bundle, unlike the server, whose store holds
  // the CA file alone.
  EXPECT_TRUE(c->system_roots);
  EXPECT_EQ(c->roots.size(), 2u);
  EXPECT_EQ(c->min_version, TlsVersion::kTls12);
  EXPECT_EQ(c->client_cert.chain.size(), 1u);
  EXPECT_NE(c->client_cert.key, nullptr);
  EXPECT_EQ(c->client_cert_mode, ClientCertMode::kAlways);
  EXPECT_TRUE(c->check_host_name);
  // The secure TLS 1.2 suites of the table and nothing else.
  const std::string allTLS12 =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
      "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:"
      "ECDHE-RSA-AES256-SHA";
  // The whole string is compared, so the order of the suites is fixed as well as their choice.
  EXPECT_EQ(c->cipher_list, allTLS12);

  struct Case {
    TLSVersion min;
    CipherSuiteList suites;
    TlsVersion want_min;
    std::string want_ciphers;
  };
  // In the second case 0x1301 is dropped as a TLS 1.3 suite, the repeated 0xc014 appears once, and
  // the result follows the table's order, not the list's: 0xc02b comes out first although 0xc014
  // was given before it. The first case shows that a minimum of TLS 1.3 leaves the TLS 1.2 names
  // in place.
  const std::vector<Case> cases = {
      {0x0304, {}, TlsVersion::kTls13, allTLS12},
      {0x0303,
       {0x1301, 0xc014, 0xc02b, 0xc014},
       TlsVersion::kTls12,
       "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA"},
      // No TLS 1.2 suite left: only TLS 1.3 can be agreed.
      {0, {0x1302}, TlsVersion::kTls13, ""},
  };
  for (const auto& k : cases) {
    c = ClientTLSWithRootCA(ca, "", "", false, k.min, k.suites);
    ASSERT_THAT(c, testsupport::IsOk());
    EXPECT_EQ(c->min_version, k.want_min);
    EXPECT_EQ(c->cipher_list, k.want_ciphers);
    // Mutual TLS is off in these calls, so no certificate may be attached.
    EXPECT_TRUE(c->client_cert.chain.empty());
  }
  c = ClientTLSWithRootCA(ca, cert, key, true, 0, {});
  ASSERT_THAT(c, testsupport::IsOk());
  // The one setting seen here to differ between the builders: ClientTLS gives kAlways for the same
  // pair.
  EXPECT_EQ(c->client_cert_mode, ClientCertMode::kWhenAccepted);
}

}  // namespace
}  // namespace common::tlsconfig
