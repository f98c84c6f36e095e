#include "bridgecli/pki/pki.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <map>
#include <sstream>

#include "testsupport/openssl_util.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/temp_dir.hpp"

namespace bridgecli::pki {
namespace {

using testsupport::ParseCertificate;

// A host whose names and resolver answers the test chooses.
struct FakeHost {
  std::string hostname = "bridge01";
  bool hostname_fails = false;
  std::map<std::string, std::vector<std::string>> forward;
  std::map<std::string, std::vector<std::string>> reverse;
  std::ostringstream warnings;
  int lookups = 0;

  System Sys() {
    System s;
    s.hostname = [this]() -> common::Result<std::string> {
      if (hostname_fails) return common::Error("hostname: failed");
      return hostname;
    };
    s.resolve = [this](const std::string& n) {
      ++lookups;
      return forward.count(n) ? forward[n] : std::vector<std::string>{};
    };
    s.reverse = [this](const std::string& a) {
      return reverse.count(a) ? reverse[a] : std::vector<std::string>{};
    };
    s.warnings = &warnings;
    return s;
  }
};

std::string Subject(X509* c) {
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
  return buf;
}

std::vector<std::string> SANs(X509* c) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.push_back(
          "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName))));
    } else if (g->type == GEN_IPADD) {
      out.push_back("IP:" + std::to_string(ASN1_STRING_length(g->d.iPAddress)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

long ValiditySeconds(X509* c) {
  int days = 0;
  int secs = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c), X509_get0_notAfter(c)), 1);
  return days * 86400L + secs;
}

TEST(GenerateTest, CertificatesCarryTheFixedNamesUsagesAndValidity) {
  FakeHost host;
  host.forward["bridge01"] = {"10.0.0.5"};
  host.reverse["10.0.0.5"] = {"bridge01.corp.example."};
  auto set = GenerateWithDNSNames({"extra.example"}, host.Sys());
  ASSERT_TRUE(set) << set.error().Text();

  auto ca = ParseCertificate(set->CACertificate);
  EXPECT_EQ(Subject(ca.get()), "/O=Corvane Enterprise Skyvane/CN=HV Bridge CA");
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_extension_flags(ca.get()) & EXFLAG_XKUSAGE, 0u);
  EXPECT_TRUE(SANs(ca.get()).empty());
  EXPECT_EQ(ValiditySeconds(ca.get()), 365L * 86400);

  auto leaf = ParseCertificate(set->Certificate);
  EXPECT_EQ(Subject(leaf.get()), "/O=Corvane Enterprise Skyvane/CN=localhost");
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  EXPECT_NE(X509_get_extension_flags(leaf.get()) & EXFLAG_BCONS, 0u);
  EXPECT_EQ(X509_get_key_usage(leaf.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(leaf.get()),
            static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  EXPECT_EQ(SANs(leaf.get()),
            (std::vector<std::string>{"DNS:localhost", "DNS:bridge01", "DNS:bridge01.corp.example",
                                      "DNS:extra.example", "IP:4", "IP:16"}));
  EXPECT_EQ(ValiditySeconds(leaf.get()), 365L * 86400);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(leaf.get()), nullptr), -1);

  auto key = testsupport::ParsePrivateKey(set->PrivateKey);
  EXPECT_EQ(set->PrivateKey.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  char group[64] = {};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &len), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1);

  EXPECT_EQ(
      testsupport::VerifyCertificate(set->Certificate, set->CACertificate, X509_PURPOSE_SSL_SERVER),
      X509_V_OK);
  EXPECT_EQ(
      testsupport::VerifyCertificate(set->Certificate, set->CACertificate, X509_PURPOSE_SSL_CLIENT),
      X509_V_OK);
}

TEST(GenerateTest, EachRunMakesANewCAAndSerials) {
  FakeHost host;
  auto a = GenerateWithDNSNames({}, host.Sys());
  auto b = GenerateWithDNSNames({}, host.Sys());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->CACertificate, b->CACertificate);
  EXPECT_NE(VerifyCertSignedByCA(a->CACertificate, b->Certificate).ok(), true);
  auto ca = ParseCertificate(a->CACertificate);
  auto leaf = ParseCertificate(a->Certificate);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(leaf.get())),
            0);
}

