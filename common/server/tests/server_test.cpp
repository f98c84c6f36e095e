/*
 * Runs the server on the loopback address and checks its answers, certificate rules, streaming,
 * time and body limits, and how it stops, often once per protocol. A fixture test registers its
 * routes on router_, calls Start, then sends requests through Fetch, or through a hand-driven
 * client where raw bytes or timing matter. Handlers run while the test body is waiting or working,
 * so the two share only atomics, latches and a mutex-guarded pointer. Where the outcome of the run
 * matters, Stop comes last and its Status is checked. The tests at the end do without the fixture
 * and build servers directly, to look at failed starts and option values.
 */
#include "common/server/server.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server_fixture.hpp"
#include "testsupport/https_client.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/raw_tls_client.hpp"
#include "testsupport/tls_context.hpp"
#include "testsupport/wait.hpp"

namespace common::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using servertest::H2Client;
using servertest::Latch;
using testsupport::Fetch;
using testsupport::FetchOptions;
using ServerTest = servertest::ServerFixture;

TEST_F(ServerTest, ServesHttp11AndHttp2ThroughTheSameRouter) {
  router_->Use([](RequestContext& c) {
    // Next runs the handler first, so the body is already counted on the following line: 3 *
    // 1048576 + 7 = 3145735 bytes. That the header still reaches the client shows the response
    // head has not gone out by then.
    c.Next();
    c.SetHeader("X-Bytes", std::to_string(c.BytesWritten()));
  });
  router_->POST("/echo", [](RequestContext& c) {
    c.SetHeader("X-Proto", c.Proto());
    c.SetHeader("X-Query", c.Query("q"));
    c.SetHeader("X-Client-IP", c.ClientIP());
    c.SetHeader("X-Subject", c.ClientCertSubject());
    c.SetHeader("X-Host", c.Host());
    // The client sends X-Custom and the handler asks for x-custom, so the lookup has to ignore
    // case.
    c.SetHeader("X-Custom", c.GetHeader("x-custom"));
    c.Data(201, "application/octet-stream", c.Body());
  });
  Start();
  // Larger than Beast's default body limit.
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    FetchOptions o = Client(h2);
    o.method = "POST";
    o.body = big;
    o.headers = {"X-Custom: v1"};
    const auto r = Fetch(Url("/echo?q=a%20b"), o);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.http_version, h2 ? 2 : 11);
    EXPECT_EQ(r.Header("X-Proto"), h2 ? "HTTP/2.0" : "HTTP/1.1");
    // The query travels as a%20b and must reach the handler decoded.
    EXPECT_EQ(r.Header("X-Query"), "a b");
    EXPECT_EQ(r.Header("X-Client-IP"), "127.0.0.1");
    EXPECT_EQ(r.Header("X-Subject"), "CN=localhost");
    EXPECT_EQ(r.Header("X-Host"), "127.0.0.1:" + std::to_string(server_->Port()));
    EXPECT_EQ(r.Header("X-Custom"), "v1");
    EXPECT_EQ(r.Header("X-Bytes"), std::to_string(big.size()));
    EXPECT_EQ(r.body.size(), big.size());
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing two strings of 3 MiB
    // each.
    EXPECT_TRUE(r.body == big);

    const auto missing = Fetch(Url("/nope"), Client(h2));
    ASSERT_TRUE(missing.ok()) << missing.error;
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found");
    // Client leaves the method at GET, while /echo is registered for POST alone. A known path with
    // the wrong method is answered 404, not 405.
    const auto wrong_method = Fetch(Url("/echo"), Client(h2));
    EXPECT_EQ(wrong_method.status, 404);
  }
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

TEST_F(ServerTest, BothProtocolsDropResponseHeadersWhoseNamesAreNotTokens) {
  router_->GET("/h", [](RequestContext& c) {
    c.SetHeader("X-Good", "1");
    // HTTP field names must be tokens, which rules out braces, parentheses, slashes and spaces.
    // Each bad name is dropped by itself: X-Good and the body still arrive.
    c.SetHeader("X{Brace}", "2");
    c.SetHeader("X(Paren)", "3");
    c.SetHeader("X/Slash", "4");
    c.SetHeader("X Space", "5");
    c.String(200, "ok");
  });
  Start();
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    const auto r = Fetch(Url("/h"), Client(h2));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("X-Good"), "1");
    for (const char* name : {"X{Brace}", "X(Paren)", "X/Slash", "X Space"}) {
      EXPECT_EQ(r.Header(name), "") << name;
    }
  }
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

