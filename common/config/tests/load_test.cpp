/*
 * Exercises the loading of both service configs end to end: tests write a YAML file into a
 * temporary directory, load it with a fake environment and compare the record, the error text or
 * the list from GetEnvOverrides. That list belongs to the latest load, so it has to be read before
 * the next one. Expected error texts are matched in full, which ties these tests to the wording
 * and line numbers made by the YAML reader.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/config/config.hpp"
#include "common/config/yaml.hpp"
#include "test_helpers.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"

namespace common::config {
namespace {

using testsupport::HasErrorText;
using testsupport::IsOk;

using testing::FakeEnv;

class LoadTest : public ::testing::Test {
 protected:
  // The PKI files and the log directory exist so that a test fails only for the fault it sets up.
  // The short texts are enough, as loading succeeds with them. The config file itself is not
  // created here, only its path is set.
  void SetUp() override {
    ca_ = dir_.Write("ssl/ca.crt", "ca").string();
    cert_ = dir_.Write("ssl/server.crt", "cert").string();
    key_ = dir_.Write("ssl/server.key", "key").string();
    logs_ = (dir_ / "logs").string();
    std::filesystem::create_directory(logs_);
    path_ = (dir_ / "service.yaml").string();
  }

  // The common keys of a valid file.
  std::string CommonYAML() const {
    return "server:\n  host: localhost\n  port: 8443\npki:\n  ca: " + ca_ + "\n  cert: " + cert_ +
           "\n  key: " + key_ + "\nlog_dir: " + logs_ + "\nlog_level: info\n";
  }

  void WriteConfig(const std::string& text) const { dir_.Write("service.yaml", text); }

  testsupport::TempDir dir_;
  std::string ca_, cert_, key_, logs_, path_;
};

TEST_F(LoadTest, FileValuesWithOverrides) {
  WriteConfig(CommonYAML() +
              "cloud_certs: /file/certs\nsse_timeout: 1m\nsse_max_line_bytes: 100\n"
              "adapters:\n  kx: https://localhost:9443/bridge/v1/event\n");
  // Six variables are set but five are recorded: SSE_TIMEOUT repeats the file's 1m. The blanks
  // around /env/certs are trimmed before use.
  const auto r = LoadHvBridgeConfig(path_, "HV_BRIDGE",
                                    FakeEnv({{"HV_BRIDGE_CLOUD_CERTS", " /env/certs "},
                                             {"HV_BRIDGE_SSE_MAX_LINE_BYTES", "4096"},
                                             {"HV_BRIDGE_SSE_IDLE_TIMEOUT", "30s"},
                                             {"HV_BRIDGE_HEADERS_PATH", "/h.yaml"},
                                             {"HV_BRIDGE_SSE_TIMEOUT", "1m"},
                                             {"HV_BRIDGE_TLS_MIN_VERSION", "1.3"}}));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Server.Host, "localhost");
  EXPECT_EQ(r->Server.Port, 8443);
  EXPECT_EQ(r->CloudCerts, "/env/certs");
  EXPECT_EQ(r->SSEMaxLineBytes, 4096);
  EXPECT_EQ(r->TLSMinVersion, 0x0304);
  EXPECT_EQ(r->Adapters.at("kx"), "https://localhost:9443/bridge/v1/event");
  // The order is the loader's own, not that of the variables above. The file sets no TLS version,
  // and the old value is still shown as "1.2".
  const std::vector<EnvOverride> want = {
      {"HV_BRIDGE_TLS_MIN_VERSION", "1.2", "1.3"},
      {"HV_BRIDGE_CLOUD_CERTS", "/file/certs", "/env/certs"},
      {"HV_BRIDGE_HEADERS_PATH", "", "/h.yaml"},
      {"HV_BRIDGE_SSE_IDLE_TIMEOUT", "", "30s"},
      {"HV_BRIDGE_SSE_MAX_LINE_BYTES", "100", "4096"},
  };
  EXPECT_EQ(GetEnvOverrides(), want);
}

TEST_F(LoadTest, NoFileOrDirectoryWithEverythingFromEnvironment) {
  const std::map<std::string, std::string> vars = {
      {"HV_BRIDGE_SERVER_HOST", "127.0.0.1"},
      {"HV_BRIDGE_SERVER_PORT", "8443"},
      {"HV_BRIDGE_PKI_CA", ca_},
      {"HV_BRIDGE_PKI_CERT", cert_},
      {"HV_BRIDGE_PKI_KEY", key_},
      {"HV_BRIDGE_LOG_DIR", logs_},
      {"HV_BRIDGE_LOG_LEVEL", "warn"},
  };
  // A path that does not exist and one that is a directory both count as having no file, so the
  // environment alone must fill the record.
  for (const std::string& path : {(dir_ / "absent.yaml").string(), logs_}) {
    SCOPED_TRACE(path);
    const auto r = LoadHvBridgeConfig(path, "HV_BRIDGE", FakeEnv(vars));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Server.Host, "127.0.0.1");
    EXPECT_EQ(r->Server.Port, 8443);
    EXPECT_EQ(r->PKI, (PKIConfig{ca_, cert_, key_}));
    EXPECT_EQ(r->Logging, (LoggingConfig{logs_, "warn"}));
    // Each variable replaces an empty or zero value, so all of them are recorded.
    EXPECT_EQ(GetEnvOverrides().size(), vars.size());
  }
}

TEST_F(LoadTest, EmptyTLSVersionFailsWhileEmptyTextKeepsFileValue) {
  WriteConfig(CommonYAML());
  // For the version, a variable that is set but empty is a bad value, and the message names the
  // variable instead of the YAML key. An empty log directory below is treated as not set.
  auto r = LoadHvBridgeConfig(path_, "HV_BRIDGE", FakeEnv({{"HV_BRIDGE_TLS_MIN_VERSION", ""}}));
  EXPECT_THAT(r,
              HasErrorText(R"(unsupported HV_BRIDGE_TLS_MIN_VERSION "": must be "1.2" or "1.3")"));
  r = LoadHvBridgeConfig(path_, "HV_BRIDGE", FakeEnv({{"HV_BRIDGE_LOG_DIR", ""}}));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Logging.Dir, logs_);
  EXPECT_TRUE(GetEnvOverrides().empty());
}

TEST_F(LoadTest, UnusablePortIsIgnored) {
  // The port is left out, so an ignored variable shows up as a missing port.
  WriteConfig("server:\n  host: h\npki: {ca: " + ca_ + ", cert: " + cert_ + ", key: " + key_ +
              "}\nlog_dir: " + logs_ + "\nlog_level: info\n");
  // Text, zero, a negative number and a blank are all passed over without an error of their own.
  for (const char* port : {"eighty", "0", "-443", " "}) {
    SCOPED_TRACE(port);
    const auto r =
        LoadHvBridgeConfig(path_, "HV_BRIDGE", FakeEnv({{"HV_BRIDGE_SERVER_PORT", port}}));
    EXPECT_THAT(r, HasErrorText(
                       "missing server port: set YAML 'server.port' or ENV HV_BRIDGE_SERVER_PORT"));
    EXPECT_TRUE(GetEnvOverrides().empty());
  }
}

TEST_F(LoadTest, OverridesEqualToFileValues) {
  WriteConfig(CommonYAML() + "tls_min_version: \"1.2\"\ncipher_suites: [TLS_AES_128_GCM_SHA256]\n");
  const auto r =
      LoadHvBridgeConfig(path_, "HV_BRIDGE",
                         FakeEnv({{"HV_BRIDGE_SERVER_HOST", "localhost"},
                                  {"HV_BRIDGE_SERVER_PORT", "8443"},
                                  {"HV_BRIDGE_TLS_MIN_VERSION", "1.2"},
                                  {"HV_BRIDGE_CIPHER_SUITES", "TLS_AES_128_GCM_SHA256"}}));
  ASSERT_THAT(r, IsOk());
  // Host, port and version equal to the file leave no record, but a cipher list is recorded even
  // when it is the same.
  const std::vector<EnvOverride> want = {
      {"HV_BRIDGE_CIPHER_SUITES", "TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"}};
  EXPECT_EQ(GetEnvOverrides(), want);
}

TEST_F(LoadTest, UnsetVersionOverriddenWithSameVersionIsRecorded) {
  WriteConfig(CommonYAML());
  const auto r =
      LoadHvBridgeConfig(path_, "HV_BRIDGE", FakeEnv({{"HV_BRIDGE_TLS_MIN_VERSION", "1.2"}}));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->TLSMinVersion, 0x0303);
  // The file gives no version, so the override counts although both sides read "1.2". With "1.2"
  // written in the file, as in the test before, nothing is recorded.
  EXPECT_EQ(GetEnvOverrides(),
            (std::vector<EnvOverride>{{"HV_BRIDGE_TLS_MIN_VERSION", "1.2", "1.2"}}));
}

TEST_F(LoadTest, CipherSuitesFromEnvironment) {
  WriteConfig(CommonYAML());
  auto r = LoadHvBridgeConfig(
      path_, "HV_BRIDGE",
      FakeEnv({{"HV_BRIDGE_CIPHER_SUITES",
                " TLS_AES_128_GCM_SHA256 ,, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 "}}));
  ASSERT_THAT(r, IsOk());
  // The IDs keep the order in which the names were given.
  EXPECT_EQ(r->CipherSuites, (CipherSuiteList{0x1301, 0xc02f}));

  // The log level is applied before the cipher list, so it is already recorded when the second
  // name fails.
  r = LoadHvBridgeConfig(
      path_, "HV_BRIDGE",
      FakeEnv({{"HV_BRIDGE_LOG_LEVEL", "debug"},
               {"HV_BRIDGE_CIPHER_SUITES", "TLS_AES_128_GCM_SHA256,TLS_RSA_WITH_RC4_128_SHA"}}));
  EXPECT_THAT(
      r, HasErrorText(
             R"(unsupported cipher suite "TLS_RSA_WITH_RC4_128_SHA" in HV_BRIDGE_CIPHER_SUITES)"));
  // A failed load keeps what was recorded before the failure.
  EXPECT_EQ(GetEnvOverrides(),
            (std::vector<EnvOverride>{{"HV_BRIDGE_LOG_LEVEL", "info", "debug"}}));
}

TEST_F(LoadTest, FileErrors) {
  struct Case {
    const char* name;
    std::string extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cipher scalar", "cipher_suites: TLS_AES_128_GCM_SHA256\n",
       "cipher_suites must be a YAML list of cipher suite name strings"},
      {"cipher without forward secrecy", "cipher_suites: [TLS_RSA_WITH_AES_256_GCM_SHA384]\n",
       R"(unsupported cipher suite "TLS_RSA_WITH_AES_256_GCM_SHA384")"},
      {"bad version", "tls_min_version: 1.0\n",
       R"(unsupported tls_min_version "1.0": must be "1.2" or "1.3")"},
      {"quoted port", "sse_max_line_bytes: '10'\n",
       R"(line 10: sse_max_line_bytes: expected a whole number, found "10")"},
      {"duplicate key", "log_level: debug\n",
       R"(line 10: mapping key "log_level" already defined at line 9)"},
      {"malformed", "adapters: [\n", "yaml: line 11: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(CommonYAML() + c.extra);
    const auto r = LoadHvBridgeConfig(path_, "HV_BRIDGE", FakeEnv({}));
    EXPECT_THAT(r, HasErrorText("parse yaml " + path_ + ": " + c.want));
  }
}

TEST_F(LoadTest, NullAndEmptyCipherListsStayEmpty) {
  // A null, an empty list and a key without a value all mean that no suites were chosen.
  for (const char* v : {"cipher_suites: ~\n", "cipher_suites: []\n", "cipher_suites:\n"}) {
    SCOPED_TRACE(v);
    WriteConfig(CommonYAML() + v);
    const auto r = LoadHvBridgeConfig(path_, "HV_BRIDGE", FakeEnv({}));
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(r->CipherSuites.empty());
  }
}

TEST_F(LoadTest, StatFailureOfConfigPath) {
  // A path below a regular file makes stat fail with "not a directory". Unlike an absent file,
  // this stops the load.
  const std::string below = ca_ + "/config.yaml";
  const auto r = LoadHvBridgeConfig(below, "HV_BRIDGE", FakeEnv({}));
  EXPECT_THAT(r,
              HasErrorText("stat config file " + below + ": stat " + below + ": not a directory"));
}

TEST_F(LoadTest, CADirectoryAndFirstFaultOnly) {
  WriteConfig(CommonYAML());
  // The directory exists, so the check must look at the kind of the path and not only at its
  // presence.
  auto r = LoadHvBridgeConfig(path_, "HV_BRIDGE", FakeEnv({{"HV_BRIDGE_PKI_CA", logs_}}));
  EXPECT_THAT(r, HasErrorText("PKI CA (pki.ca / HV_BRIDGE_PKI_CA) is a directory, expected file: " +
                              logs_));
  // Host, port, certificate, key and log settings are all missing here, yet only the first is
  // reported.
  WriteConfig("pki:\n  ca: " + ca_ + "\n");
  r = LoadHvBridgeConfig(path_, "HV_BRIDGE", FakeEnv({}));
  EXPECT_THAT(
      r, HasErrorText("missing server host: set YAML 'server.host' or ENV HV_BRIDGE_SERVER_HOST"));
}

TEST_F(LoadTest, WrittenRecordLoadsBack) {
  HvBridgeConfig rec;
  rec.Server = {"localhost", 8443};
  rec.PKI = {ca_, cert_, key_};
  rec.DataDir = "/opt/data";
  rec.Logging = {logs_, "info"};
  rec.ClientID = "8443";  // a number-like text must come back as text
  rec.BridgeID = "true";
  // The empty URL is written in quotes and must come back as empty text.
  rec.URLs = {"https://a/r", "", "https://a/s"};
  rec.Adapters = {{"kx-1", "https://localhost:9443/bridge/v1/event"}};
  rec.SSEMaxLineBytes = 0;
  const auto text = MarshalYAML(rec);
  ASSERT_THAT(text, IsOk());
  WriteConfig(*text);
  const auto r = LoadHvBridgeConfig(path_, "HV_BRIDGE", FakeEnv({}));
  ASSERT_THAT(r, IsOk());
  HvBridgeConfig want = rec;
  want.TLSMinVersion = 0x0303;  // the unset version is written as "1.2"
  // Compares whole records, so a field lost by either the writer or the reader shows up here,
  // provided it was given a value other than its default.
  EXPECT_EQ(*r, want);
}

// Reuses the fixture under its own suite name for the adapter's loader.
class AdapterLoadTest : public LoadTest {};

TEST_F(AdapterLoadTest, CommonKeysAndCorvaneCAOnly) {
  // Of the adapter's own keys only this one is required; the others stay empty or zero without an
  // error.
  WriteConfig(CommonYAML() + "corvane_ca: /etc/corvane/ca.pem\n");
  const auto r = LoadKxAdapterConfig(path_, "KX_ADAPTER", FakeEnv({}));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->CorvaneCA, "/etc/corvane/ca.pem");
  EXPECT_EQ(r->CorvaneDB, "");
  EXPECT_EQ(r->Bridge.SubmitURL, "");
  EXPECT_EQ(r->PoolSize, 0);
  EXPECT_EQ(r->QueueSize, 0);
}

TEST_F(AdapterLoadTest, CorvaneCARequired) {
  // A value of blanks only counts as missing.
  WriteConfig(CommonYAML() + "corvane_ca: '   '\n");
  auto r = LoadKxAdapterConfig(path_, "KX_ADAPTER", FakeEnv({}));
  EXPECT_THAT(r, HasErrorText("missing corvane_ca in configuration"));
  r = LoadKxAdapterConfig(path_, "KX_ADAPTER", FakeEnv({{"KX_ADAPTER_CORVANE_CA", "/ca.pem"}}));
  ASSERT_THAT(r, IsOk());
  // The old value is recorded as it stood in the file, blanks included.
  EXPECT_EQ(GetEnvOverrides(),
            (std::vector<EnvOverride>{{"KX_ADAPTER_CORVANE_CA", "   ", "/ca.pem"}}));
}

TEST_F(AdapterLoadTest, Overrides) {
  WriteConfig(CommonYAML() +
              "corvane_ca: /ca.pem\ncorvanedb: https://db:8081\npool_size: 4\nqueue_size: 50\n");
  // The first three values are unusable and the last equals the file, so in each case the pool
  // size stays 4 and nothing is recorded.
  for (const char* v : {"many", "0", "-2", "4"}) {
    SCOPED_TRACE(v);
    const auto r = LoadKxAdapterConfig(path_, "KX_ADAPTER", FakeEnv({{"KX_ADAPTER_POOL_SIZE", v}}));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->PoolSize, 4);
    EXPECT_TRUE(GetEnvOverrides().empty());
  }
  const auto r = LoadKxAdapterConfig(
      path_, "KX_ADAPTER",
      FakeEnv({{"KX_ADAPTER_CORVANEDB", "  https://db2:8081 "},
               {"KX_ADAPTER_BRIDGE_SUBMIT_URL", "https://localhost:8443/bridge/v1/submit"},
               {"KX_ADAPTER_QUEUE_SIZE", "10"},
               {"KX_ADAPTER_DATA_DIR", "/data"}}));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->CorvaneDB, "https://db2:8081");
  EXPECT_EQ(r->QueueSize, 10);
  // DATA_DIR is set last but listed first, because the common settings are applied before the
  // adapter's own.
  const std::vector<EnvOverride> want = {
      {"KX_ADAPTER_DATA_DIR", "", "/data"},
      {"KX_ADAPTER_CORVANEDB", "https://db:8081", "https://db2:8081"},
      {"KX_ADAPTER_BRIDGE_SUBMIT_URL", "", "https://localhost:8443/bridge/v1/submit"},
      {"KX_ADAPTER_QUEUE_SIZE", "50", "10"},
  };
  EXPECT_EQ(GetEnvOverrides(), want);
}

TEST_F(AdapterLoadTest, CommonChecksComeFirst) {
  // corvane_ca is missing as well, but the common checks run first and the server host is the
  // first of them.
  auto r = LoadKxAdapterConfig((dir_ / "absent.yaml").string(), "KX_ADAPTER", FakeEnv({}));
  EXPECT_THAT(
      r, HasErrorText("missing server host: set YAML 'server.host' or ENV KX_ADAPTER_SERVER_HOST"));
  WriteConfig("log_level: info\n");
  r = LoadKxAdapterConfig(path_, "KX_ADAPTER", FakeEnv({}));
  EXPECT_THAT(
      r, HasErrorText("missing server host: set YAML 'server.host' or ENV KX_ADAPTER_SERVER_HOST"));
}

}  // namespace
}  // namespace common::config