TEST(BuildDNSNamesTest, OrderWithoutRepeats) {
  struct Case {
    std::string name;
    std::string hostname;
    bool fails;
    std::string fqdn;
    std::vector<std::string> extra;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"localhost host", "localhost", false, "", {"x"}, {"localhost", "x"}},
      {"fqdn equals short name", "h1", false, "h1.", {}, {"localhost", "h1"}},
      {"extras filtered",
       "h1",
       false,
       "",
       {"a", "", "a", "localhost", "b"},
       {"localhost", "h1", "a", "b"}},
      {"no hostname", "h1", true, "never.example", {"z"}, {"localhost", "z"}},
      {"trailing dot dropped", "h1", false, "h1.example.", {}, {"localhost", "h1", "h1.example"}},
      {"case kept", "H1", false, "", {"h1"}, {"localhost", "H1", "h1"}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.hostname = c.hostname;
    host.hostname_fails = c.fails;
    host.forward[c.hostname] = {"192.0.2.1", "192.0.2.2"};
    if (!c.fqdn.empty()) host.reverse["192.0.2.1"] = {c.fqdn, "other."};
    EXPECT_EQ(BuildDNSNames(c.extra, host.Sys()), c.want) << c.name;
    if (c.fails) {
      EXPECT_EQ(host.lookups, 0) << c.name;
    }
  }
}

class LoadTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"pki-load"};
  testsupport::CertificateAuthority ca = testsupport::CertificateAuthority::Create();
  FakeHost host;

  std::string Write(const std::string& name, const std::string& content) {
    return dir.Write(name, content).string();
  }
  std::string ErrorOf(const std::string& ca_path, const std::string& cert_path,
                      const std::string& key_path) {
    auto r = LoadFromFiles(ca_path, cert_path, key_path, host.Sys());
    return r ? "<ok>" : r.error().Text();
  }
};

TEST_F(LoadTest, AcceptsEveryKeyFormAndKeepsTheBytes) {
  testsupport::CertOptions ec;
  ec.dns_names = {"localhost", "bridge01"};
  testsupport::CertOptions rsa = ec;
  rsa.key_type = testsupport::KeyType::kRsa2048;
  const auto ec_leaf = ca.Issue(ec);
  const auto rsa_leaf = ca.Issue(rsa);
  const std::string ca_path = Write("ca.crt", "comment before\n" + ca.CertPem());
  struct Case {
    const testsupport::Leaf* leaf;
    testsupport::KeyFormat format;
  };
  for (const auto& c : {Case{&ec_leaf, testsupport::KeyFormat::kPkcs8},
                        Case{&ec_leaf, testsupport::KeyFormat::kSec1},
                        Case{&rsa_leaf, testsupport::KeyFormat::kPkcs1},
                        Case{&rsa_leaf, testsupport::KeyFormat::kPkcs8}}) {
    const std::string chain = c.leaf->cert_pem + ca.CertPem();
    auto set = LoadFromFiles(ca_path, Write("c.crt", chain),
                             Write("k.key", c.leaf->KeyPem(c.format)), host.Sys());
    ASSERT_TRUE(set) << set.error().Text();
    EXPECT_EQ(set->Certificate, chain);
    EXPECT_EQ(set->CACertificate, "comment before\n" + ca.CertPem());
    EXPECT_EQ(set->PrivateKey, c.leaf->KeyPem(c.format));
  }
  EXPECT_EQ(host.warnings.str(), "");
}

