#include "testsupport/pki.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "testsupport/openssl_util.hpp"
#include "testsupport/temp_dir.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

using SslCtxPtr = std::unique_ptr<SSL_CTX, common::FreeWith<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, common::FreeWith<SSL_free>>;

std::vector<std::string> AltNames(X509* cert, int type) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != type) continue;
    if (type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                       static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    } else {
      const unsigned char* ip = ASN1_STRING_get0_data(name->d.iPAddress);
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(ASN1_STRING_length(name->d.iPAddress) == 4 ? AF_INET : AF_INET6, ip, buf,
                sizeof buf);
      out.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string CommonName(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

class PkiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new CertificateAuthority(CertificateAuthority::Create("Unit CA"));
    foreign_ = new CertificateAuthority(CertificateAuthority::Create("Foreign CA"));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete foreign_;
  }
  static CertificateAuthority* ca_;
  static CertificateAuthority* foreign_;
};
CertificateAuthority* PkiTest::ca_ = nullptr;
CertificateAuthority* PkiTest::foreign_ = nullptr;

TEST_F(PkiTest, CaIsSelfSignedP256Authority) {
  auto cert = ParseCertificate(ca_->CertPem());
  EXPECT_EQ(CommonName(cert.get()), "Unit CA");
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_EQ(VerifyCertificate(ca_->CertPem(), ca_->CertPem()), X509_V_OK);
  auto key = ParsePrivateKey(ca_->KeyPem());
  ASSERT_TRUE(key);
  EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
  char group[32] = {};
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_NE(ca_->CertPem(), foreign_->CertPem());
}

TEST_F(PkiTest, LeafVerifiesAgainstItsCaOnly) {
  const Leaf leaf = ca_->Issue();
  EXPECT_EQ(leaf.ca_pem, ca_->CertPem());
  EXPECT_EQ(VerifyCertificate(leaf.cert_pem, ca_->CertPem()), X509_V_OK);
  EXPECT_EQ(VerifyCertificate(leaf.cert_pem, foreign_->CertPem()),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  const Leaf stranger = foreign_->Issue();
  EXPECT_EQ(VerifyCertificate(stranger.cert_pem, foreign_->CertPem()), X509_V_OK);
  EXPECT_EQ(VerifyCertificate(stranger.cert_pem, ca_->CertPem()),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  auto cert = ParseCertificate(leaf.cert_pem);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  auto key = ParsePrivateKey(leaf.key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST_F(PkiTest, NamesAreThoseAsked) {
  CertOptions options;
  options.common_name = "bridge.example";
  options.dns_names = {"bridge.example", "localhost"};
  options.ip_addresses = {"127.0.0.1", "10.1.2.3"};
  auto cert = ParseCertificate(ca_->Issue(options).cert_pem);
  EXPECT_EQ(CommonName(cert.get()), "bridge.example");
  EXPECT_EQ(AltNames(cert.get(), GEN_DNS), options.dns_names);
  EXPECT_EQ(AltNames(cert.get(), GEN_IPADD), options.ip_addresses);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "10.1.2.3", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 0);

  CertOptions ipv6;
  ipv6.common_name = "v6-only";
  ipv6.dns_names.clear();
  ipv6.ip_addresses = {"::1"};
  auto v6 = ParseCertificate(ca_->Issue(ipv6).cert_pem);
  EXPECT_EQ(AltNames(v6.get(), GEN_IPADD), ipv6.ip_addresses);
  EXPECT_EQ(X509_check_ip_asc(v6.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(v6.get(), "localhost", 0, 0, nullptr), 0);

  CertOptions bad;
  bad.ip_addresses = {"not-an-ip"};
  EXPECT_THROW((void)ca_->Issue(bad), std::runtime_error);
}

TEST_F(PkiTest, CnOnlyLeafHasNoSubjectAltName) {
  CertOptions options;
  options.common_name = "cn-only.example";
  options.dns_names.clear();
  options.ip_addresses.clear();
  auto cert = ParseCertificate(ca_->Issue(options).cert_pem);
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
  EXPECT_EQ(CommonName(cert.get()), "cn-only.example");
}

TEST_F(PkiTest, ExtendedKeyUsageIsThatAsked) {
  struct Case {
    bool server, client;
    bool has_extension;
    uint32_t flags;
    bool server_purpose_ok, client_purpose_ok;
  };
  for (const Case& c : {
           Case{true, true, true, XKU_SSL_SERVER | XKU_SSL_CLIENT, true, true},
           Case{true, false, true, XKU_SSL_SERVER, true, false},
           Case{false, true, true, XKU_SSL_CLIENT, false, true},
           // No extension: any use is allowed.
           Case{false, false, false, UINT32_MAX, true, true},
       }) {
    SCOPED_TRACE(testing::Message() << "server=" << c.server << " client=" << c.client);
    CertOptions options;
    options.server_auth = c.server;
    options.client_auth = c.client;
    const Leaf leaf = ca_->Issue(options);
    auto cert = ParseCertificate(leaf.cert_pem);
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_ext_key_usage, -1) >= 0, c.has_extension);
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), c.flags);
    EXPECT_EQ(
        VerifyCertificate(leaf.cert_pem, ca_->CertPem(), X509_PURPOSE_SSL_SERVER) == X509_V_OK,
        c.server_purpose_ok);
    EXPECT_EQ(
        VerifyCertificate(leaf.cert_pem, ca_->CertPem(), X509_PURPOSE_SSL_CLIENT) == X509_V_OK,
        c.client_purpose_ok);
  }
}

