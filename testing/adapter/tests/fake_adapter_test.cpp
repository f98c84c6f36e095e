/*
 * Exercises the fake adapter over real HTTPS requests, with Forward in the role of a bridge that
 * sends events. The first test covers answers and recording, the second the results posted to
 * bridge_, a second peer. One leaf certificate serves every server and client here.
 */
#include "testsupport/fake_adapter.hpp"

#include <gtest/gtest.h>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// One CA for both sides, as on a bridge host.
class FakeAdapterTest : public ::testing::Test {
 protected:
  FetchResult Forward(const std::string& id) {
    FetchOptions o;
    o.method = "POST";
    // The id is pasted in unescaped, so it must hold no quotes or backslashes.
    o.body = R"({"id":")" + id +
             R"(","not-after":"2099-01-01T00:00:00+0000","operation":"q","data":{"a":1}})";
    o.ca_pem = ca_.CertPem();
    o.cert_pem = leaf_.cert_pem;
    o.key_pem = leaf_.key_pem;
    return Fetch(adapter_.EventUrl(), o);
  }

  // Members are initialized in this order, and the option functions below read ca_ and leaf_, so
  // both must stay above the two peers.
  CertificateAuthority ca_ = CertificateAuthority::Create("Host CA");
  Leaf leaf_ = ca_.Issue();
  FakeAdapter adapter_{AdapterOptions()};
  HttpsPeer bridge_{BridgeOptions()};

 private:
  FakeAdapterOptions AdapterOptions() const {
    FakeAdapterOptions o;
    o.server_leaf = leaf_;
    o.client_ca_pem = ca_.CertPem();
    return o;
  }
  PeerOptions BridgeOptions() const {
    PeerOptions o;
    o.server_leaf = leaf_;
    o.client_ca_pem = ca_.CertPem();
    return o;
  }
};

TEST_F(FakeAdapterTest, AcceptsRecordsAndRefusesAsScripted) {
  auto first = Forward("ev-1");
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_EQ(first.status, 202);
  adapter_.Events().Then(RefuseEvent(409, "duplicate event ID with different payload"));
  auto second = Forward("ev-2");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"error":"duplicate event ID with different payload"})");
  adapter_.Events().Then(CloseConnection());
  EXPECT_FALSE(Forward("ev-3").ok());

  auto requests = adapter_.Requests();
  // The refused event and the one whose connection was closed are recorded as well, which makes
  // three.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].ID, "ev-1");
  EXPECT_EQ(requests[0].Operation, "q");
  EXPECT_EQ(requests[0].Data.Bytes(), R"({"a":1})");
}

TEST_F(FakeAdapterTest, PostsResultsForEachRequestWithItsCertificate) {
  bridge_.Route("POST", "/bridge/v1/submit").Respond(202);
  // Sent before AnswerEach on purpose: the poster starts at the beginning of the log, so two
  // results are expected below.
  ASSERT_TRUE(Forward("ev-1").ok());
  adapter_.AnswerEach(bridge_.Url("/bridge/v1/submit"), SucceedWith(R"({"nodes":[]})"));
  ASSERT_TRUE(Forward("ev-2").ok());
  ASSERT_TRUE(adapter_.WaitForPosted(2, 5000ms));
  for (const auto& p : adapter_.Posted()) EXPECT_EQ(p.status, 202);
  auto log = bridge_.Log();
  ASSERT_EQ(log.size(), 2u);
  // Comparing the exact text also pins the key order and the compact form.
  EXPECT_EQ(log[0].body,
            R"({"id":"ev-1","type":"response","operation":"q","complete":true,"success":true,)"
            R"("data":{"nodes":[]}})");
  EXPECT_EQ(log[1].Json()["id"], "ev-2");
  // Shows that the poster presented the adapter's server leaf as its client certificate.
  EXPECT_EQ(log[0].client_cert_subject, "CN=localhost");

  auto failed = FailWith(
      "ExecutionError", "boom")(common::protocol::UnmarshalAdapterRequest(R"({"id":"x"})").value());
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->Data.Bytes(), R"({"error":{"type":"ExecutionError","message":"boom"}})");
}

}  // namespace
}  // namespace testsupport