TEST_F(ServerTest, ClientCertificateRequiredAndVerified) {
  router_->GET("/", [](RequestContext& c) { c.String(200, "ok"); });
  Start(/*require_client_cert=*/true);
  // This leaf is well formed and has a matching key; what sets it apart is an issuer other than
  // the fixture's own authority.
  const auto foreign_ca = testsupport::CertificateAuthority::Create("Foreign CA");
  const auto foreign = foreign_ca.Issue();
  struct Case {
    std::string name;
    std::string cert, key;
    bool accepted;
  };
  // Empty strings for certificate and key stand for a client that presents none.
  const std::vector<Case> cases = {
      {"our CA", leaf_.cert_pem, leaf_.key_pem, true},
      {"no certificate", "", "", false},
      {"foreign CA", foreign.cert_pem, foreign.key_pem, false},
  };
  for (const bool h2 : {false, true}) {
    for (const auto& tc : cases) {
      FetchOptions o = Client(h2);
      o.cert_pem = tc.cert;
      o.key_pem = tc.key;
      const auto r = Fetch(Url("/"), o);
      // A refusal can reach the client as a failed handshake or, in TLS 1.3, as an error after its
      // own side of the handshake is done. The test therefore asks only whether a 200 came back.
      EXPECT_EQ(r.ok() && r.status == 200, tc.accepted) << tc.name << ": " << r.error;
    }
  }
}

TEST_F(ServerTest, WithoutRequiredCertificateAnyClientIsServed) {
  // The brackets make an empty subject visible: "[]" proves that the handler ran, which an empty
  // body would not.
  router_->GET("/", [](RequestContext& c) { c.String(200, "[" + c.ClientCertSubject() + "]"); });
  Start(/*require_client_cert=*/false);
  FetchOptions o = Client();
  // Client fills in a certificate by default, so both parts have to be cleared to connect without
  // one.
  o.cert_pem.clear();
  o.key_pem.clear();
  const auto r = Fetch(Url("/"), o);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "[]");
}

TEST_F(ServerTest, UncaughtExceptionAnswers500AndServingGoesOn) {
  router_->GET("/boom", [](RequestContext&) { throw std::runtime_error("boom"); });
  router_->GET("/ok", [](RequestContext& c) { c.String(200, "fine"); });
  Start();
  for (const bool h2 : {false, true}) {
    const auto r = Fetch(Url("/boom"), Client(h2));
    // The fetch itself must succeed: the exception turns into a complete 500 answer with an empty
    // body, not a dropped connection, and its text "boom" stays on the server.
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(Fetch(Url("/ok"), Client(h2)).body, "fine");
  }
}

TEST_F(ServerTest, StreamsPushedBytesAsTheyCome) {
  // The route is registered once but serves two rounds, each with a latch of its own, since the
  // first round's latch is already released by the second. The handler finds the right one through
  // this pointer, which mu guards.
  Latch* current = nullptr;
  std::mutex mu;
  router_->GET("/events", [&current, &mu](RequestContext& c) {
    c.SetHeader("Content-Type", "text/event-stream");
    // Inside a handler, ASSERT_TRUE returns from the lambda only; the test body goes on and
    // notices through the missing events.
    ASSERT_TRUE(c.StartStream());
    ASSERT_TRUE(c.Push("data: one\n\n"));
    Latch* latch = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      latch = current;
    }
    // The wait happens after the lock is gone, so mu is held just long enough to copy the pointer.
    latch->Wait(c.Ctx());
    c.Push("data: two\n\n");
  });
  Start();
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    Latch latch;
    {
      std::lock_guard<std::mutex> lock(mu);
      current = &latch;
    }
    FetchOptions o = Client(h2);
    std::string seen;
    // The second event is only sent once the first has reached the client.
    o.on_data = [&seen, &latch](std::string_view piece) {
      // An event may arrive in several pieces, so they are joined before comparing. If the server
      // held the first event back, the latch would stay closed and the second would never be sent.
      seen.append(piece);
      if (seen == "data: one\n\n") latch.Release();
      return true;
    };
    const auto r = Fetch(Url("/events"), o);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "data: one\n\ndata: two\n\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
    // Chunked coding belongs to HTTP/1.1. HTTP/2 frames its data itself and forbids this header.
    if (!h2) {
      EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
    }
  }
}

