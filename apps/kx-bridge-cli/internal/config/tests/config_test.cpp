/*
 * Checks the configuration code from its URL helpers up to the files on disk. SampleBundle and
 * Options supply one valid input, and each test changes only the fields it is about. URL
 * validation, port derivation and YAML generation are tested on plain strings, while the
 * WriteConfigs tests write into a temporary host layout and read the result back through the
 * services' own loaders. A change in key names or value formats that writer and loader do not
 * share therefore fails here.
 */
#include <gtest/gtest.h>

#include "bridgecli/config/config.hpp"
#include "common/config/config.hpp"
#include "common/config/yaml.hpp"
#include "common/httputil/headers_file.hpp"
#include "test_layout.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"

namespace bridgecli::config {
namespace {

// The registration token is not assigned here. KxURL carries both a port and a path, so a derived
// URL shows whether the port alone was replaced.
bundle::Bundle SampleBundle() {
  bundle::Bundle b;
  b.ClientID = "client-1";
  b.BridgeID = "bridge-1";
  b.KxID = "kx-main";
  b.KxURL = "https://kx.example.com:8140/x";
  b.CloudCerts = "cloud roots";
  b.Urls = {"https://cloud/register", "https://cloud/sse", "https://cloud/submit"};
  b.Headers = std::map<std::string, std::string>{{"X-Tenant", "t1"}, {"Authorization", "Bearer s"}};
  return b;
}

// The two ports differ so that a mix-up shows: the bridge's file must name 8444 for the adapter,
// and the adapter's file must name 8443 for the bridge. PKI is not assigned; a test that needs
// given key material sets it.
InitOptions Options(const Paths& paths) {
  InitOptions o;
  o.KxCAPath = "/etc/corvaneworks/corvane/ssl/certs/ca.pem";
  o.BridgePort = 8443;
  o.AdapterPort = 8444;
  o.Layout = paths;
  return o;
}

// Reports every variable as unset, so the environment of the machine running the tests cannot
// override values read from the files.
common::config::EnvLookup NoEnvironment() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

TEST(ValidateURLTest, NeedsSchemeAndHost) {
  for (const std::string ok : {"https://db.example.com:8081", "http://h", "https://u@h:1/p?q#f"}) {
    EXPECT_THAT(ValidateURL(ok, "corvanedb", "https://e:8081"), testsupport::IsOk()) << ok;
  }
  for (const std::string bad : {"db.example.com:8081", "/path", "https://", "", "https:///x"}) {
    auto st = ValidateURL(bad, "corvanedb", "https://e:8081");
    ASSERT_FALSE(st.ok()) << bad;
    // The message is built from the name and the example passed in; the rejected value does not
    // appear in it.
    EXPECT_EQ(st.error().Text(), "corvanedb must be a valid URL (e.g., https://e:8081)");
  }
}

TEST(DeriveTest, ReplacesOnlyThePort) {
  // Each row sets a trap for a simple search: a missing port is inserted, the colon in user:pw is
  // not the port separator, colons inside [::1] belong to the address, and an @ after the ? is not
  // user info, so :8081 goes in before the query.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://kx.example.com:8140/x", "https://kx.example.com:8081/x"},
      {"https://kx.example.com", "https://kx.example.com:8081"},
      {"https://user:pw@kx:8140/a/b?q=1:2#frag", "https://user:pw@kx:8081/a/b?q=1:2#frag"},
      {"https://[::1]:8140/", "https://[::1]:8081/"},
      {"https://kx?x=@y", "https://kx:8081?x=@y"},
  };
  for (const auto& [in, want] : cases) {
    auto got = DeriveCorvaneDBURL(in);
    ASSERT_TRUE(got) << in << ": " << got.error().Text();
    EXPECT_EQ(*got, want);
  }
  // The last one has scheme and host but a port that is not a number.
  for (const std::string bad : {"kx.example.com:8140", "no-scheme", "https://h:x1/"}) {
    auto got = DeriveCorvaneDBURL(bad);
    ASSERT_FALSE(got) << bad;
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // detail after the prefix is not pinned.
    EXPECT_EQ(got.error().Text().rfind("invalid kx-url: ", 0), 0u) << got.error().Text();
  }
}

TEST(AdapterConfigTest, DatabaseURLChoice) {
  struct Case {
    std::string db, server, kx_url, want;
  };
  // Order of preference: an explicit database URL is taken as it is, port 9999 included; otherwise
  // the server URL is used with its port changed from 8140 to 8081; only when both are empty does
  // the bundle's URL serve, with the port added if it has none.
  const std::vector<Case> cases = {
      {"https://db:9999", "https://srv:8140", "https://kx:8140", "https://db:9999"},
      {"", "https://srv:8140", "https://kx:8140", "https://srv:8081"},
      {"", "", "https://kx:8140", "https://kx:8081"},
      {"", "", "https://kx", "https://kx:8081"},
  };
  for (const auto& c : cases) {
    auto b = SampleBundle();
    b.KxURL = c.kx_url;
    auto o = Options(DefaultPaths());
    o.CorvaneDBURL = c.db;
    o.CorvaneServerURL = c.server;
    auto text = GenerateKxAdapterConfig(b, o);
    ASSERT_TRUE(text) << text.error().Text();
    common::config::KxAdapterConfig cfg;
    // Parsing the text back tests the value the adapter would see, independent of quoting and key
    // order.
    ASSERT_THAT(common::config::UnmarshalYAML(*text, cfg), testsupport::IsOk());
    EXPECT_EQ(cfg.CorvaneDB, c.want);
  }
  // With neither URL set in the options, a bad bundle URL has to surface as an error, wrapped so
  // that it says which derivation failed.
  auto b = SampleBundle();
  b.KxURL = "kx.example.com:8140";
  auto text = GenerateKxAdapterConfig(b, Options(DefaultPaths()));
  ASSERT_FALSE(text);
  EXPECT_EQ(
      text.error().Text().rfind("failed to derive corvanedb URL from kx-url: invalid kx-url: ", 0),
      0u);
}

// Compares the entire text, so adding, renaming or reordering a key, or changing a default path,
// must be matched here.
TEST(BridgeConfigTest, EveryKeyIsWrittenInRecordOrder) {
  auto text = GenerateHvBridgeConfig(SampleBundle(), Options(DefaultPaths()));
  ASSERT_TRUE(text) << text.error().Text();
  // The quotes around 1.2 keep YAML from reading the version as a number. Unset values are still
  // written, each in its own form: null for the list, "" for the timeouts and 0 for the size.
  EXPECT_EQ(*text,
            "server:\n"
            "  host: localhost\n"
            "  port: 8443\n"
            "pki:\n"
            "  ca: /etc/halvern/hv-bridge/ssl/ca.crt\n"
            "  cert: /etc/halvern/hv-bridge/ssl/server.crt\n"
            "  key: /etc/halvern/hv-bridge/ssl/server.key\n"
            "data_dir: /opt/halvern/hv-bridge/data\n"
            "log_dir: /var/log/halvern/hv-bridge\n"
            "log_level: info\n"
            "tls_min_version: \"1.2\"\n"
            "cipher_suites: null\n"
            "client_id: client-1\n"
            "bridge_id: bridge-1\n"
            "urls:\n"
            "  registration_url: https://cloud/register\n"
            "  sse_url: https://cloud/sse\n"
            "  submission_url: https://cloud/submit\n"
            "adapters:\n"
            "  kx-main: https://localhost:8444/bridge/v1/event\n"
            "cloud_certs: /etc/halvern/hv-bridge/client.cert\n"
            "headers_path: /etc/halvern/hv-bridge/headers.yaml\n"
            "sse_timeout: \"\"\n"
            "sse_idle_timeout: \"\"\n"
            "sse_max_line_bytes: 0\n");
}

// What init writes is what the services load, through their own loaders.
TEST(WriteConfigsTest, ServicesLoadWhatIsWritten) {
  testing::TempHost host;
  auto writer = host.Writer();
  auto b = SampleBundle();
  // The options and the writer must share one layout: the options name the files to write, and the
  // writer takes its roots and directory modes from its own copy.
  auto o = Options(host.paths);
  ASSERT_THAT(WriteConfigs(b, writer, o), testsupport::IsOk());

  auto bridge =
      common::config::LoadHvBridgeConfig(host.paths.BridgeConfigFile, "HV_BRIDGE", NoEnvironment());
  ASSERT_TRUE(bridge) << bridge.error().Text();
  EXPECT_EQ(bridge->Server.Host, "localhost");
  EXPECT_EQ(bridge->Server.Port, 8443);
  EXPECT_EQ(bridge->PKI.CA, host.paths.BridgeCAFile);
  EXPECT_EQ(bridge->PKI.Cert, host.paths.BridgeCertFile);
  EXPECT_EQ(bridge->PKI.Key, host.paths.BridgeKeyFile);
  EXPECT_EQ(bridge->DataDir, host.paths.BridgeDataDir);
  EXPECT_EQ(bridge->Logging.Dir, host.paths.BridgeLogDir);
  EXPECT_EQ(bridge->Logging.Level, "info");
  // The text 1.2 in the file has become the protocol constant on loading.
  EXPECT_EQ(bridge->TLSMinVersion, common::config::kVersionTLS12);
  // The null in the file loads as an empty list, not as an error.
  EXPECT_TRUE(bridge->CipherSuites.empty());
  EXPECT_EQ(bridge->ClientID, "client-1");
  EXPECT_EQ(bridge->BridgeID, "bridge-1");
  EXPECT_EQ(bridge->URLs.RegistrationURL, "https://cloud/register");
  EXPECT_EQ(bridge->URLs.SSEURL, "https://cloud/sse");
  EXPECT_EQ(bridge->URLs.SubmissionURL, "https://cloud/submit");
  EXPECT_EQ(
      bridge->Adapters,
      (std::map<std::string, std::string>{{"kx-main", "https://localhost:8444/bridge/v1/event"}}));
  EXPECT_EQ(bridge->CloudCerts, host.paths.CloudCertsFile);
  EXPECT_EQ(bridge->HeadersPath, host.paths.HeadersFile);
  EXPECT_EQ(bridge->SSETimeout, "");
  EXPECT_EQ(bridge->SSEMaxLineBytes, 0);

  auto adapter = common::config::LoadKxAdapterConfig(host.paths.AdapterConfigFile, "KX_ADAPTER",
                                                     NoEnvironment());
  ASSERT_TRUE(adapter) << adapter.error().Text();
  EXPECT_EQ(adapter->Server.Port, 8444);
  EXPECT_EQ(adapter->PKI.Key, host.paths.AdapterKeyFile);
  EXPECT_EQ(adapter->Logging.Dir, host.paths.AdapterLogDir);
  EXPECT_EQ(adapter->DataDir, host.paths.AdapterDataDir);
  // Derived from the bundle's URL: port 8140 became 8081 and the path /x stayed.
  EXPECT_EQ(adapter->CorvaneDB, "https://kx.example.com:8081/x");
  EXPECT_EQ(adapter->CorvaneCA, o.KxCAPath);
  EXPECT_EQ(adapter->Bridge.SubmitURL, "https://localhost:8443/bridge/v1/submit");
  EXPECT_EQ(adapter->PoolSize, 0);

  auto headers = common::httputil::LoadHeadersFromPath(host.paths.HeadersFile);
  ASSERT_TRUE(headers);
  EXPECT_EQ(*headers, *b.Headers);
  EXPECT_EQ(testsupport::ReadFile(host.paths.CloudCertsFile), "cloud roots");
  // Both services get the same certificate and key, each in its own file.
  EXPECT_EQ(testsupport::ReadFile(host.paths.BridgeCertFile),
            testsupport::ReadFile(host.paths.AdapterCertFile));
  EXPECT_EQ(testsupport::ReadFile(host.paths.BridgeKeyFile),
            testsupport::ReadFile(host.paths.AdapterKeyFile));
  // The temporary host starts with only the install and log roots, so these directories must come
  // from WriteConfigs.
  EXPECT_TRUE(std::filesystem::is_directory(host.paths.BridgeLogDir));
  EXPECT_TRUE(std::filesystem::is_directory(host.paths.AdapterLogDir));
}

TEST(WriteConfigsTest, OperatorSetTokenlessBundleAndEmptyHeaders) {
  testing::TempHost host;
  auto writer = host.Writer();
  auto b = SampleBundle();
  b.RegistrationToken.clear();
  // A map that is set but empty, which is not the same as leaving the optional unset: the headers
  // file must still load, and give no entries.
  b.Headers = std::map<std::string, std::string>{};
  auto o = Options(host.paths);
  // Short marker strings instead of PEM data show that given key material is written out
  // unchanged.
  o.PKI = pki::Bundle{"CA", "CERT", "KEY"};
  ASSERT_THAT(WriteConfigs(b, writer, o), testsupport::IsOk());
  EXPECT_EQ(testsupport::ReadFile(host.paths.RegistrationTokenFile), "");
  EXPECT_EQ(testsupport::ReadFile(host.paths.AdapterCAFile), "CA");
  EXPECT_EQ(testsupport::ReadFile(host.paths.BridgeKeyFile), "KEY");
  auto headers = common::httputil::LoadHeadersFromPath(host.paths.HeadersFile);
  ASSERT_TRUE(headers);
  EXPECT_TRUE(headers->empty());
}

}  // namespace
}  // namespace bridgecli::config