TEST_F(PkiTest, ValidityIsThatAsked) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::chrono::system_clock::duration from, to;
    int verify;
  };
  for (const Case& c : {
           Case{"current", -1h, 24h * 30, X509_V_OK},
           Case{"near expiry", -24h, 2min, X509_V_OK},
           Case{"expired", -48h, -1h, X509_V_ERR_CERT_HAS_EXPIRED},
           Case{"not yet valid", 1h, 48h, X509_V_ERR_CERT_NOT_YET_VALID},
       }) {
    SCOPED_TRACE(c.name);
    CertOptions options;
    options.not_before = now + c.from;
    options.not_after = now + c.to;
    const Leaf leaf = ca_->Issue(options);
    auto cert = ParseCertificate(leaf.cert_pem);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get())), 1);
    const auto left = std::chrono::seconds(days * 86400 + seconds);
    EXPECT_LE(std::chrono::abs(left - std::chrono::duration_cast<std::chrono::seconds>(c.to)), 5s);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()),
                                   std::chrono::system_clock::to_time_t(options.not_before)),
              0);
    EXPECT_EQ(VerifyCertificate(leaf.cert_pem, ca_->CertPem()), c.verify);
  }
  // A certificate is still readable long after 2049 (GeneralizedTime).
  CertOptions far;
  far.not_after = now + 24h * 365 * 40;
  EXPECT_EQ(VerifyCertificate(ca_->Issue(far).cert_pem, ca_->CertPem()), X509_V_OK);
}

TEST_F(PkiTest, IntermediateCaFlag) {
  CertOptions options;
  options.common_name = "Intermediate";
  options.is_ca = true;
  auto cert = ParseCertificate(ca_->Issue(options).cert_pem);
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
}

TEST_F(PkiTest, KeyFormatsParseBack) {
  struct Case {
    KeyType type;
    KeyFormat format;
    const char* header;
    const char* evp_type;
  };
  const std::string password = "s3cret pass";
  Leaf ec_leaf = ca_->Issue();
  CertOptions rsa_options;
  rsa_options.key_type = KeyType::kRsa2048;
  Leaf rsa_leaf = ca_->Issue(rsa_options);
  for (const Case& c : {
           Case{KeyType::kEcP256, KeyFormat::kPkcs8, "-----BEGIN PRIVATE KEY-----", "EC"},
           Case{KeyType::kEcP256, KeyFormat::kSec1, "-----BEGIN EC PRIVATE KEY-----", "EC"},
           Case{KeyType::kEcP256, KeyFormat::kEncryptedPkcs8,
                "-----BEGIN ENCRYPTED PRIVATE KEY-----", "EC"},
           Case{KeyType::kRsa2048, KeyFormat::kPkcs8, "-----BEGIN PRIVATE KEY-----", "RSA"},
           Case{KeyType::kRsa2048, KeyFormat::kPkcs1, "-----BEGIN RSA PRIVATE KEY-----", "RSA"},
           Case{KeyType::kRsa2048, KeyFormat::kEncryptedPkcs8,
                "-----BEGIN ENCRYPTED PRIVATE KEY-----", "RSA"},
       }) {
    const Leaf& leaf = c.type == KeyType::kRsa2048 ? rsa_leaf : ec_leaf;
    SCOPED_TRACE(c.header);
    const std::string pem = leaf.KeyPem(c.format, password);
    EXPECT_EQ(pem.rfind(c.header, 0), 0u) << pem;
    const bool encrypted = c.format == KeyFormat::kEncryptedPkcs8;
    auto key = encrypted ? ParsePrivateKey(pem, password) : ParsePrivateKey(pem);
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), c.evp_type));
    auto cert = ParseCertificate(leaf.cert_pem);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    if (encrypted) {
      EXPECT_THROW((void)ParsePrivateKey(pem, "wrong"), std::runtime_error);
      EXPECT_THROW((void)ParsePrivateKey(pem), std::runtime_error);
    }
  }
  EXPECT_EQ(ec_leaf.KeyPem(KeyFormat::kPkcs8), ec_leaf.key_pem);
  EXPECT_THROW((void)ec_leaf.KeyPem(KeyFormat::kPkcs1), std::runtime_error);
  EXPECT_THROW((void)rsa_leaf.KeyPem(KeyFormat::kSec1), std::runtime_error);
  EXPECT_THROW((void)ec_leaf.KeyPem(KeyFormat::kEncryptedPkcs8, ""), std::invalid_argument);
  // The default password is the published one.
  EXPECT_TRUE(ParsePrivateKey(ec_leaf.KeyPem(KeyFormat::kEncryptedPkcs8), kTestKeyPassword));
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(PkiTest, WritesPemFiles) {
  TempDir dir;
  const Leaf leaf = ca_->Issue();
  const PemFiles files = leaf.WritePemFiles(dir.Path(), "server", KeyFormat::kSec1);
  EXPECT_EQ(files.cert, dir / "server.crt");
  EXPECT_EQ(files.key, dir / "server.key");
  EXPECT_EQ(files.ca, dir / "server-ca.crt");
  EXPECT_EQ(ReadFile(files.cert), leaf.cert_pem);
  EXPECT_EQ(ReadFile(files.key), leaf.KeyPem(KeyFormat::kSec1));
  EXPECT_EQ(ReadFile(files.ca), ca_->CertPem());
  EXPECT_EQ(ModeOf(files.key), 0600u);
  EXPECT_EQ(ModeOf(files.cert), 0644u);

  const PemFiles ca_files = ca_->WritePemFiles(dir.Path());
  EXPECT_EQ(ca_files.cert, dir / "ca.crt");
  EXPECT_EQ(ca_files.ca, ca_files.cert);
  EXPECT_EQ(ReadFile(ca_files.key), ca_->KeyPem());
  EXPECT_EQ(ModeOf(ca_files.key), 0600u);
}