TEST_F(ServerTest, BlockedHandlersDoNotStarveOthers) {
  Latch release;
  std::atomic<int> held{0};
  router_->GET("/hold", [&release, &held](RequestContext& c) {
    ++held;
    release.Wait(c.Ctx());
    c.String(200, "released");
  });
  Start();
  std::vector<std::future<testsupport::FetchResult>> holds;
  for (int i = 0; i < 4; ++i) {
    // Even values of i use HTTP/2 and odd ones HTTP/1.1, so two requests of each kind are held at
    // once.
    holds.push_back(std::async(std::launch::async,
                               [this, i] { return Fetch(Url("/hold"), Client(i % 2 == 0)); }));
  }
  // No handler returns before the release, so held reaches 4 only if all four run at the same
  // time. EXPECT rather than ASSERT lets the test go on to the release even on failure; otherwise
  // the futures' destructors would wait for fetches that are still blocked.
  EXPECT_TRUE(testsupport::WaitFor([&held] { return held.load() == 4; }, 10s));
  release.Release();
  for (auto& f : holds) EXPECT_EQ(f.get().body, "released");
}

// A TLS client driven by hand, for slow senders and idle connections.
class RawClient {
 public:
  // Connects TCP only. The handshake is a separate step, so a test can leave a connection open
  // without one.
  RawClient(std::uint16_t port, const testsupport::CertificateAuthority& ca,
            const testsupport::Leaf& leaf)
      : ssl_(asio::ssl::context::tls_client), stream_(ioc_, Configure(ssl_, ca, leaf)) {
    stream_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // Returns the context it was given, so that it can run inside the initializer of stream_. The
  // certificates must be loaded by then, because an SSL object takes them over from its context
  // when it is created.
  static asio::ssl::context& Configure(asio::ssl::context& ssl,
                                       const testsupport::CertificateAuthority& ca,
                                       const testsupport::Leaf& leaf) {
    ssl.add_certificate_authority(asio::buffer(ca.CertPem()));
    ssl.use_certificate_chain(asio::buffer(leaf.cert_pem));
    ssl.use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
    return ssl;
  }
  void Handshake() {
    // ALPN lists each protocol behind a length byte: 8, then the eight characters of http/1.1,
    // makes 9 bytes. The list is part of the client's first handshake message, so it has to be set
    // before the handshake starts.
    SSL_set_alpn_protos(stream_.native_handle(),
                        reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
    stream_.handshake(asio::ssl::stream_base::client);
  }
  void Send(std::string_view text) { asio::write(stream_, asio::buffer(text.data(), text.size())); }
  // Reads until text has arrived (true) or the connection ends (false).
  bool ReadUntil(std::string_view text) {
    // Searches everything received so far, so text split across two reads is still found. Text
    // from an earlier answer matches as well, without any reading.
    while (received_.find(text) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  // Everything until the server closes.
  std::string ReadAll() {
    // The result includes bytes that earlier reads had already collected, unless Clear was called
    // in between.
    while (ReadSome()) {
    }
    return received_;
  }
  // Needed between two requests on one connection when the second answer could be mistaken for the
  // first.
  void Clear() { received_.clear(); }

 private:
  // Keeps the bytes before looking at the error, so nothing that arrived is lost. Any error counts
  // as the end of the connection, a reset as well as an orderly close.
  bool ReadSome() {
    char buf[4096];
    boost::system::error_code ec;
    const std::size_t n = stream_.read_some(asio::buffer(buf), ec);
    received_.append(buf, n);
    return !ec;
  }

  // The order of these members matters: they are initialized from top to bottom, and stream_ is
  // built from both ioc_ and ssl_. Destruction runs the other way, so stream_ goes before what it
  // refers to.
  asio::io_context ioc_;
  asio::ssl::context ssl_;
  asio::ssl::stream<tcp::socket> stream_;
  std::string received_;
};

TEST_F(ServerTest, SlowHandshakeAndSlowHeaderAreCutButSlowBodyIsNot) {
  router_->POST("/upload", [](RequestContext& c) { c.String(200, "got " + c.Body()); });
  router_->GET("/slow-answer", [](RequestContext& c) {
    (void)c.Ctx().WaitFor(600ms);  // longer than the header limit
    c.String(200, "late");
  });
  Start(true, /*header_timeout=*/300ms);
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "slow answer, HTTP/2" : "slow answer, HTTP/1.1");
    // The header limit of 300 ms covers receiving the request, not answering it, so a handler that
    // takes 600 ms is still heard.
    const auto r = Fetch(Url("/slow-answer"), Client(h2));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, "late");
  }
  {
    SCOPED_TRACE("no handshake");
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->Port()));
    char c;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);  // returns once the server gives up
    // The server's close can show up as an orderly end or as a reset, depending on how the socket
    // is shut; either will do.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  {
    SCOPED_TRACE("slow header");
    RawClient client(server_->Port(), ca_, leaf_);
    client.Handshake();
    // Only the request line is sent. The empty line that ends a header never follows, so the
    // header limit runs out.
    client.Send("POST /upload HTTP/1.1\r\n");
    EXPECT_EQ(client.ReadAll(), "");  // closed without an answer
  }
  {
    SCOPED_TRACE("slow body");
    RawClient client(server_->Port(), ca_, leaf_);
    client.Handshake();
    // The header is complete in one go; only the five announced body bytes come slowly. At 150 ms
    // each they take 750 ms, well past the limit of 300 ms.
    client.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
    for (const char c : std::string("hello")) {
      std::this_thread::sleep_for(150ms);  // the whole body takes longer than the header limit
      client.Send(std::string(1, c));
    }
    EXPECT_TRUE(client.ReadUntil("got hello"));
    client.Clear();
    // Idle keep-alive is not limited either.
    std::this_thread::sleep_for(500ms);
    // Sent on the same connection after 500 ms of silence, which is also longer than the header
    // limit. An answer shows that the limit does not run between requests.
    client.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_TRUE(client.ReadUntil("got ok"));
  }
}

