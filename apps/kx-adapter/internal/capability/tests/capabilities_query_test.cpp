/*
 * Drives the capabilities query handler, and in the last test the inventory query handler, over
 * HTTPS against a fake database and a fake platform server. Without credentials the version comes
 * from the platform server's status service; with a token it comes from the kx_version fact in the
 * database. The fakes record what they were asked, so the tests check the route taken as well as
 * the answer. Injected answers are placed right before the run that meets them, which makes the
 * order of the steps matter.
 */
#include "adapter/capability/capabilities_query.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapter/capability/query_corvanedb.hpp"
#include "testsupport/fake_corvanedb.hpp"
#include "testsupport/matchers.hpp"

namespace adapter::capability {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::StartsWith;
using testsupport::HasErrorText;
using testsupport::IsOk;
using testsupport::WrapsError;

// With the system roots off, a handshake succeeds only under the authority in ca_pem. The 10 s
// limit is longer than the 2 s deadline of the held-answer test, so there the context ends the
// request first.
common::httpclient::Client Trusting(const std::string& ca_pem) {
  common::tlsconfig::ClientConfig tls;
  tls.system_roots = false;
  tls.roots = platform::http::ParseCertificates(ca_pem);
  return common::httpclient::New(tls, {common::httpclient::WithTimeout(10s)}).value();
}

common::protocol::RawJSON Raw(std::string_view s) {
  return common::protocol::RawJSON::From(std::string(s)).value();
}

// The database and the platform server on one host with one CA, as on a
// platform's primary server.
class CapabilitiesQueryTest : public testing::Test {
 protected:
  // The first and second nodes carry different versions, so a result shows which certname was
  // looked up. The third certname is a"b\c, there to exercise escaping in the query text.
  CapabilitiesQueryTest() {
    testsupport::InventoryNode primary;
    // The certname that is queried when the parameters name none.
    primary.certname = "127.0.0.1";
    primary.facts = {{"kx_version", "2024.2.0.7"}};
    testsupport::InventoryNode other;
    other.certname = "primary.example.test";
    other.facts = {{"kx_version", "2023.8.1"}};
    testsupport::InventoryNode tricky;
    tricky.certname = "a\"b\\c";
    tricky.facts = {{"kx_version", "1.2.3.4"}};
    db_.SetNodes({primary, other, tricky});
  }

  // The database client may be null, which the handler reports when it runs. Status requests go
  // through a second client and to the fake's own port.
  CapabilitiesQueryHandler Handler(std::shared_ptr<const corvanedb::Client> client) {
    return CapabilitiesQueryHandler(std::move(client), Trusting(pki_.CaPem()),
                                    "https://127.0.0.1:8443", platform_.Port());
  }
  // The added slash makes the tests cover a base URL that ends in one.
  std::shared_ptr<const corvanedb::Client> Client() {
    return corvanedb::NewHTTPClient(db_.BaseUrl() + "/",
                                    {corvanedb::WithHTTPClient(Trusting(pki_.CaPem()))});
  }
  // Takes one JSON text per parameter. Handler and client are new for each call, so only the fakes
  // carry state, such as their request counts, from one run to the next.
  common::Result<ManagementResponse> Run(std::vector<std::string_view> params) {
    Parameters p;
    for (auto s : params) p.push_back(Raw(s));
    return Handler(Client()).Handle(common::Context::Background(), p);
  }

