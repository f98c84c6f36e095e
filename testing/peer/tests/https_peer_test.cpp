/*
 * Runs an HttpsPeer in the test process and checks it from outside with Fetch, mostly over both
 * HTTP/1.1 and HTTP/2 where the protocol could matter. A test scripts a route, sends requests and
 * compares the answers with the peer's log. Where timing matters, requests run in std::async while
 * the test thread steers them through a Gate or an EventStream, waiting for the request to arrive
 * before it acts.
 */
#include "testsupport/https_peer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "testsupport/https_client.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Issues a new client certificate from the peer's own CA at each call and has the client accept
// that CA. The common name comes back in the log as "CN=test-client".
FetchOptions ClientOf(const HttpsPeer& peer, bool http2 = false) {
  const Leaf client = peer.ClientLeaf({.common_name = "test-client"});
  FetchOptions o;
  o.ca_pem = peer.CaPem();
  o.cert_pem = client.cert_pem;
  o.key_pem = client.key_pem;
  o.http2 = http2;
  return o;
}

TEST(HttpsPeerTest, AnswersInSequenceAndRepeatsTheLast) {
  HttpsPeer peer;
  // Three answers are scripted, but five POSTs follow: the fourth and fifth get the 202 again.
  peer.Route("POST", "/v1/submit")
      .Respond(503, "busy")
      .RespondJSON(200, {{"ok", true}})
      .Then(Respond(202, "", {{"X-Seq", "3"}}));
  FetchOptions o = ClientOf(peer);
  o.method = "POST";
  const std::vector<std::pair<long, std::string>> want = {
      {503, "busy"}, {200, R"({"ok":true})"}, {202, ""}, {202, ""}};
  for (const auto& [status, body] : want) {
    const auto r = Fetch(peer.Url("/v1/submit"), o);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
  }
  const auto last = Fetch(peer.Url("/v1/submit"), o);
  EXPECT_EQ(last.Header("X-Seq"), "3");
  EXPECT_EQ(Fetch(peer.Url("/v1/submit"), ClientOf(peer)).status, 404);  // GET: no route
  // Four POSTs from the loop and one for the header make 5. The GET that found no route is logged
  // too, which makes 6 in total.
  EXPECT_EQ(peer.Count(HttpsPeer::Match("POST", "/v1/submit")), 5u);
  EXPECT_EQ(peer.Count(HttpsPeer::Any()), 6u);
}

TEST(HttpsPeerTest, LogsWhatItReceived) {
  HttpsPeer peer;
  peer.Route("PUT", "/a/b").Respond(200);
  // The order fixes the log: entry 0 is the HTTP/1.1 request and entry 1 the HTTP/2 one.
  for (const bool h2 : {false, true}) {
    FetchOptions o = ClientOf(peer, h2);
    o.method = "PUT";
    o.body = R"({"k":"v"})";
    o.headers = {"X-Request-Id: r1", "Content-Type: application/json"};
    ASSERT_TRUE(Fetch(peer.Url("/a/b?x=1&y=two+words"), o).ok());
  }
  const auto log = peer.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].proto, "HTTP/1.1");
  EXPECT_EQ(log[1].proto, "HTTP/2.0");
  for (const auto& r : log) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, "/a/b");
    EXPECT_EQ(r.raw_query, "x=1&y=two+words");
    // The raw query keeps the plus sign, while Query() decodes it to a space. The next line looks
    // a header up in another case than it was sent.
    EXPECT_EQ(r.Query("y"), "two words");
    EXPECT_EQ(r.Header("x-request-id"), "r1");
    EXPECT_EQ(r.Json()["k"], "v");
    EXPECT_EQ(r.client_cert_subject, "CN=test-client");
  }
  peer.ClearLog();
  EXPECT_TRUE(peer.Log().empty());
}

TEST(HttpsPeerTest, HoldsUntilReleasedAndWaitsForRequests) {
  HttpsPeer peer;
  auto gate = std::make_shared<Gate>();
  peer.Route("GET", "/slow").Then(HeldBy(gate, Respond(200, "late")));
  auto first =
      std::async(std::launch::async, [&peer] { return Fetch(peer.Url("/slow"), ClientOf(peer)); });
  auto second = std::async(std::launch::async,
                           [&peer] { return Fetch(peer.Url("/slow"), ClientOf(peer, true)); });
  // Held requests are already in the log.
  ASSERT_TRUE(peer.WaitForRequests(HttpsPeer::Match("GET", "/slow"), 2, 10s));
  // A logged request need not have reached the gate yet, so this waits until both are held. Only
  // then does the check below prove that the gate is what delays the answer.
  ASSERT_TRUE(gate->WaitForWaiting(2, 10s));
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  gate->Release();
  EXPECT_EQ(first.get().body, "late");
  EXPECT_EQ(second.get().body, "late");
  // Nothing requests this path, so the wait has to run out and return false.
  EXPECT_FALSE(peer.WaitForRequests(HttpsPeer::Match("GET", "/other"), 1, 10ms));
}