TEST_F(ServerTest, GracefulStopWhenIdleReturnsNothing) {
  router_->GET("/", [](RequestContext& c) { c.String(200, "ok"); });
  Start(true, 5s, /*shutdown_timeout=*/30s);
  // Idle keep-alive connections of both kinds must not hold the stop back.
  ASSERT_EQ(Fetch(Url("/"), Client(true)).status, 200);
  RawClient idle(server_->Port(), ca_, leaf_);
  idle.Handshake();
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadUntil("ok"));
  RawClient fresh(server_->Port(), ca_, leaf_);  // connected, never shook hands
  const auto started = std::chrono::steady_clock::now();
  const Status st = Stop();
  EXPECT_THAT(st, testsupport::IsOk());
  // The stop may take up to 30 s here, so returning within 20 s shows that it did not wait for the
  // timeout to drop these connections.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(ServerTest, GracefulStopLetsRequestsInProgressFinish) {
  Latch release;
  std::atomic<int> entered{0};
  router_->GET("/slow", [&release, &entered](RequestContext& c) {
    ++entered;
    release.Wait(c.Ctx());
    c.String(200, "finished");
  });
  Start(true, 5s, /*shutdown_timeout=*/30s);
  auto h1 = std::async(std::launch::async, [this] { return Fetch(Url("/slow"), Client(false)); });
  auto h2 = std::async(std::launch::async, [this] { return Fetch(Url("/slow"), Client(true)); });
  // Both requests must be inside the handler before the stop begins; one that came later could be
  // turned away instead of being allowed to finish.
  ASSERT_TRUE(testsupport::WaitFor([&entered] { return entered.load() == 2; }, 10s));
  // Begins the stop without waiting for it, so the test can act while the server drains. Stop at
  // the end collects the result.
  cancel_();
  // New connections are refused once the stop began.
  ASSERT_TRUE(
      testsupport::WaitFor([this] { return !Fetch(Url("/probe"), Client(false)).ok(); }, 10s));
  // /probe has no route, but a 404 still counts as a successful fetch, so the wait above ended on
  // a failed connection. Releasing only now means that both answers are written while the stop is
  // under way.
  release.Release();
  const auto r1 = h1.get();
  const auto r2 = h2.get();
  EXPECT_EQ(r1.body, "finished") << r1.error;
  EXPECT_EQ(r2.body, "finished") << r2.error;
  const Status st = Stop();
  EXPECT_THAT(st, testsupport::IsOk());
}

TEST_F(ServerTest, StopPastTheTimeoutDropsConnectionsAndReturnsTheDeadlineError) {
  std::atomic<bool> entered{false};
  router_->GET("/forever", [&entered](RequestContext& c) {
    entered = true;
    c.Ctx().Wait();  // ends only when the server gives up on it
  });
  Start(true, 5s, /*shutdown_timeout=*/200ms);
  auto response =
      std::async(std::launch::async, [this] { return Fetch(Url("/forever"), Client(false)); });
  ASSERT_TRUE(testsupport::WaitFor([&entered] { return entered.load(); }, 10s));
  const Status st = Stop();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  // The text alone could come from another error, so the kind is checked too.
  EXPECT_TRUE(st.error().Is(DeadlineExceeded()));
  // The client gets no answer, since its connection is dropped with the request unfinished.
  EXPECT_FALSE(response.get().ok());
}

