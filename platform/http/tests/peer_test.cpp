// The client against the project's own HTTPS server (HTTP/1.1 and HTTP/2).

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <set>
#include <string>

#include "platform/http/client.hpp"
#include "testsupport/https_peer.hpp"
#include "testsupport/wait.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// Trusts just the peer's own CA and presents a client certificate the peer issued. Failures throw
// because ASSERT_ macros need a function returning void; GoogleTest reports the exception as a
// test failure. Each call builds a new client, so connection counts in a test start from its own
// traffic.
Client PeerClient(const testsupport::HttpsPeer& peer, HttpVersion version) {
  ClientOptions o;
  o.tls.system_roots = false;
  o.tls.roots = ParseCertificates(peer.CaPem());
  const testsupport::Leaf leaf = peer.ClientLeaf();
  auto pair = ParseKeyPair(leaf.cert_pem, leaf.key_pem);
  if (!pair) throw std::runtime_error(pair.error().Text());
  o.tls.client_cert = *pair;
  o.http_version = version;
  auto client = Client::New(std::move(o));
  if (!client) throw std::runtime_error(client.error().Text());
  return *client;
}

Request Make(std::string method, std::string url, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

struct VersionCase {
  std::string name;
  HttpVersion asked;
  HttpVersion got;
  std::string proto;
  // Test listings show the case by its name.
  friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }
};

class PeerTest : public ::testing::TestWithParam<VersionCase> {};

// The Default row asks for no particular version and must still end up on HTTP/2 with this peer,
// so asked and got are separate fields.
INSTANTIATE_TEST_SUITE_P(
    Versions, PeerTest,
    ::testing::Values(VersionCase{"Http11", HttpVersion::kHttp11, HttpVersion::kHttp11, "HTTP/1.1"},
                      VersionCase{"Http2", HttpVersion::kHttp2, HttpVersion::kHttp2, "HTTP/2.0"},
                      VersionCase{"Default", HttpVersion::kDefault, HttpVersion::kHttp2,
                                  "HTTP/2.0"}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

TEST_P(PeerTest, RequestsShareOneConnection) {
  testsupport::HttpsPeer peer;
  peer.Route("POST", "/v1/submit").Respond(202, "queued", {{"X-Id", "7"}});
  Client client = PeerClient(peer, GetParam().asked);
  Request req = Make("POST", peer.Url("/v1/submit"), R"({"id":"e1"})");
  req.headers = {{"Content-Type", "application/json"}, {"X-Token", "t"}};
  for (int i = 0; i < 10; ++i) {
    auto r = client.Do(common::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->StatusLine(), "202 Accepted");
    EXPECT_EQ(r->body, "queued");
    EXPECT_EQ(FindHeader(r->headers, "x-id"), "7");
    EXPECT_EQ(r->version, GetParam().got);
  }
  const auto log = peer.Log();
  ASSERT_EQ(log.size(), 10u);
  // Reuse is checked from both ends: the peer must log ten requests from a single remote address,
  // and the client must count one connection.
  std::set<std::string> peers;
  for (const auto& rec : log) peers.insert(rec.remote_addr);
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_EQ(log[0].proto, GetParam().proto);
  EXPECT_EQ(log[0].body, R"({"id":"e1"})");
  EXPECT_EQ(log[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].Header("Expect"), "");
  EXPECT_NE(log[0].client_cert_subject.find("CN="), std::string::npos);
  EXPECT_EQ(client.Stats().connections, 1u);
}

TEST_P(PeerTest, StreamsEventsAndCancelsMidStream) {
  testsupport::HttpsPeer peer;
  auto stream = std::make_shared<testsupport::EventStream>();
  peer.Route("GET", "/events").Then(testsupport::Stream(stream));
  Client client = PeerClient(peer, GetParam().asked);
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::string type;
  std::string received;
  Request req = Make("GET", peer.Url("/events"));
  req.headers = {{"Accept", "text/event-stream"}};
  req.on_headers = [&type](const Response& head) {
    type = FindHeader(head.headers, "Content-Type").value_or("");
    return true;
  };
  // The search runs over all the text so far, since "id: 2" may be split between two chunks. The
  // callback returns true even when it cancels, so the transfer's end is owed to the context
  // alone.
  req.on_body = [&received, cancel = cancel](std::string_view chunk) {
    received += chunk;
    if (received.find("id: 2") != std::string::npos) cancel();
    return true;
  };
  // Do blocks this thread until the stream ends, so the events have to come from another one.
  // Waiting for the client first means they are pushed to an open stream.
  std::thread pusher([stream = stream] {
    if (!stream->WaitForClient(10s)) return;
    stream->Push("id: 1\nevent: workload\ndata: a\n\n");
    stream->Push("id: 2\nevent: workload\ndata: b\n\n");
  });
  auto r = client.Do(ctx, req);
  // Join before any ASSERT: a failed one returns early, and destroying a thread that is still
  // joinable terminates the whole test binary.
  pusher.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::Canceled()));
  // Only the start is compared, as the type may carry parameters such as a charset.
  EXPECT_EQ(type.rfind("text/event-stream", 0), 0u) << type;
  EXPECT_EQ(received, "id: 1\nevent: workload\ndata: a\n\nid: 2\nevent: workload\ndata: b\n\n");
  // The cut-off connection is not reused: the next request opens a new one.
  peer.Route("GET", "/after").Respond(200, "ok");
  auto after = client.Do(common::Context::Background(), Make("GET", peer.Url("/after")));
  ASSERT_TRUE(after) << after.error().Text();
  // Two counts the cancelled connection plus the new one. This is expected under HTTP/2 as well,
  // although that protocol could end one stream and keep its connection.
  EXPECT_EQ(client.Stats().connections, 2u);
  if (GetParam().got == HttpVersion::kHttp11) {
    // Over HTTP/1.1 the peer also sees the reader gone once it writes again.
    EXPECT_TRUE(testsupport::WaitFor(
        [&stream] {
          // Every poll writes again, because one write may succeed before the closed connection is
          // noticed. A line starting with a colon is a comment in an event stream.
          stream->Push(": ping\n\n");
          return stream->ClientGone();
        },
        10s));
  }
}

TEST_P(PeerTest, CancelsAHeldRequest) {
  testsupport::HttpsPeer peer;
  auto gate = std::make_shared<testsupport::Gate>();
  peer.Route("GET", "/slow").Then(testsupport::HeldBy(gate, testsupport::Respond(200, "late")));
  Client client = PeerClient(peer, GetParam().asked);
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  // Cancelling after the handler is waiting at the gate makes this a test of a request in flight,
  // not of one cancelled before it was sent. The wait's result is ignored, so cancel runs even
  // after a timeout and Do is not left blocked on the closed gate.
  std::thread canceller([gate = gate, cancel = cancel] {
    gate->WaitForWaiting(1, 10s);
    cancel();
  });
  auto r = client.Do(ctx, Make("GET", peer.Url("/slow")));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::Canceled()));
  // The gate stays shut until Do has returned, so the "late" response cannot win the race against
  // the cancel.
  gate->Release();
  // The client carries on with a fresh request afterwards.
  peer.Route("GET", "/fast").Respond(200, "ok");
  auto after = client.Do(common::Context::Background(), Make("GET", peer.Url("/fast")));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->body, "ok");
}

}  // namespace
}  // namespace platform::http
