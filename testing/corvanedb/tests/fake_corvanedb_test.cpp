/*
 * Checks the query evaluator directly, then the fake database and the fake platform status service
 * over HTTPS. The evaluator tests compare rows with a three-node table small enough to work out by
 * hand. The server tests post queries through one helper that trusts the database's own CA, and
 * then look at the reply and at what the fake recorded. Several tests depend on the order of their
 * requests, because injected answers are used up and counters grow with each request.
 */
#include "testsupport/fake_corvanedb.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testsupport/https_client.hpp"
#include "testsupport/matchers.hpp"

namespace testsupport {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Dumping through Json escapes the quotes inside the query text, so callers can pass queries with
// string values as they are.
FetchResult PostQuery(const FakeCorvaneDB& db, const std::string& text,
                      std::vector<std::string> headers = {}) {
  FetchOptions o;
  o.method = "POST";
  o.body = Json{{"query", text}}.dump();
  o.headers = std::move(headers);
  o.headers.push_back("Content-Type: application/json");
  o.ca_pem = db.CaPem();
  return Fetch(db.BaseUrl() + FakeCorvaneDB::kQueryPath, o);
}

// The gaps are deliberate test data: the third node has no report_timestamp, one node has
// kx_version and another has quoted, so tests can tell a missing field from one that does not
// match.
std::vector<InventoryNode> SmallTable() {
  std::vector<InventoryNode> nodes(3);
  nodes[0].certname = "a.test";
  nodes[0].facts = {{"os", {{"family", "RedHat"}}}, {"kx_version", "2023.8.1.12"}};
  nodes[0].fields = {{"report_timestamp", "t1"}};
  nodes[1].certname = "b.test";
  // The stored text is a"b\c, with one quote and one backslash.
  nodes[1].facts = {{"os", {{"family", "Debian"}}}, {"quoted", "a\"b\\c"}};
  nodes[1].fields = {{"report_timestamp", "t2"}};
  nodes[2].certname = "c.test";
  nodes[2].facts = {{"os", {{"family", "windows"}}}};
  return nodes;
}

TEST(InventoryTest, EvaluatesTheQueryForms) {
  const auto nodes = SmallTable();
  struct Case {
    std::string query;
    Json rows;
  };
  // Rows are expected in table order. In the first case c.test has no report_timestamp key at all,
  // and ".*" on facts.quoted finds b.test alone because the other nodes lack that fact. The raw
  // string with the q delimiter is needed where the pattern has a parenthesis right before a
  // quote, which would end a plain raw string.
  const std::vector<Case> cases = {
      {"nodes[certname, report_timestamp]",
       Json::parse(R"([{"certname":"a.test","report_timestamp":"t1"},
                       {"certname":"b.test","report_timestamp":"t2"},{"certname":"c.test"}])")},
      {R"(inventory[certname, facts.os.family] { certname in inventory[certname] { facts.os.family in ["RedHat", "windows"] } })",
       Json::parse(R"([{"certname":"a.test","facts.os.family":"RedHat"},
                       {"certname":"c.test","facts.os.family":"windows"}])")},
      {R"(nodes[certname] { certname in inventory[certname] { facts.os.family = "Debian" } })",
       Json::parse(R"([{"certname":"b.test"}])")},
      {R"q(nodes[certname] { certname in inventory[certname] { facts.os.family ~ "^(Red|win)" } })q",
       Json::parse(R"([{"certname":"a.test"},{"certname":"c.test"}])")},
      {R"(nodes[certname] { certname in inventory[certname] { facts.quoted ~ ".*" } })",
       Json::parse(R"([{"certname":"b.test"}])")},
      {R"(nodes[certname] { certname in inventory[certname] { facts.quoted = "a\"b\\c" } })",
       Json::parse(R"([{"certname":"b.test"}])")},
      {R"(facts[value] { name = "kx_version" and certname = "a.test" })",
       Json::parse(R"([{"value":"2023.8.1.12"}])")},
  };
  for (const auto& c : cases) {
    auto r = EvaluateQuery(nodes, c.query);
    EXPECT_EQ(r.error, "") << c.query;
    EXPECT_EQ(r.rows, c.rows) << c.query;
  }
  // These fail at different points: no field list, an unclosed list, a condition without an
  // operator, text after the query, and a pattern that does not compile.
  for (const char* bad : {"nodes", "nodes[certname", "nodes[certname] { x }", "nodes[a] extra",
                          R"q(nodes[a] { b ~ "(" })q"}) {
    EXPECT_NE(EvaluateQuery(nodes, bad).error, "") << bad;
  }
}

TEST(InventoryTest, GeneratedTableIsStableAndVaried) {
  const auto nodes = GenerateInventory(300);
  ASSERT_EQ(nodes.size(), 300u);
  EXPECT_EQ(nodes[0].certname, "node-0001.example.test");
  EXPECT_EQ(nodes[299].certname, "node-0300.example.test");
  auto redhat = EvaluateQuery(
      nodes,
      R"(nodes[certname] { certname in inventory[certname] { facts.os.family = "RedHat" } })");
  // RedHat falls on indexes 0, 3, up to 297, which makes 100 of the 300 nodes.
  EXPECT_EQ(redhat.rows.size(), 100u);
  EXPECT_EQ(GenerateInventory(300)[42].facts, nodes[42].facts);
}