// An in-memory TLS handshake shows the material works for mutual TLS.
class Handshake {
 public:
  Handshake(const Leaf& server, const Leaf& client, const std::string& server_trust,
            const std::string& client_trust) {
    server_ctx_ = Context(TLS_server_method(), server, client_trust);
    client_ctx_ = Context(TLS_client_method(), client, server_trust);
    SSL_CTX_set_verify(server_ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       nullptr);
    SSL_CTX_set_verify(client_ctx_.get(), SSL_VERIFY_PEER, nullptr);
    server_.reset(SSL_new(server_ctx_.get()));
    client_.reset(SSL_new(client_ctx_.get()));
    SSL_set1_host(client_.get(), "localhost");
    BIO* a = nullptr;
    BIO* b = nullptr;
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL_set_bio(server_.get(), a, a);
    SSL_set_bio(client_.get(), b, b);
    SSL_set_accept_state(server_.get());
    SSL_set_connect_state(client_.get());
  }

  // True when both sides finish the handshake.
  bool Run() {
    bool server_done = false;
    bool client_done = false;
    for (int round = 0; round < 20 && !(server_done && client_done); ++round) {
      if (!client_done && !Step(client_.get(), client_done)) return false;
      if (!server_done && !Step(server_.get(), server_done)) return false;
    }
    // TLS 1.3 servers check the client certificate after the client thinks it
    // is done; a one-byte exchange brings out a refusal.
    char byte = 'x';
    if (SSL_write(client_.get(), &byte, 1) != 1) return false;
    return SSL_read(server_.get(), &byte, 1) == 1;
  }

  long ServerVerifyResult() const { return SSL_get_verify_result(server_.get()); }
  long ClientVerifyResult() const { return SSL_get_verify_result(client_.get()); }

 private:
  static SslCtxPtr Context(const SSL_METHOD* method, const Leaf& leaf, const std::string& trust) {
    SslCtxPtr ctx(SSL_CTX_new(method));
    auto cert = ParseCertificate(leaf.cert_pem);
    auto key = ParsePrivateKey(leaf.key_pem);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key.get()), 1);
    auto anchor = ParseCertificate(trust);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), anchor.get());
    return ctx;
  }

  static bool Step(SSL* ssl, bool& done) {
    const int rc = SSL_do_handshake(ssl);
    if (rc == 1) {
      done = true;
      return true;
    }
    const int err = SSL_get_error(ssl, rc);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
  }

  SslCtxPtr server_ctx_, client_ctx_;
  SslPtr server_, client_;
};

TEST_F(PkiTest, MutualTlsWithSharedCaAndRefusals) {
  const Leaf server = ca_->Issue();
  const Leaf client = ca_->Issue();
  {
    Handshake ok(server, client, ca_->CertPem(), ca_->CertPem());
    EXPECT_TRUE(ok.Run());
    EXPECT_EQ(ok.ServerVerifyResult(), X509_V_OK);
    EXPECT_EQ(ok.ClientVerifyResult(), X509_V_OK);
  }
  {
    Handshake foreign_client(server, foreign_->Issue(), ca_->CertPem(), ca_->CertPem());
    EXPECT_FALSE(foreign_client.Run());
    EXPECT_NE(foreign_client.ServerVerifyResult(), X509_V_OK);
  }
  {
    CertOptions expired;
    expired.not_before = std::chrono::system_clock::now() - 48h;
    expired.not_after = std::chrono::system_clock::now() - 1h;
    Handshake expired_server(ca_->Issue(expired), client, ca_->CertPem(), ca_->CertPem());
    EXPECT_FALSE(expired_server.Run());
    EXPECT_EQ(expired_server.ClientVerifyResult(), X509_V_ERR_CERT_HAS_EXPIRED);
  }
  ERR_clear_error();
}

}  // namespace
}  // namespace testsupport