TEST_F(LoadTest, RefusesBadFiles) {
  const auto leaf = ca.Issue();
  const auto other_ca = testsupport::CertificateAuthority::Create("Other CA");
  const auto other_leaf = other_ca.Issue();
  const std::string ca_path = Write("ca.crt", ca.CertPem());
  const std::string cert_path = Write("leaf.crt", leaf.cert_pem);
  const std::string key_path = Write("leaf.key", leaf.key_pem);
  const std::string missing = (dir / "missing.pem").string();
  struct Case {
    std::string name;
    std::string ca, cert, key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing CA", missing, cert_path, key_path,
       "invalid CA certificate: failed to read file " + missing + ": open " + missing +
           ": no such file or directory"},
      {"CA without PEM", Write("junk", "not pem"), cert_path, key_path,
       "invalid CA certificate: failed to decode PEM block from " + (dir / "junk").string()},
      {"key as certificate", ca_path, key_path, key_path,
       "invalid certificate: expected CERTIFICATE PEM block, got PRIVATE KEY"},
      {"encrypted key", ca_path, cert_path,
       Write("enc.key", leaf.KeyPem(testsupport::KeyFormat::kEncryptedPkcs8)),
       "invalid private key: unsupported private key type: ENCRYPTED PRIVATE KEY"},
      {"key of another certificate", ca_path, cert_path, Write("o.key", other_leaf.key_pem),
       "certificate and private key do not match: private key does not match certificate"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.ca, c.cert, c.key), c.want) << c.name;

  const std::string err =
      ErrorOf(ca_path, Write("o.crt", other_leaf.cert_pem), Write("o2.key", other_leaf.key_pem));
  EXPECT_EQ(err.rfind("certificate is not signed by the provided CA: ", 0), 0u) << err;
  const std::string garbled = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(ErrorOf(ca_path, Write("g.crt", garbled), key_path)
                .rfind("invalid certificate: failed to parse certificate: ", 0),
            0u);
}

TEST_F(LoadTest, OnlyTheFirstCertificateOfTheCAFileIsTried) {
  // The signer is in the CA file, but not first.
  const auto other = testsupport::CertificateAuthority::Create("Other");
  const auto leaf = ca.Issue();
  const std::string err = ErrorOf(Write("ca.crt", other.CertPem() + ca.CertPem()),
                                  Write("l.crt", leaf.cert_pem), Write("l.key", leaf.key_pem));
  EXPECT_EQ(err.rfind("certificate is not signed by the provided CA: ", 0), 0u) << err;
}

TEST_F(LoadTest, CAThatMayNotSignIsRefused) {
  // A leaf certificate posing as the CA: its constraints forbid signing.
  const auto leaf = ca.Issue();
  const std::string err = ErrorOf(Write("ca.crt", leaf.cert_pem), Write("l.crt", leaf.cert_pem),
                                  Write("l.key", leaf.key_pem));
  EXPECT_EQ(err,
            "certificate is not signed by the provided CA: x509: invalid signature: parent "
            "certificate cannot sign this kind of certificate");
}

TEST_F(LoadTest, HostnameWarning) {
  testsupport::CertOptions opts;
  opts.dns_names = {"localhost", "BRIDGE01"};
  const auto leaf = ca.Issue(opts);
  WarnIfHostnameNotInSANs(leaf.cert_pem, host.Sys());
  EXPECT_EQ(host.warnings.str(),
            "WARNING: hostname \"bridge01\" is not in the certificate's SANs [localhost BRIDGE01]; "
            "mTLS connections using the hostname may fail\n");
  host.warnings.str("");
  host.hostname = "BRIDGE01";
  WarnIfHostnameNotInSANs(leaf.cert_pem, host.Sys());
  EXPECT_EQ(host.warnings.str(), "");
}

TEST(ManagedTest, RecognisesGeneratedPairsOnly) {
  testsupport::TempDir dir{"pki-managed"};
  FakeHost host;
  auto set = GenerateWithDNSNames({}, host.Sys());
  ASSERT_TRUE(set);
  const auto ca_path = dir.Write("ca.crt", set->CACertificate).string();
  const auto cert_path = dir.Write("server.crt", set->Certificate).string();
  auto managed = IsBridgeManagedCert(ca_path, cert_path);
  ASSERT_TRUE(managed) << managed.error().Text();
  EXPECT_TRUE(*managed);

  const auto custom = testsupport::CertificateAuthority::Create("HV Bridge CA custom");
  const auto custom_leaf = custom.Issue();
  auto other = IsBridgeManagedCert(dir.Write("c2.crt", custom.CertPem()).string(),
                                   dir.Write("s2.crt", custom_leaf.cert_pem).string());
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  auto other_set = GenerateWithDNSNames({}, host.Sys());
  auto foreign = IsBridgeManagedCert(ca_path, dir.Write("s3.crt", other_set->Certificate).string());
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);

  const auto junk = dir.Write("junk.crt", "no pem here").string();
  auto bad = IsBridgeManagedCert(junk, cert_path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to decode CA PEM from " + junk);
}

}  // namespace
}  // namespace bridgecli::pki
