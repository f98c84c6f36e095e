/*
 * Runs the HTTP client against a fake database served over TLS and checks what goes out, what
 * comes back and what is logged. The fixture gives the fake one node and builds clients that trust
 * its certificate. Tests script answers with Inject or SetStatusAnswer before the call, then look
 * at the requests the fake recorded. Further cases cover transport failures, a deadline, parallel
 * use and the log entries.
 */
#include "adapter/corvanedb/corvanedb.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testsupport/fake_corvanedb.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/spy_logger.hpp"

namespace adapter::corvanedb {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::HasErrorText;
using testsupport::IsOk;

constexpr const char* kQueryPath = "/cvdb/query/v4";
constexpr const char* kStatusPath = "/status/v1/services";

// Trusts only the given certificates and not the system's, and gives up after ten seconds so that
// a stuck request cannot hang the tests. A failure throws, which gtest reports as a failed test.
common::httpclient::Client TrustingClient(const std::string& ca_pem) {
  common::tlsconfig::ClientConfig tls;
  tls.system_roots = false;
  tls.roots = platform::http::ParseCertificates(ca_pem);
  auto c = common::httpclient::New(tls, {common::httpclient::WithTimeout(10s)});
  if (!c) throw std::runtime_error(c.error().Text());
  return *c;
}

class CorvaneDBClientTest : public testing::Test {
 protected:
  // One node is enough: the plain query and the parallel test both expect a list with a single
  // entry.
  CorvaneDBClientTest() {
    db_.SetNodes({{"n1.test", Json{{"os", {{"family", "RedHat"}}}},
                   Json{{"report_timestamp", "2026-05-01T10:00:00Z"}}}});
  }
  std::shared_ptr<HTTPClient> Client(std::vector<Option> extra = {}) {
    // Put in front because options apply in order, so one passed by a test can still replace this
    // client.
    extra.insert(extra.begin(), WithHTTPClient(TrustingClient(db_.CaPem())));
    return NewHTTPClient(db_.BaseUrl(), extra);
  }

  testsupport::FakeCorvaneDB db_;
  common::Context ctx_ = common::Context::Background();
};

// Only one slash goes, so "//" leaves "/". The empty URL checks that the last character isn't read
// when there is none.
TEST(BaseURLTest, OneTrailingSlashIsRemoved) {
  struct Case {
    const char* given;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"https://db.test:8081", "https://db.test:8081"},
                                         {"https://db.test:8081/", "https://db.test:8081"},
                                         {"https://db.test:8081//", "https://db.test:8081/"},
                                         {"", ""}}) {
    EXPECT_EQ(NewHTTPClient(c.given)->BaseURL(), c.want) << c.given;
  }
}

TEST_F(CorvaneDBClientTest, QueryTextGoesOutWrappedWithTheTokenAndTheAnswerComesBackAsSent) {
  // The large integer, the trailing zero of 1.50 and the blank after a comma would not all survive
  // parsing and dumping, so equality proves that the body is passed through.
  const std::string raw = R"([{"certname":"n1.test","n":9007199254740993, "f":1.50}])";
  db_.Inject({testsupport::Respond(200, raw, {{"Content-Type", "application/json"}})});
  auto c = Client();
  auto body = c->Query(ctx_, kQueryPath, "nodes[certname, report_timestamp]", "tok-1");
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(*body, raw);

  // The injected answer was used up by the first query; this one is answered from the fixture's
  // node.
  auto plain = c->Query(ctx_, kQueryPath, "nodes[certname]", "");
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(Json::parse(*plain), Json::parse(R"([{"certname":"n1.test"}])"));

  auto queries = db_.Queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].body, R"({"query":"nodes[certname, report_timestamp]"})");
  EXPECT_TRUE(queries[0].has_token);
  EXPECT_EQ(queries[0].token, "tok-1");
  EXPECT_EQ(queries[0].content_type, "application/json");
  EXPECT_EQ(queries[0].accept, "application/json");
  // The header has to be absent, not merely empty.
  EXPECT_FALSE(queries[1].has_token);
}