  // Declared before the fakes because they hold its address: members are destroyed in reverse
  // order, so it outlives them.
  testsupport::PlatformPki pki_{"127.0.0.1"};
  testsupport::FakeCorvaneDB db_{{.pki = &pki_}};
  testsupport::FakePlatformStatus platform_{{.pki = &pki_}};
};

TEST_F(CapabilitiesQueryTest, WithoutCredentialsTheVersionComesFromThePlatformServer) {
  auto r = Run({});
  ASSERT_THAT(r, IsOk());
  const auto doc = Json::parse(Marshal(*r).Bytes());
  EXPECT_EQ(doc["metadata"]["version"], "2023.8.1");
  // Install commands keep port 8140 even though the status request went to the port passed to the
  // handler.
  EXPECT_EQ(doc["metadata"]["install_commands"][1]["command"],
            "curl -k https://127.0.0.1:8140/packages/current/install.bash | bash");
  EXPECT_EQ(doc["capabilities"], Json::parse(R"([{"name":"query_corvanedb","version":"v1"}])"));
  EXPECT_EQ(doc["adapters"],
            Json::parse(R"([{"id":"kx-adapter","url":"https://127.0.0.1:8443"}])"));

  // The database is asked for its status even without credentials, but no fact is queried.
  EXPECT_EQ(db_.StatusCount(), 1u);
  EXPECT_EQ(db_.QueryCount(), 0u);
  auto asked = platform_.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/status/v1/services");
  EXPECT_EQ(asked[0].Header("Accept"), "application/json");
  EXPECT_EQ(asked[0].Header("X-Authentication"), "");

  // Parameters without credentials change nothing.
  ASSERT_THAT(Run({R"({"primary_certname":"x"})", "null"}), IsOk());
  EXPECT_EQ(db_.QueryCount(), 0u);
}

TEST_F(CapabilitiesQueryTest, WithATokenTheVersionComesFromTheFact) {
  // The credentials sit in the second of three parameters: an object without them before it is
  // skipped, and a null after it does not cancel the token.
  auto r =
      Run({R"({"other":1})", R"({"credentials":{"token":"tok-9"}})", R"({"credentials":null})"});
  ASSERT_THAT(r, IsOk());
  // The fact 2024.2.0.7 is cut to its first three parts.
  EXPECT_EQ(r->Metadata.Version, "2024.2.0");
  auto queries = db_.Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].text, R"(facts[value] { name = "kx_version" and certname = "127.0.0.1" })");
  EXPECT_EQ(queries[0].token, "tok-9");
  EXPECT_EQ(platform_.Count(), 0u);

  r = Run({R"({"credentials":{"token":"t"},"primary_certname":"primary.example.test"})"});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Metadata.Version, "2023.8.1");

  // The JSON text decodes to a"b\c, and the query has to escape the quote and the backslash again.
  // Unescaped, the quote would end the string early and change the query.
  r = Run({R"({"credentials":{"token":"t"},"primary_certname":"a\"b\\c"})"});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Metadata.Version, "1.2.3");
  EXPECT_EQ(db_.Queries().back().text,
            R"(facts[value] { name = "kx_version" and certname = "a\"b\\c" })");
}

TEST_F(CapabilitiesQueryTest, Failures) {
  // Credentials that are null, with no token elsewhere, count as given but empty. That is an
  // error, not a fall back to the platform server, as the count below confirms.
  EXPECT_THAT(Run({R"({"credentials":null})"}),
              HasErrorText("capabilities_query: credentials provided but token is empty"));
  EXPECT_THAT(Run({R"({"credentials":{"token":""}})"}),
              HasErrorText("capabilities_query: credentials provided but token is empty"));
  EXPECT_EQ(platform_.Count(), 0u);
  EXPECT_THAT(Run({R"("text")"}),
              HasErrorText(StartsWith("parse capabilities_query parameters: ")));
  EXPECT_THAT(Run({R"({"credentials":"tok"})"}),
              HasErrorText(StartsWith("parse capabilities_query parameters: ")));
  EXPECT_THAT(Run({R"({"credentials":{"token":"t"},"primary_certname":3})"}),
              HasErrorText(StartsWith("parse capabilities_query parameters: ")));

  // The certname is quoted and escaped in the message too, so it reads "missing\"one" there.
  EXPECT_THAT(Run({R"({"credentials":{"token":"t"},"primary_certname":"missing\"one"})"}),
              HasErrorText("capabilities_query: failed to query kx_version from CorvaneDB: "
                           "kx_version fact not found for certname \"missing\\\"one\""));
  // Valid JSON, but the fact value has to be a string, so a number fails in parsing.
  db_.Inject({testsupport::Respond(200, R"([{"value":7}])")});
  EXPECT_THAT(
      Run({R"({"credentials":{"token":"t"}})"}),
      HasErrorText(StartsWith("capabilities_query: failed to query kx_version from CorvaneDB: "
                              "parse CorvaneDB response: ")));
  // The body "no" stays out of the database error, whereas the platform server's error further
  // down includes its body.
  db_.Inject({testsupport::Respond(403, "no")});
  EXPECT_THAT(Run({R"({"credentials":{"token":"t"}})"}),
              HasErrorText("capabilities_query: failed to query kx_version from CorvaneDB: "
                           "query CorvaneDB: corvanedb query returned status 403"));

  // The nested braces build the object {"other":1}: a good status and valid JSON, but no kx-master
  // entry.
  platform_.Inject({testsupport::RespondJSON(200, Json{{"other", 1}})});
  EXPECT_THAT(Run({}), HasErrorText("failed to get KX version from Corvaneserver: "
                                    "kx-master not found in Corvaneserver status response"));
  platform_.Inject({testsupport::Respond(500, "boom")});
  EXPECT_THAT(
      Run({}),
      HasErrorText(
          "failed to get KX version from Corvaneserver: corvaneserver returned status 500: boom"));
  platform_.Inject({testsupport::RespondJSON(200, Json{{"kx-master", {{"state", "running"}}}})});
  EXPECT_THAT(Run({}), HasErrorText("failed to get KX version from Corvaneserver: "
                                    "service_version not found in kx-master status"));
  platform_.Inject({testsupport::RespondJSON(200, Json{{"kx-master", "x"}})});
  EXPECT_THAT(
      Run({}),
      HasErrorText(StartsWith("failed to get KX version from Corvaneserver: parse kx-master: ")));
  platform_.Inject({testsupport::Respond(200, "not json")});
  EXPECT_THAT(
      Run({}),
      HasErrorText(StartsWith("failed to get KX version from Corvaneserver: parse response: ")));

  // The database status is requested before the version lookup, so its failure ends the run
  // without the "failed to get KX version" prefix.
  db_.SetStatusAnswer(testsupport::Respond(503, "down"));
  EXPECT_THAT(Run({}), HasErrorText("corvanedb status returned status 503"));

  auto none = Handler(nullptr).Handle(common::Context::Background(), {});
  EXPECT_THAT(none, WrapsError(ErrNoDatabase()));
}

