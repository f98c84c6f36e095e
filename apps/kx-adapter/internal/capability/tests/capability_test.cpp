/*
 * Tests the steps around the handlers without any server: reading a request, finding its handler
 * by name, writing the response, and deriving version, hostname and install commands from text.
 * Tables pair an input with its wanted result, and a failing row prints its input. Responses are
 * compared as exact bytes, so key order and the spelling of numbers count.
 */
#include "adapter/capability/capability.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapter/capability/capabilities_query.hpp"
#include "testsupport/matchers.hpp"

namespace adapter::capability {
namespace {

using testing::StartsWith;
using testsupport::HasErrorText;
using testsupport::IsOk;

TEST(ParseTest, TheEventsOperationWinsAndVersionIsRequiredOutsideManagement) {
  // Rows that expect an error are checked for its text alone; their version and parameter count
  // are not looked at.
  struct Case {
    std::string operation;
    std::string data;
    std::string error;  // empty: parses
    std::string version;
    std::size_t parameters = 0;
  };
  // In the first row the body names another operation, yet the one passed in is kept, and the null
  // element counts, giving two parameters. Key case does not matter, as VERSION shows. Null
  // parameters mean none, while an object in their place is an error. With an empty operation the
  // one in the body does not step in. Only the management operation may leave out the version, and
  // its body may even be null.
  const std::vector<Case> cases = {
      {"query_corvanedb", R"({"operation":"other","version":"v1","parameters":[{"a":1},null]})", "",
       "v1", 2},
      {"query_corvanedb", R"({"VERSION":"v2"})", "", "v2", 0},
      {"query_corvanedb", R"({"version":"v1","parameters":null})", "", "v1", 0},
      {"capabilities_query", "{}", "", "", 0},
      {"capabilities_query", "null", "", "", 0},
      {"", R"({"operation":"query_corvanedb","version":"v1"})",
       "missing required field: operation (not present in envelope)", "", 0},
      {"query_corvanedb", R"({"operation":"query_corvanedb"})", "missing required field: version",
       "", 0},
      {"query_corvanedb", R"("text")", "failed to parse capability request: ", "", 0},
      {"query_corvanedb", "[1]", "failed to parse capability request: ", "", 0},
      {"query_corvanedb", "{", "failed to parse capability request: ", "", 0},
      {"query_corvanedb", R"({"version":1})", "failed to parse capability request: ", "", 0},
      {"query_corvanedb", R"({"version":"v1","parameters":{}})",
       "failed to parse capability request: ", "", 0},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.operation, c.data);
    if (!c.error.empty()) {
      // A text ending in a blank is the start of the error, else all of it.
      const testing::Matcher<const std::string&> text =
          c.error.back() == ' ' ? testing::Matcher<const std::string&>(StartsWith(c.error))
                                : testing::Matcher<const std::string&>(c.error);
      EXPECT_THAT(r, HasErrorText(text)) << c.data;
      continue;
    }
    // Has to stop the test on failure, since the lines below read the parsed value.
    ASSERT_THAT(r, IsOk()) << c.data;
    EXPECT_EQ(r->Operation, c.operation);
    EXPECT_EQ(r->Version, c.version);
    EXPECT_EQ(r->Parameters.size(), c.parameters);
  }
  // Blanks around an element are dropped, but its own text is kept as sent: 1.50 does not become
  // 1.5.
  auto kept = Parse("query_corvanedb", R"({"version":"v1","parameters":[ {"n": 1.50} ]})");
  ASSERT_THAT(kept, testsupport::IsOk());
  EXPECT_EQ(kept->Parameters.at(0).Bytes(), R"({"n": 1.50})");
}

TEST(RegistryTest, LooksUpEachKindSeparately) {
  // Registration needs no database: with a null client both handlers are still found.
  auto r = NewDefaultRegistry(nullptr, std::nullopt, "https://localhost:8443");
  EXPECT_NE(r->Get("query_corvanedb"), nullptr);
  // The two kinds do not see each other's names, so a lookup in the wrong one gives null.
  EXPECT_EQ(r->Get("capabilities_query"), nullptr);
  EXPECT_NE(r->GetManagement("capabilities_query"), nullptr);
  EXPECT_EQ(r->GetManagement("query_corvanedb"), nullptr);
  // Operation names are matched by exact case, unlike the keys of a request body.
  EXPECT_EQ(r->Get("Query_CorvaneDB"), nullptr);
  EXPECT_TRUE(IsManagementOperation("capabilities_query"));
  EXPECT_FALSE(IsManagementOperation("query_corvanedb"));
  EXPECT_FALSE(IsManagementOperation("Capabilities_Query"));
}

TEST(MarshalTest, KeysInTheirOrderAndTheResponseAsItsBytes) {
  // 1.50 would come out as 1.5 if the rows were read into numbers and written again, so it shows
  // that the bytes pass through unchanged.
  auto rows = common::protocol::RawJSON::From(R"([{"certname":"n1","x":1.50}])");
  ASSERT_THAT(rows, testsupport::IsOk());
  EXPECT_EQ(Marshal(Response{{"SUCCESS"}, *rows}).Bytes(),
            R"({"status":{"result":"SUCCESS"},"response":[{"certname":"n1","x":1.50}]})");

  ManagementResponse m;
  m.Metadata.Version = "2023.8.1";
  m.Metadata.InstallCommands = {{"nix", "curl x"}};
  m.Capabilities = {{"query_corvanedb", "v1"}};
  m.Adapters = {{"kx-adapter", "https://h:1"}};
  EXPECT_EQ(
      Marshal(m).Bytes(),
      R"({"metadata":{"version":"2023.8.1","install_commands":[{"platform":"nix","command":"curl x"}]},)"
      R"("capabilities":[{"name":"query_corvanedb","version":"v1"}],"adapters":[{"id":"kx-adapter","url":"https://h:1"}]})");
}

// Shorter versions are returned as they are, without padding. An empty part counts as a part:
// "1..2.3" splits into 1, nothing, 2 and 3, and the first three give "1..2".
TEST(VersionTest, KeepsAtMostThreeParts) {
  for (const auto& [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"2023.8.1.12", "2023.8.1"},
                                                        {"2023.8.1", "2023.8.1"},
                                                        {"2023.8", "2023.8"},
                                                        {"2023", "2023"},
                                                        {"", ""},
                                                        {"1.2.3.4.5", "1.2.3"},
                                                        {"1..2.3", "1..2"}}) {
    EXPECT_EQ(ParseVersion(in), want) << in;
  }
}

TEST(HostnameTest, DropsSchemePortAndPath) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://cvdb.example.test:8081/", "cvdb.example.test"},
           {"https://cvdb.example.test:8081", "cvdb.example.test"},
           {"https://cvdb.example.test/path", "cvdb.example.test"},
           {"https://[::1]:8081", "[::1]"},
           {"https://[fd00::5]", "[fd00::5]"},
           {"cvdb.example.test:8081", "cvdb.example.test"},
           {"https://", ""},
           {"", ""}}) {
    EXPECT_EQ(ExtractHostname(in), want) << in;
  }
}

// The order is part of the result: win first, nix second. The host goes into both commands with
// the fixed port 8140.
TEST(InstallCommandsTest, NameTheHostOnPort8140) {
  auto c = BuildInstallCommands("kx.example.test");
  // Stops the test before the indexing below if the list is shorter.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].Platform, "win");
  EXPECT_EQ(
      c[0].Command,
      R"([Net.ServicePointManager]::ServerCertificateValidationCallback = {$true}; )"
      R"($webClient = New-Object System.Net.WebClient; )"
      R"($webClient.DownloadFile("https://kx.example.test:8140/packages/current/install.ps1", )"
      R"("$env:temp\install-agent.ps1"); & "$env:temp\install-agent.ps1")");
  EXPECT_EQ(c[1].Platform, "nix");
  EXPECT_EQ(c[1].Command,
            "curl -k https://kx.example.test:8140/packages/current/install.bash | bash");
}

}  // namespace
}  // namespace adapter::capability