// A handler blocked writing to a client that reads nothing must not outlive
// the stop: past the timeout its write fails and Run returns.
TEST_F(ServerTest, StopPastTheTimeoutEndsAWriteToAStalledClient) {
  std::atomic<bool> writing{false};
  std::atomic<bool> write_failed{false};
  router_->GET("/flood", [&writing, &write_failed](RequestContext& c) {
    ASSERT_TRUE(c.StartStream());
    const std::string chunk(64 * 1024, 'x');
    writing = true;
    // The client never reads, so the buffers between the two fill up and Push blocks. It returns
    // false once the stop has dropped the connection, which is the only way out of this loop.
    while (c.Push(chunk)) {
    }
    write_failed = true;
  });
  Start(true, 5s, /*shutdown_timeout=*/200ms);
  RawClient client(server_->Port(), ca_, leaf_);
  client.Handshake();
  client.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testsupport::WaitFor([&writing] { return writing.load(); }, 10s));
  const Status st = Stop();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(DeadlineExceeded()));
  // Read straight after Stop with no further wait: the run must not return before the handler has.
  EXPECT_TRUE(write_failed.load());
}

// A body past the limit is refused before it is kept: at once for an
// announced length, as it grows for a chunked one. The connection ends after
// the answer; the server goes on.
TEST_F(ServerTest, Http11BodyPastTheLimitIsRefusedWith413) {
  // A small limit makes both sides of the edge cheap to test: a body of 1024 bytes passes, an
  // announced 1025 is refused.
  max_body_ = 1024;
  router_->POST("/upload",
                [](RequestContext& c) { c.String(200, "got " + std::to_string(c.Body().size())); });
  Start();
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string endless;  // sent again and again after the request when not empty
    std::string want;
  };
  // Chunk sizes are hexadecimal: 400 is 1024 bytes, so one chunk fills the limit exactly and a
  // second one goes past it.
  const std::string chunk = "400\r\n" + std::string(1024, 'x') + "\r\n";
  // Where a length is announced, the refusal has to come from the number alone, as little or no
  // body follows. The chunk size 10000000000 is hexadecimal too, 2^40 bytes, and none of them are
  // sent. The 100-continue client must get 413 in place of the go-ahead.
  const std::vector<Case> cases = {
      {"announced far past the limit", head + "Content-Length: 99999999999999\r\n\r\nx", "",
       "HTTP/1.1 413 "},
      {"announced past the limit, waiting for 100-continue",
       head + "Content-Length: 1025\r\nExpect: 100-continue\r\n\r\n", "", "HTTP/1.1 413 "},
      {"announced at the limit", head + "Content-Length: 1024\r\n\r\n" + std::string(1024, 'x'), "",
       "got 1024"},
      {"chunked, endless", head + "Transfer-Encoding: chunked\r\n\r\n", chunk, "HTTP/1.1 413 "},
      {"chunked, a chunk announced past the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n10000000000\r\n", "", "HTTP/1.1 413 "},
      {"chunked, at the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk + "0\r\n\r\n",
       "", "got 1024"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case needs a connection of its own, because the server closes it after a 413.
    testsupport::RawTlsClient client(server_->Port(), Raw());
    ASSERT_TRUE(client.Ok()) << client.Error();
    ASSERT_TRUE(client.Send(tc.request));
    if (!tc.endless.empty()) {
      EXPECT_TRUE(client.SendUntilAnswered(tc.endless, 64 * 1024 * 1024));
    }
    EXPECT_TRUE(client.ReadUntil(tc.want)) << client.Received();
    if (tc.want.starts_with("HTTP/1.1 413")) {
      const std::string answer = client.ReadAll();
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
      // Checking the end of the whole answer shows that the body follows the header directly and
      // that nothing comes after it.
      EXPECT_TRUE(answer.ends_with("\r\n\r\n413 Request Entity Too Large")) << answer;
    }
  }
  // The lambda is called on the spot to build the options. This ordinary request, with the 5 bytes
  // of "small", checks that the refusals left the server working.
  const auto r = Fetch(Url("/upload"), [this] {
    FetchOptions o = Client();
    o.method = "POST";
    o.body = "small";
    return o;
  }());
  EXPECT_EQ(r.body, "got 5") << r.error;
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

TEST_F(ServerTest, Http2BodyPastTheLimitRefusesTheStreamAndKeepsTheConnection) {
  max_body_ = 1024;
  router_->POST("/upload",
                [](RequestContext& c) { c.String(200, "got " + std::to_string(c.Body().size())); });
  Start();
  // One connection carries every case. Accepted uploads follow refused ones, so their 200 shows
  // that a 413 ended only its own stream.
  H2Client client(server_->Port(), Raw("h2"));
  ASSERT_TRUE(client.Ok()) << client.Error();
  struct Case {
    std::string name;
    // HTTP/2 marks the end of a body in its frames, so a request may leave the length out; the
    // server then has to count bytes as they come.
    std::optional<std::string> length;  // the content-length header
    std::size_t body;                   // bytes offered; SIZE_MAX: endless
    int want;
  };
  const std::vector<Case> cases = {
      {"announced far past the limit", "99999999999999", SIZE_MAX, 413},
      {"announced at the limit", "1024", 1024, 200},
      {"unannounced, endless", std::nullopt, SIZE_MAX, 413},
      {"unannounced, at the limit", std::nullopt, 1024, 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto answer = client.Post("/upload", tc.length, tc.body);
    ASSERT_TRUE(answer.error.empty()) << answer.error;
    EXPECT_EQ(answer.status, tc.want);
    if (tc.want == 413) {
      EXPECT_EQ(answer.body, "413 Request Entity Too Large");
    } else {
      EXPECT_EQ(answer.body, "got 1024");
    }
  }
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

TEST(ServerBindTest, AddressInUseReturnsAtOnce) {
  const auto ca = testsupport::CertificateAuthority::Create();
  const auto leaf = ca.Issue();
  auto router = std::make_shared<Router>();
  // Port 0 lets the system pick a free port, which Port reports after Listen. The second server is
  // then given that exact address.
  auto first = NewHTTPServer("127.0.0.1:0", router, testsupport::MakeServerTlsContext(leaf, true));
  ASSERT_THAT(first->Listen(), testsupport::IsOk());
  const std::string address = "127.0.0.1:" + std::to_string(first->Port());
  auto second = NewHTTPServer(address, router, testsupport::MakeServerTlsContext(leaf, true));
  // The context never ends: only the bind failure can end the run.
  const Status st = server::Run(Context::Background(), *second);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "listen tcp " + address + ": bind: address already in use");
}

TEST(ServerBindTest, ARouterWithARouteRegisteredTwiceIsNotServed) {
  const auto ca = testsupport::CertificateAuthority::Create();
  const auto leaf = ca.Issue();
  auto router = std::make_shared<Router>();
  router->GET("/", [](RequestContext& c) { c.String(200, "one"); });
  // Registering the route again raises nothing here. The clash is reported later, as the error
  // that Run returns.
  router->GET("/", [](RequestContext& c) { c.String(200, "two"); });
  auto server = NewHTTPServer("127.0.0.1:0", router, testsupport::MakeServerTlsContext(leaf, true));
  // The context never ends: only the refusal can end the run.
  const Status st = server::Run(Context::Background(), *server);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "route GET / registered twice");
}

TEST(ServerBindTest, OptionsIgnoreNonPositiveValues) {
  // These servers are only built, never run, so a null TLS context is enough.
  auto server = NewHTTPServer("127.0.0.1:0", std::make_shared<Router>(), nullptr,
                              {WithMaxBodyBytes(0), WithMaxBodyBytes(-1)});
  // Both 0 and -1 leave the default in place, so neither can turn the limit off or refuse every
  // body.
  EXPECT_EQ(server->max_body_bytes, kDefaultMaxBodyBytes);
  server = NewHTTPServer("127.0.0.1:0", std::make_shared<Router>(), nullptr, {WithMaxBodyBytes(9)});
  EXPECT_EQ(server->max_body_bytes, 9);

  RunOptions o;
  // An option is a function that changes the RunOptions it is given, so it can be tried without a
  // server. The zero and negative values leave the default alone, and 3 s then replaces it.
  WithShutdownTimeout(0s)(o);
  WithShutdownTimeout(-1s)(o);
  EXPECT_EQ(o.shutdown_timeout, kDefaultShutdownTimeout);
  WithShutdownTimeout(3s)(o);
  EXPECT_EQ(o.shutdown_timeout, 3s);
}

}  // namespace
}  // namespace common::server