TEST_F(CapabilitiesQueryTest, ThePlatformServerUnreachable) {
  // The handler still gets the old port, so the request fails while connecting and no status or
  // body is ever read.
  platform_.Peer().Stop();
  EXPECT_THAT(
      Run({}),
      HasErrorText(StartsWith("failed to get KX version from Corvaneserver: execute request: ")));
}

TEST_F(CapabilitiesQueryTest, TheDeadlineEndsAHeldAnswer) {
  auto gate = std::make_shared<testsupport::Gate>();
  platform_.Inject({platform_.Held(gate)});
  // Long enough for the status request before it on a busy machine: only the
  // held answer may run into the deadline.
  auto [ctx, cancel] = common::WithTimeout(common::Context::Background(), 2s);
  // Calls the handler directly because Run always passes a context without a deadline.
  auto r = Handler(Client()).Handle(ctx, {});
  EXPECT_THAT(r, HasErrorText("failed to get KX version from Corvaneserver: execute request: "
                              "context deadline exceeded"));
  // Released only after the check, so the answer is held for the whole run, yet before the fixture
  // is torn down.
  gate->Release();
}

// The inventory query against the database over HTTPS, answered from its table.
TEST_F(CapabilitiesQueryTest, InventoryQueryEndToEnd) {
  // Of the six nodes, the filter keeps 1, 3, 4 and 6.
  db_.SetNodes(testsupport::GenerateInventory(6));
  QueryCorvaneDBHandler handler(Client());
  auto r = handler.Handle(common::Context::Background(), {Raw(R"({"credentials":{"token":"tok"},
               "filter":{"fact_path":"os.family","match":"in","values":["RedHat","windows"],"label":"OS"},
               "query_elements":["nodes.latest_report_status","inventory.facts.memorysize_mb"]})")});
  ASSERT_THAT(r, IsOk());
  // Both queries carry this same condition, so each endpoint returns rows for the same nodes.
  const std::string where =
      R"( { certname in inventory[certname] { facts.os.family in ["RedHat", "windows"] } })";
  std::vector<std::string> texts;
  for (const auto& q : db_.Queries()) texts.push_back(q.text);
  // One query goes out per endpoint, nodes first. facts.os.family was not among the requested
  // elements; it is added to the inventory query because the label needs its value.
  EXPECT_THAT(texts, testing::ElementsAre(
                         "nodes[certname, latest_report_status]" + where,
                         "inventory[certname, facts.memorysize_mb, facts.os.family]" + where));
  // Rows from both endpoints are joined by certname. The label is the given text, a colon and the
  // fact value, as in OS:RedHat. Comparing bytes also fixes the order of rows and keys.
  EXPECT_EQ(
      r->Response.Bytes(),
      R"([{"certname":"node-0001.example.test","inventory.facts.memorysize_mb":2048,"label":"OS:RedHat","nodes.latest_report_status":"unchanged"},)"
      R"({"certname":"node-0003.example.test","inventory.facts.memorysize_mb":6144,"label":"OS:windows","nodes.latest_report_status":"failed"},)"
      R"({"certname":"node-0004.example.test","inventory.facts.memorysize_mb":8192,"label":"OS:RedHat","nodes.latest_report_status":"unchanged"},)"
      R"({"certname":"node-0006.example.test","inventory.facts.memorysize_mb":12288,"label":"OS:windows","nodes.latest_report_status":"failed"}])");
}

}  // namespace
}  // namespace adapter::capability
