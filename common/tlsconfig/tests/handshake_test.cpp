/*
 * Runs real handshakes against contexts built by ServerTLS and checks which clients are let in and
 * which version and cipher suite are agreed. Server contexts come from the code under test, while
 * clients are set up with direct OpenSSL calls, so their trust, version and offer can be limited
 * independently of it. Each case builds fresh contexts from the fixture's PEM files and hands them
 * to Handshake, whose result holds the outcome and both sides' errors.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/tlsconfig/tlsconfig.hpp"
#include "handshake.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/temp_dir.hpp"

namespace common::tlsconfig {
namespace {

using testing::Handshake;
using testsupport::CertificateAuthority;
using testsupport::PemFiles;

using CtxPtr = std::shared_ptr<SSL_CTX>;

// Two independent CAs, each with one leaf usable as server and client.
class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ours_ = ca_.Issue().WritePemFiles(dir_.Path(), "ours");
    foreign_ = other_.Issue().WritePemFiles(dir_.Path(), "foreign");
  }

  // A minimum of 0 and an empty suite list ask for the defaults, and without files the server uses
  // ours_. A failed build is recorded as a test failure and yields null, since the fatal
  // assertions cannot be used in a function that returns a value.
  CtxPtr Server(bool requireClientCert = true, TLSVersion min = 0,
                const CipherSuiteList& suites = {}, const PemFiles* files = nullptr) {
    const PemFiles& f = files != nullptr ? *files : ours_;
    auto ctx =
        ServerTLS(f.ca.string(), f.cert.string(), f.key.string(), requireClientCert, min, suites);
    EXPECT_THAT(ctx, testsupport::IsOk());
    return ctx.ok() ? *ctx : nullptr;
  }

  // A plain TLS client trusting caFile, presenting the pair when given,
  // with its maximum version capped and its TLS 1.2 offer restricted.
  static CtxPtr Client(const PemFiles* pair, const std::filesystem::path& caFile,
                       int maxVersion = 0, const char* ciphers = nullptr) {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr), 1);
    // An OpenSSL client does not verify the server unless told to; without this, the CA file
    // loaded above would have no effect on the outcome.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (pair != nullptr) {
      EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), pair->cert.c_str()), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), pair->key.c_str(), SSL_FILETYPE_PEM), 1);
    }
    // Zero keeps the library's own maximum.
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    if (ciphers != nullptr) {
      // This call governs suites up to TLS 1.2 only; a TLS 1.3 offer is not affected.
      EXPECT_EQ(SSL_CTX_set_cipher_list(ctx.get(), ciphers), 1);
    }
    return ctx;
  }

  CtxPtr MutualClient(int maxVersion = 0, const char* ciphers = nullptr) const {
    return Client(&ours_, ours_.ca, maxVersion, ciphers);
  }

  testsupport::TempDir dir_;
  CertificateAuthority ca_ = CertificateAuthority::Create("Ours CA");
  CertificateAuthority other_ = CertificateAuthority::Create("Foreign CA");
  PemFiles ours_, foreign_;
};

TEST_F(HandshakeTest, MutualTLSWithTheSharedCertificate) {
  // The temporary pointers live until the whole expression ends, so both contexts outlast the
  // handshake.
  const auto r = Handshake(Server().get(), MutualClient().get());
  ASSERT_TRUE(r.ok) << r.server_error << " / " << r.client_error;
  EXPECT_TRUE(r.server_saw_client_cert);
  EXPECT_EQ(r.version, "TLSv1.3");
}

TEST_F(HandshakeTest, ClientCertificateRequirement) {
  struct Case {
    const char* name;
    bool require;
    const PemFiles* pair;  // presented by the client
    bool accepted;
    std::string server_error;  // part of the server's reason when refused
  };
  // The foreign client still trusts our CA, so it accepts the server and the refusal has to come
  // from the server's side.
  const std::vector<Case> cases = {
      {"no certificate", true, nullptr, false, "peer did not return a certificate"},
      {"certificate of another CA", true, &foreign_, false, "certificate verify failed"},
      {"not required", false, nullptr, true, ""},
  };
  // The two versions refuse at different points. In TLS 1.2 the client's connect itself fails,
  // while in TLS 1.3 the client can finish first and learns of the refusal when it reads the
  // greeting.
  for (int max : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (max == TLS1_2_VERSION ? " (TLS 1.2)" : " (TLS 1.3)"));
      const auto r = Handshake(Server(c.require).get(), Client(c.pair, ours_.ca, max).get());
      EXPECT_EQ(r.ok, c.accepted) << r.server_error << " / " << r.client_error;
      if (!c.accepted) {
        // The library wraps its reason in codes and other text, so only a part is compared.
        EXPECT_NE(r.server_error.find(c.server_error), std::string::npos) << r.server_error;
      }
    }
  }
}

TEST_F(HandshakeTest, MinimumVersion) {
  struct Case {
    TLSVersion server_min;
    int client_max;
    bool accepted;
    const char* version;
  };
  // A minimum of 0 must behave like 0x0303. With 0x0304 and a client capped at TLS 1.2 there is no
  // common version, and the version stays empty because Handshake sets it only after the greeting
  // arrives.
  const std::vector<Case> cases = {
      {0, TLS1_2_VERSION, true, "TLSv1.2"},      {0, TLS1_3_VERSION, true, "TLSv1.3"},
      {0x0303, TLS1_2_VERSION, true, "TLSv1.2"}, {0x0303, TLS1_3_VERSION, true, "TLSv1.3"},
      {0x0304, TLS1_2_VERSION, false, ""},       {0x0304, TLS1_3_VERSION, true, "TLSv1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.server_min) + " vs " + std::to_string(c.client_max));
    const auto r = Handshake(Server(true, c.server_min).get(), MutualClient(c.client_max).get());
    EXPECT_EQ(r.ok, c.accepted) << r.server_error << " / " << r.client_error;
    EXPECT_EQ(r.version, c.version);
  }
}

TEST_F(HandshakeTest, CipherSuites) {
  struct Case {
    const char* name;
    CipherSuiteList server;
    const char* offered;  // a TLS 1.2 client's offer
    const char* agreed;   // empty: refused
  };
  // In "list restricts" the client offers only the AES128 suite, which 0xc02c does not cover, so
  // nothing is shared. In "listed suite agreed" the client names AES128 first, but AES256 is the
  // only one both sides have.
  const std::vector<Case> cases = {
      {"default takes a secure suite",
       {},
       "ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"default takes a CBC suite of the table",
       {},
       "ECDHE-ECDSA-AES256-SHA",
       "ECDHE-ECDSA-AES256-SHA"},
      // In the library's own defaults but not in the table.
      {"default refuses CBC-SHA256", {}, "ECDHE-ECDSA-AES128-SHA256", ""},
      {"default refuses CBC-SHA384", {}, "ECDHE-ECDSA-AES256-SHA384", ""},
      {"list restricts", {0xc02c}, "ECDHE-ECDSA-AES128-GCM-SHA256", ""},
      {"listed suite agreed",
       {0xc02c, 0x1301},
       "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384",
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"only TLS 1.3 names leave no TLS 1.2 suite",
       {0x1301, 0x1302},
       "ECDHE-ECDSA-AES128-GCM-SHA256",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client is capped at TLS 1.2; otherwise TLS 1.3 would be agreed and the list under test
    // would play no part.
    const auto r =
        Handshake(Server(true, 0, c.server).get(), MutualClient(TLS1_2_VERSION, c.offered).get());
    EXPECT_EQ(r.cipher, c.agreed) << r.server_error << " / " << r.client_error;
    EXPECT_EQ(r.ok, std::string(c.agreed) != "");
  }
  // TLS 1.3 suites stay the library's own whatever the list says.
  const auto r = Handshake(Server(true, 0, {0xc02b}).get(), MutualClient().get());
  EXPECT_TRUE(r.ok) << r.server_error << " / " << r.client_error;
  EXPECT_EQ(r.version, "TLSv1.3");
}

// An ECDHE-RSA suite needs an RSA key on the server, so the fixture's EC leaf cannot serve here.
// The client keeps that EC leaf, which the server accepts because the same CA issued both.
TEST_F(HandshakeTest, RSAServerCertificate) {
  testsupport::CertOptions o;
  o.key_type = testsupport::KeyType::kRsa2048;
  const PemFiles rsa =
      ca_.Issue(o).WritePemFiles(dir_.Path(), "rsa", testsupport::KeyFormat::kPkcs1);
  const auto r =
      Handshake(Server(true, 0, {0xc02f}, &rsa).get(), MutualClient(TLS1_2_VERSION).get());
  EXPECT_TRUE(r.ok) << r.server_error << " / " << r.client_error;
  EXPECT_EQ(r.cipher, "ECDHE-RSA-AES128-GCM-SHA256");
}

}  // namespace
}  // namespace common::tlsconfig
