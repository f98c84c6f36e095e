/*
 * Tests the fake cloud through an HTTPS client: the encodings, the scripted answers and request
 * records, and the life of an event stream. Streaming cases run the fetch on a second thread,
 * since it returns only when the connection ends, and wait for the cloud to see the client before
 * acting.
 */
#include "testsupport/fake_cloud.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "testsupport/https_client.hpp"
#include "testsupport/matchers.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Issues a new client certificate on each call and trusts the cloud's own CA.
FetchOptions ClientOf(const FakeCloud& cloud) {
  const Leaf client = cloud.ClientLeaf({.common_name = "bridge"});
  FetchOptions o;
  o.ca_pem = cloud.CaPem();
  o.cert_pem = client.cert_pem;
  o.key_pem = client.key_pem;
  return o;
}

TEST(FakeCloudTest, EncodesEventsAndEnvelopes) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(SseEvent("workload", "7", "a\nb"), "event: workload\nid: 7\ndata: a\ndata: b\n\n");
  EXPECT_EQ(SseEvent("", "7", ""), "id: 7\n\n");
  EXPECT_EQ(
      Envelope("hv-bridge", "2030-01-02T03:04:05Z", "deregister").dump(),
      R"({"destination":"hv-bridge","not-after":"2030-01-02T03:04:05Z","operation":"deregister"})");
}

TEST(FakeCloudTest, RegistersAndRecordsSubmissions) {
  FakeCloud cloud;
  FetchOptions o = ClientOf(cloud);
  o.method = "POST";
  o.body = R"({"bridge_id":"b1"})";
  auto r = Fetch(cloud.RegistrationUrl(), o);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"SUCCESS","message":"registered"})");
  // Scripting starts only after the first fetch, because this call removes the default SUCCESS
  // answer.
  cloud.Registration().RespondJSON(403, {{"status", "DENIED"}, {"message", "no"}});
  EXPECT_EQ(Fetch(cloud.RegistrationUrl(), o).status, 403);
  ASSERT_EQ(cloud.Registrations().size(), 2u);
  EXPECT_EQ(cloud.Registrations()[0].Json()["bridge_id"], "b1");

  // Answers are used in the order scripted: the first submission gets 503, the second 200.
  cloud.SubmissionAnswers().Respond(503).RespondJSON(200, {});
  o.headers = {"X-Tenant: t1"};
  o.body = R"({"id":"e1"})";
  EXPECT_EQ(Fetch(cloud.SubmissionUrl(), o).status, 503);
  EXPECT_EQ(Fetch(cloud.SubmissionUrl(), o).status, 200);
  ASSERT_TRUE(cloud.WaitForSubmissions(2, 1s));
  // Sent as X-Tenant and looked up in lower case, so this also checks that header names ignore
  // case.
  EXPECT_EQ(cloud.Submissions()[1].Header("x-tenant"), "t1");
  EXPECT_EQ(cloud.Submissions()[1].Json()["id"], "e1");
}

TEST(FakeCloudTest, ScriptsStreamConnections) {
  FakeCloud cloud;
  cloud.QueueConnection(Respond(503, "down"));
  EXPECT_FALSE(cloud.SendEvent("workload", "1", "x"));  // nothing open yet
  // Uses up the queued answer, so the next connection falls back to a fresh stream.
  EXPECT_EQ(Fetch(cloud.SseUrl(), ClientOf(cloud)).status, 503);

  std::promise<void> got_event;
  std::string seen;
  FetchOptions o = ClientOf(cloud);
  o.on_data = [&](std::string_view chunk) {
    seen.append(chunk);
    // A promise can be set only once. That holds because the blank line is the last thing sent,
    // and the heartbeat before it ends in a single newline.
    if (seen.find("\n\n") != std::string::npos) got_event.set_value();
    return true;
  };
  auto live = std::async(std::launch::async, [&] { return Fetch(cloud.SseUrl(), o); });
  // Sending before the stream is open would return false.
  ASSERT_TRUE(cloud.WaitForLiveStreams(1, 5s));
  ASSERT_TRUE(cloud.Heartbeat());
  ASSERT_TRUE(cloud.SendCommand("management", "m1", Envelope("hv-bridge", "t", "op")));
  ASSERT_EQ(got_event.get_future().wait_for(5s), std::future_status::ready);
  // The fetch returns only once the stream ends, so live.get() would block without this.
  cloud.EndStream();
  const auto r = live.get();
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(seen, ":heartbeat\n" + SseEvent("management", "m1",
                                            Base64Encode(Envelope("hv-bridge", "t", "op").dump())));
  // Two connections, the 503 and the stream, but one stream, which still counts after its end.
  EXPECT_EQ(cloud.Connections(), 2u);
  EXPECT_EQ(cloud.LiveStreams(), 1u);
}

TEST(FakeCloudTest, HeldConnectionEndsWithTheCloud) {
  auto gate = std::make_shared<Gate>();
  // Declared outside the block so that it outlives the cloud: the destructor of a future from
  // std::async waits for its task.
  std::future<FetchResult> held;
  {
    FakeCloud cloud;
    cloud.QueueConnection(HeldBy(gate, Respond(200)));
    FetchOptions o = ClientOf(cloud);
    // The URL and options are captured by value because both sources are destroyed while the fetch
    // may still run.
    held = std::async(std::launch::async, [url = cloud.SseUrl(), o] { return Fetch(url, o); });
    // Makes sure the request is held at the gate when the cloud is destroyed.
    ASSERT_TRUE(gate->WaitForWaiting(1, 5s));
  }
  // The test never opens the gate itself, so a finished fetch shows that the cloud's destructor
  // did.
  EXPECT_EQ(held.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace testsupport