TEST(FakeCorvaneDBTest, AnswersFromTheTableAndRecordsEachQuery) {
  FakeCorvaneDB db;
  db.SetNodes(SmallTable());
  auto r = PostQuery(db, "nodes[certname, report_timestamp]",
                     {"X-Authentication: tok-1", "Accept: application/json"});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body).size(), 3u);

  auto plain = PostQuery(db, "nodes[certname]");
  ASSERT_TRUE(plain.ok()) << plain.error;

  // Taken before the malformed query below, so two entries are expected.
  auto queries = db.Queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].text, "nodes[certname, report_timestamp]");
  EXPECT_TRUE(queries[0].has_token);
  EXPECT_EQ(queries[0].token, "tok-1");
  EXPECT_EQ(queries[0].accept, "application/json");
  EXPECT_EQ(queries[0].content_type, "application/json");
  EXPECT_FALSE(queries[1].has_token);

  // The list ends before a field name, and that parse error reaches the client as status 400.
  EXPECT_EQ(PostQuery(db, "nodes[").status, 400);
}

TEST(FakeCorvaneDBTest, InjectedAnswersComeFirstThenTheTable) {
  FakeCorvaneDB db;
  db.SetNodes(SmallTable());
  // Two queued answers serve the next two queries in this order, and the third query falls through
  // to the table. The number is 2^64, one more than an unsigned 64-bit integer holds, so the body
  // is compared as raw text: parsing would turn it into a rounded double.
  db.Inject({Respond(500, "boom"), Respond(200, R"([{"certname":"x","n":18446744073709551616}])",
                                           {{"Content-Type", "application/json"}})});
  EXPECT_EQ(PostQuery(db, "nodes[certname]").status, 500);
  auto raw = PostQuery(db, "nodes[certname]");
  EXPECT_EQ(raw.body, R"([{"certname":"x","n":18446744073709551616}])");
  EXPECT_EQ(Json::parse(PostQuery(db, "nodes[certname]").body).size(), 3u);

  // Unlike an injected answer, this one stays until Reset, which keeps the table: three rows come
  // back afterwards.
  db.AnswerEveryQuery(RespondJSON(200, Json::array()));
  EXPECT_EQ(PostQuery(db, "nodes[certname]").body, "[]");
  db.Reset();
  EXPECT_EQ(Json::parse(PostQuery(db, "nodes[certname]").body).size(), 3u);
}

TEST(FakeCorvaneDBTest, HeldAnswersWaitForTheGate) {
  FakeCorvaneDB db;
  db.SetNodes(SmallTable());
  auto gate = std::make_shared<Gate>();
  db.Inject({db.Held(gate)});
  FetchResult held;
  // The query needs its own thread because it blocks until the gate opens, and this thread is the
  // one that opens it.
  std::thread t([&] { held = PostQuery(db, "nodes[certname]"); });
  // Waits for the request to reach the gate; without it the status check below could pass merely
  // because nothing was sent yet. EXPECT rather than ASSERT lets a failure go on to Release and
  // join, since destroying a joinable thread ends the program.
  EXPECT_TRUE(gate->WaitForWaiting(1, 5s));
  EXPECT_EQ(held.status, 0);
  gate->Release();
  // After the join the thread's write to held is complete and visible here.
  t.join();
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(Json::parse(held.body).size(), 3u);
}

TEST(FakeCorvaneDBTest, RequiredTokenAndStatusEndpoint) {
  // Declared before the server that gets its address, so it is destroyed after it.
  PlatformPki pki(RandomLoopbackHost());
  FakeCorvaneDB db({.pki = &pki});
  db.RequireToken("secret");
  EXPECT_EQ(PostQuery(db, "nodes[certname]").status, 401);
  EXPECT_EQ(PostQuery(db, "nodes[certname]", {"X-Authentication: secret"}).status, 200);

  FetchOptions o;
  o.ca_pem = pki.CaPem();
  auto status = Fetch(db.BaseUrl() + FakeCorvaneDB::kStatusPath, o);
  ASSERT_TRUE(status.ok()) << status.error;
  EXPECT_EQ(status.status, 200);
  // The two queries above do not count as status requests.
  EXPECT_EQ(db.StatusCount(), 1u);
  db.SetStatusAnswer(Respond(503));
  EXPECT_EQ(Fetch(db.BaseUrl() + FakeCorvaneDB::kStatusPath, o).status, 503);
}

TEST(FakePlatformStatusTest, ServesTheVersionOnTheSameHostAsTheDatabase) {
  PlatformPki pki(RandomLoopbackHost());
  FakeCorvaneDB db({.pki = &pki});
  FakePlatformStatus platform({.pki = &pki});
  EXPECT_EQ(platform.BaseUrl().substr(0, 8 + pki.Host().size()), "https://" + pki.Host());
  EXPECT_EQ(db.BaseUrl().substr(0, 8 + pki.Host().size()), "https://" + pki.Host());

  FetchOptions o;
  o.ca_pem = pki.CaPem();
  o.headers = {"Accept: application/json"};
  auto r = Fetch(platform.BaseUrl() + FakePlatformStatus::kStatusPath, o);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(Json::parse(r.body)["kx-master"]["service_version"], "2023.8.1.12");
  platform.SetVersion("2024.1.0");
  r = Fetch(platform.BaseUrl() + FakePlatformStatus::kStatusPath, o);
  EXPECT_EQ(Json::parse(r.body)["kx-master"]["service_version"], "2024.1.0");
  platform.Inject({RespondJSON(200, Json{{"other", 1}})});
  EXPECT_EQ(Fetch(platform.BaseUrl() + FakePlatformStatus::kStatusPath, o).body, R"({"other":1})");
  // Three fetches were made, and the one given the injected answer counts too.
  EXPECT_EQ(platform.Count(), 3u);
}

}  // namespace
}  // namespace testsupport