// An object is not wrapped in a second "query". ordered_json keeps the keys as inserted, so the
// body can be compared as text.
TEST_F(CorvaneDBClientTest, AMappingGoesOutUnchanged) {
  auto c = Client();
  auto body = c->Query(ctx_, kQueryPath, Json{{"query", "nodes[certname]"}, {"limit", 5}}, "");
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(db_.Queries().at(0).body, R"({"query":"nodes[certname]","limit":5})");
}

// 201 and 204 are successes in HTTP but errors here, because the client accepts nothing but 200.
TEST_F(CorvaneDBClientTest, StatusOtherThan200IsAnError) {
  auto c = Client();
  struct Case {
    testsupport::Answer answer;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({testsupport::Respond(204), "corvanedb query returned status 204"});
  cases.push_back({testsupport::Respond(201, "[]"), "corvanedb query returned status 201"});
  cases.push_back({testsupport::Respond(500, "boom"), "corvanedb query returned status 500"});
  for (auto& tc : cases) {
    db_.Inject({tc.answer});
    auto r = c->Query(ctx_, kQueryPath, "nodes[certname]", "");
    EXPECT_THAT(r, HasErrorText(tc.want));
  }
  db_.SetStatusAnswer(testsupport::Respond(503, "down"));
  auto s = c->GetStatus(ctx_, kStatusPath);
  EXPECT_THAT(s, HasErrorText("corvanedb status returned status 503"));
}

TEST_F(CorvaneDBClientTest, StatusSendsOnlyAcceptAndReturnsTheBody) {
  db_.SetStatusAnswer(testsupport::Respond(200, R"({"corvanedb-status":{"state":"running"}})"));
  auto s = Client()->GetStatus(ctx_, kStatusPath);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(*s, R"({"corvanedb-status":{"state":"running"}})");
  auto log = db_.Peer().Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].Header("Accept"), "application/json");
  EXPECT_EQ(log[0].Header("X-Authentication"), "");
  EXPECT_EQ(log[0].body, "");
}

TEST_F(CorvaneDBClientTest, TokenWithControlCharactersNeverLeaves) {
  auto c = Client();
  // The length 3 is needed for the second token: built from the literal alone, the string would
  // end at the NUL and hold just "a".
  for (const std::string& token :
       std::vector<std::string>{"a\r\nX-Evil: 1", std::string("a\0b", 3), "a\tb", "a\x7f"}) {
    auto r = c->Query(ctx_, kQueryPath, "nodes[certname]", token);
    EXPECT_THAT(r, HasErrorText("create request: authentication token holds control characters"));
  }
  // The error alone would not prove that nothing was sent, so the fake's count is checked too.
  EXPECT_EQ(db_.QueryCount(), 0u);
}

TEST_F(CorvaneDBClientTest, TransportFailuresAndTheContextEndTheRequest) {
  // The default client trusts only the system's roots.
  auto untrusting = NewHTTPClient(db_.BaseUrl());
  // The fake's certificate isn't among those roots, so the TLS handshake fails and no HTTP status
  // is ever seen.
  auto r = untrusting->Query(ctx_, kQueryPath, "nodes[certname]", "");
  EXPECT_THAT(r, HasErrorText(StartsWith("execute request: ")));

  // The fake holds its answer until the gate opens, so only the 100 ms deadline can end this
  // request.
  auto gate = std::make_shared<testsupport::Gate>();
  db_.Inject({db_.Held(gate)});
  auto [deadline, cancel] = common::WithTimeout(ctx_, 100ms);
  r = Client()->Query(deadline, kQueryPath, "nodes[certname]", "");
  EXPECT_THAT(r, HasErrorText("execute request: context deadline exceeded"));
  // Wrapping must keep the cause, so that a caller can tell a deadline from other failures.
  EXPECT_THAT(r, testsupport::WrapsError(common::DeadlineExceeded()));
  gate->Release();

  // Built while the fake still runs, so that only the request itself meets a stopped server.
  auto gone = Client();
  db_.Peer().Stop();
  auto s = gone->GetStatus(ctx_, kStatusPath);
  EXPECT_THAT(s, HasErrorText(StartsWith("execute request: ")));
}