TEST(HttpsPeerTest, ClosesTheConnectionWithoutAnswer) {
  HttpsPeer peer;
  peer.Route("GET", "/drop").Then(CloseConnection()).Respond(200, "back");
  for (const bool h2 : {false, true}) {
    // Starts the script over for each protocol. Without Clear() the second round would go on after
    // the first one's answers and never see the dropped connection.
    peer.Route("GET", "/drop").Clear().Then(CloseConnection()).Respond(200, "back");
    const auto dropped = Fetch(peer.Url("/drop"), ClientOf(peer, h2));
    EXPECT_FALSE(dropped.ok());
    EXPECT_EQ(Fetch(peer.Url("/drop"), ClientOf(peer, h2)).body, "back");
  }
}

TEST(HttpsPeerTest, StreamsWhatTheTestPushes) {
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    HttpsPeer peer;
    auto stream = std::make_shared<EventStream>();
    peer.Route("GET", "/events").Then(Stream(stream));
    FetchOptions o = ClientOf(peer, h2);
    std::promise<void> first_seen;
    std::string seen;
    // Runs on the fetching thread, perhaps with part of an event at a time. The promise may be set
    // only once, since a second set_value throws, so it is set by the piece that completes the
    // first blank line.
    o.on_data = [&seen, &first_seen](std::string_view piece) {
      const bool before = seen.find("\n\n") != std::string::npos;
      seen.append(piece);
      if (!before && seen.find("\n\n") != std::string::npos) first_seen.set_value();
      return true;
    };
    auto response =
        std::async(std::launch::async, [&peer, &o] { return Fetch(peer.Url("/events"), o); });
    ASSERT_TRUE(stream->WaitForClient(10s));
    stream->Push("event: workload\ndata: one\n\n");
    // The second event is pushed only after the first has arrived, which proves that data reaches
    // the client while the stream is open and is not kept back until its end.
    ASSERT_EQ(first_seen.get_future().wait_for(10s), std::future_status::ready);
    stream->Push("data: two\n\n");
    stream->End();
    const auto r = response.get();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(r.body, "event: workload\ndata: one\n\ndata: two\n\n");
  }
}

// An abort differs from End(): the fetch reports an error, but the data received before it stays
// in the body.
TEST(HttpsPeerTest, AbortedStreamDropsTheConnection) {
  HttpsPeer peer;
  auto stream = std::make_shared<EventStream>();
  peer.Route("GET", "/events").Then(Stream(stream));
  auto response = std::async(std::launch::async,
                             [&peer] { return Fetch(peer.Url("/events"), ClientOf(peer)); });
  ASSERT_TRUE(stream->WaitForClient(10s));
  stream->Push("data: one\n\n");
  stream->Abort();
  const auto r = response.get();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.body, "data: one\n\n");
}

TEST(HttpsPeerTest, ClientCertificateRequiredOrNot) {
  const auto ca = CertificateAuthority::Create("Given CA");
  PeerOptions strict;
  strict.server_leaf = ca.Issue();
  HttpsPeer required(strict);
  required.Route("GET", "/").Respond(204);

  // Copies the strict options, so both peers present the same certificate and differ only in
  // whether they require one from the client.
  PeerOptions open = strict;
  open.require_client_cert = false;
  HttpsPeer optional(open);
  optional.Route("GET", "/").Respond(204);

  FetchOptions anonymous;
  anonymous.ca_pem = ca.CertPem();
  const Leaf client = ca.Issue({.common_name = "svc"});
  FetchOptions with_cert = anonymous;
  with_cert.cert_pem = client.cert_pem;
  with_cert.key_pem = client.key_pem;

  EXPECT_FALSE(Fetch(required.Url("/"), anonymous).ok());
  EXPECT_EQ(Fetch(required.Url("/"), with_cert).status, 204);
  EXPECT_EQ(Fetch(optional.Url("/"), anonymous).status, 204);
  // This peer was given its certificate from outside and cannot issue client certificates, which
  // is why the test takes them from ca.
  EXPECT_THROW((void)required.ClientLeaf(), std::runtime_error);
}

TEST(HttpsPeerTest, CustomHandlerAndStop) {
  HttpsPeer peer;
  peer.Route("GET", "/h").Then(Handle([](common::server::RequestContext& c) {
    c.String(200, c.Query("name") + " via " + c.Proto());
  }));
  EXPECT_EQ(Fetch(peer.Url("/h?name=x"), ClientOf(peer)).body, "x via HTTP/1.1");
  // A held request does not keep Stop waiting.
  auto gate = std::make_shared<Gate>();
  peer.Route("GET", "/held").Then(HeldBy(gate, Respond(200)));
  auto held =
      std::async(std::launch::async, [&peer] { return Fetch(peer.Url("/held"), ClientOf(peer)); });
  // Makes sure the request is held before Stop() runs. Its result is then fetched but not judged,
  // as only the return of Stop() and of the request matters.
  ASSERT_TRUE(gate->WaitForWaiting(1, 10s));
  peer.Stop();
  (void)held.get();
  EXPECT_FALSE(Fetch(peer.Url("/h"), ClientOf(peer)).ok());
}

}  // namespace
}  // namespace testsupport