// Eight workers send ten queries each through one shared client, so 80 good answers and 80
// recorded queries are expected.
TEST_F(CorvaneDBClientTest, OneClientServesManyWorkersAtOnce) {
  auto c = Client();
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the workers run.
    workers.emplace_back([&c, &ok, this, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = c->Query(ctx_, kQueryPath, "nodes[certname]", "tok-" + std::to_string(t));
        // Successes are counted in an atomic and checked once after the joins, so the workers need
        // no assertions of their own.
        if (r.ok() && Json::parse(*r).size() == 1) ++ok;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(db_.QueryCount(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(CorvaneDBClientTest, LogsWithTheLoggerOnlyAndNeverTheToken) {
  auto log = std::make_shared<testsupport::SpyLogger>();
  auto c = Client({WithLogger(log)});
  ASSERT_THAT(c->Query(ctx_, kQueryPath, "nodes[certname]", ""), IsOk());
  ASSERT_THAT(c->Query(ctx_, kQueryPath, "nodes[certname]", "secret-token"), IsOk());
  // Serves the next query only; the status request after it succeeds.
  db_.Inject({testsupport::Respond(500, "boom")});
  ASSERT_THAT(c->Query(ctx_, kQueryPath, "nodes[certname]", ""), Not(IsOk()));
  ASSERT_THAT(c->GetStatus(ctx_, kStatusPath), IsOk());

  std::vector<std::string> messages;
  for (const auto& e : log->Entries()) {
    EXPECT_EQ(e.module, "corvanedb");
    // Covers the fields of each entry, so a token logged under any field name would be caught.
    EXPECT_THAT(e.fields.dump(), Not(HasSubstr("secret-token")));
    messages.push_back(e.message);
  }
  // Each call leaves three entries, so the second query starts at index 3, the failed one at 6 and
  // the status request at 9. The checks below rely on these positions.
  EXPECT_THAT(messages,
              ElementsAre("Executing CorvaneDB query", "CorvaneDB query completed",
                          "CorvaneDB query response body", "Executing CorvaneDB query",
                          "CorvaneDB query completed", "CorvaneDB query response body",
                          "Executing CorvaneDB query", "CorvaneDB query returned non-OK status",
                          "CorvaneDB query error response body", "Fetching CorvaneDB status",
                          "CorvaneDB status fetched", "CorvaneDB status response body"));
  const auto entries = log->Entries();
  // {"query":"nodes[certname]"} is 27 characters long. The whole field set is compared, so an
  // extra field fails the test.
  EXPECT_EQ(entries[0].fields, Json::parse(R"({"endpoint":"/cvdb/query/v4","request_size":27,
                                               "has_auth_token":false})"));
  EXPECT_EQ(entries[3].fields["has_auth_token"], true);
  EXPECT_EQ(entries[1].fields["status_code"], 200);
  EXPECT_TRUE(entries[1].fields.contains("duration_ms"));
  // Index 7 is the failed query's warning; its size of 4 is the length of "boom", and the body
  // itself follows in entry 8.
  EXPECT_EQ(entries[7].level, testsupport::SpyLogger::Level::kWarn);
  EXPECT_EQ(entries[7].fields["status_code"], 500);
  EXPECT_EQ(entries[7].fields["response_size"], 4);
  EXPECT_EQ(entries[8].fields["response_body"], "boom");
  EXPECT_EQ(entries[9].fields, Json::parse(R"({"endpoint":"/status/v1/services"})"));
}

}  // namespace
}  // namespace adapter::corvanedb
