// What one peer can hold of the server: connections (the longest-idle one
// makes room for a new client, a busy one never does) and threads (added
// ones leave once unneeded, and no loop takes the others' share).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "server_fixture.hpp"
#include "testsupport/https_client.hpp"
#include "testsupport/raw_tls_client.hpp"
#include "testsupport/wait.hpp"

namespace common::server {
namespace {

using namespace std::chrono_literals;
using servertest::H2Client;
using servertest::Latch;
using testsupport::Fetch;
using testsupport::FetchOptions;
using testsupport::RawTlsClient;
using ServerLimitsTest = servertest::ServerFixture;

// A TCP connection that never starts TLS: a pending handshake.
class PlainConnection {
 public:
  explicit PlainConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~PlainConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;

  [[nodiscard]] bool Ok() const { return connected_; }
  // True when the server closes it within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// True when the server closes the connection within `wait`; what comes
// before is read and kept.
bool ClosedWithin(RawTlsClient& client, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0 || !client.Readable(left)) return false;
    if (!client.ReadSome()) return true;
  }
}

constexpr char kGetOk[] = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";

// At the limit, each new client closes the connection idle the longest: a
// pending handshake, then an HTTP/1.1 connection between requests, then an
// HTTP/2 one without streams (told so by GOAWAY). The others stay open.
TEST_F(ServerLimitsTest, TheLongestIdleConnectionMakesRoomForANewClient) {
  router_->GET("/ok", [](RequestContext& c) { c.String(200, "fine"); });
  router_->POST("/ok", [](RequestContext& c) { c.String(200, "fine"); });
  tune_ = [](HTTPServer& s) { s.max_connections = 3; };
  Start();

  PlainConnection pending(server_->Port());
  ASSERT_TRUE(pending.Ok());
  RawTlsClient h1(server_->Port(), Raw());
  ASSERT_TRUE(h1.Ok()) << h1.Error();
  ASSERT_TRUE(h1.Send(kGetOk));
  ASSERT_TRUE(h1.ReadUntil("fine"));
  H2Client h2(server_->Port(), Raw("h2"));
  ASSERT_TRUE(h2.Ok()) << h2.Error();
  const auto answer = h2.Post("/ok", "0", 0);
  ASSERT_EQ(answer.status, 200) << answer.error;

  struct Victim {
    std::string name;
    std::function<bool(std::chrono::milliseconds)> closed_within;
  };
  const std::vector<Victim> victims = {
      {"pending handshake", [&](auto wait) { return pending.ClosedWithin(wait); }},
      {"HTTP/1.1 after a request", [&](auto wait) { return ClosedWithin(h1, wait); }},
      {"HTTP/2 after a request", [&](auto wait) { return h2.WaitClosed(wait); }},
  };
  std::vector<std::unique_ptr<RawTlsClient>> newcomers;
  for (std::size_t i = 0; i < victims.size(); ++i) {
    SCOPED_TRACE(victims[i].name);
    newcomers.push_back(std::make_unique<RawTlsClient>(server_->Port(), Raw()));
    RawTlsClient& client = *newcomers.back();
    ASSERT_TRUE(client.Ok()) << client.Error();
    ASSERT_TRUE(client.Send(kGetOk));
    EXPECT_TRUE(client.ReadUntil("fine")) << client.Received();
    EXPECT_TRUE(client.Received().starts_with("HTTP/1.1 200 OK\r\n")) << client.Received();
    EXPECT_TRUE(victims[i].closed_within(10s));
    // Room was made for one client: the connections idle for less time
    // are still open.
    for (std::size_t j = i + 1; j < victims.size(); ++j) {
      EXPECT_FALSE(victims[j].closed_within(0ms)) << victims[j].name;
    }
  }
  EXPECT_TRUE(h2.GoneAway());
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

// A connection with a handler running is never closed for a new client: with
// every connection busy, the new client waits until one is idle, and the
// answers in progress all arrive whole.
TEST_F(ServerLimitsTest, BusyConnectionsAreNeverClosedForANewClient) {
  Latch release;
  std::atomic<int> held{0};
  std::atomic<int> served{0};
  const auto hold = [&release, &held](RequestContext& c) {
    ++held;
    release.Wait(c.Ctx());
    c.String(200, "released");
  };
  router_->GET("/hold", hold);
  router_->POST("/hold", hold);
  router_->GET("/ok", [&served](RequestContext& c) {
    ++served;
    c.String(200, "fine");
  });
  tune_ = [](HTTPServer& s) {
    s.max_connections = 3;
    s.io_threads = 2;
  };
  Start();

  RawTlsClient busy_h1(server_->Port(), Raw());
  ASSERT_TRUE(busy_h1.Ok()) << busy_h1.Error();
  ASSERT_TRUE(busy_h1.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  H2Client busy_h2(server_->Port(), Raw("h2"));
  ASSERT_TRUE(busy_h2.Ok()) << busy_h2.Error();
  auto h2_answer =
      std::async(std::launch::async, [&busy_h2] { return busy_h2.Post("/hold", "0", 0); });
  RawTlsClient idle(server_->Port(), Raw());
  ASSERT_TRUE(idle.Ok()) << idle.Error();
  ASSERT_TRUE(idle.Send(kGetOk));
  ASSERT_TRUE(idle.ReadUntil("fine"));
  ASSERT_TRUE(testsupport::WaitFor([&held] { return held.load() == 2; }, 10s));

  // The idle connection makes room; the newcomer's request then holds too.
  RawTlsClient newcomer(server_->Port(), Raw());
  ASSERT_TRUE(newcomer.Ok()) << newcomer.Error();
  ASSERT_TRUE(newcomer.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(ClosedWithin(idle, 10s));
  ASSERT_TRUE(testsupport::WaitFor([&held] { return held.load() == 3; }, 10s));

  // Every connection is busy: the next client is not admitted (checked for
  // a moment: a wrong admission would be served at once)...
  served = 0;
  FetchOptions o = Client();
  o.timeout = 30s;
  auto waiting = std::async(std::launch::async, [this, o] { return Fetch(Url("/ok"), o); });
  EXPECT_FALSE(testsupport::WaitFor([&served] { return served.load() > 0; }, 300ms));
  // ...until the handlers end: their answers arrive whole, then it is.
  release.Release();
  EXPECT_TRUE(busy_h1.ReadUntil("released")) << busy_h1.Received();
  EXPECT_TRUE(newcomer.ReadUntil("released")) << newcomer.Received();
  const auto h2_result = h2_answer.get();
  EXPECT_EQ(h2_result.status, 200) << h2_result.error;
  EXPECT_EQ(h2_result.body, "released");
  const auto r = waiting.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "fine");
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

TEST_F(ServerLimitsTest, ThreadsAddedForBlockedHandlersLeaveOnceUnneeded) {
  Latch* release = nullptr;
  std::mutex mu;
  std::atomic<int> held{0};
  router_->GET("/hold", [&](RequestContext& c) {
    Latch* latch = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      latch = release;
    }
    ++held;
    latch->Wait(c.Ctx());
    --held;
    c.String(200, "released");
  });
  router_->GET("/ok", [](RequestContext& c) { c.String(200, "fine"); });
  tune_ = [](HTTPServer& s) {
    s.io_threads = 1;
    s.max_threads = 16;
    s.idle_thread_timeout = 50ms;
  };
  Start();
  ASSERT_TRUE(testsupport::WaitFor([this] { return server_->Threads() == 1; }, 10s));
  // Twice: a loop that let its threads go can grow again.
  for (const int blocked : {3, 1}) {
    SCOPED_TRACE(std::to_string(blocked) + " blocked");
    Latch latch;
    {
      std::lock_guard<std::mutex> lock(mu);
      release = &latch;
    }
    std::vector<std::unique_ptr<RawTlsClient>> clients;
    for (int i = 0; i < blocked; ++i) {
      clients.push_back(std::make_unique<RawTlsClient>(server_->Port(), Raw()));
      ASSERT_TRUE(clients.back()->Ok()) << clients.back()->Error();
      ASSERT_TRUE(clients.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    ASSERT_TRUE(testsupport::WaitFor([&held, blocked] { return held.load() == blocked; }, 10s));
    // One thread per blocked handler and one for the network side, kept
    // while they block, however short the idle time.
    const auto grown = static_cast<std::size_t>(blocked) + 1;
    EXPECT_TRUE(testsupport::WaitFor([&] { return server_->Threads() == grown; }, 10s))
        << server_->Threads();
    EXPECT_EQ(Fetch(Url("/ok"), Client()).body, "fine");
    EXPECT_GE(server_->Threads(), grown);
    latch.Release();
    for (auto& c : clients) EXPECT_TRUE(c->ReadUntil("released")) << c->Received();
    EXPECT_TRUE(testsupport::WaitFor([this] { return server_->Threads() == 1; }, 10s))
        << server_->Threads();
  }
  EXPECT_EQ(Fetch(Url("/ok"), Client(true)).body, "fine");
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

// Connections go to the loops in turn. Handlers blocked on one loop take at
// most its share of max_threads, one thread of which stays for the network
// side; a handler blocked on the other loop still gets that loop a thread,
// so its new connections are answered.
TEST_F(ServerLimitsTest, OneLoopCannotTakeTheOtherLoopsThreads) {
  Latch flood;
  Latch long_poll;
  std::atomic<int> flooding{0};
  std::atomic<int> polling{0};
  router_->GET("/flood", [&](RequestContext& c) {
    ++flooding;
    flood.Wait(c.Ctx());
    c.String(200, "flooded");
  });
  router_->GET("/poll", [&](RequestContext& c) {
    ++polling;
    long_poll.Wait(c.Ctx());
    c.String(200, "polled");
  });
  router_->GET("/ok", [](RequestContext& c) { c.String(200, "fine"); });
  tune_ = [](HTTPServer& s) {
    s.io_threads = 2;
    s.max_threads = 6;  // three threads a loop, two of them for handlers
  };
  Start();
  const auto port = server_->Port();

  // Loop 0 gets two blocked handlers, which take every place it has for
  // handlers; loop 1 is skipped in between with a connection that sends
  // nothing.
  RawTlsClient flood0(port, Raw());  // loop 0
  ASSERT_TRUE(flood0.Ok()) << flood0.Error();
  ASSERT_TRUE(flood0.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return flooding.load() == 1; }, 10s));
  PlainConnection skip1(port);  // loop 1
  ASSERT_TRUE(skip1.Ok());
  RawTlsClient flood1(port, Raw());  // loop 0
  ASSERT_TRUE(flood1.Ok()) << flood1.Error();
  ASSERT_TRUE(flood1.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return flooding.load() == 2; }, 10s));

  // Loop 1's only thread blocks too; it may still grow.
  RawTlsClient poll(port, Raw());  // loop 1
  ASSERT_TRUE(poll.Ok()) << poll.Error();
  ASSERT_TRUE(poll.Send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return polling.load() == 1; }, 10s));
  PlainConnection skip0(port);  // loop 0, whose share is taken
  ASSERT_TRUE(skip0.Ok());
  const auto during = Fetch(Url("/ok"), Client());  // loop 1
  EXPECT_EQ(during.body, "fine") << during.error;
  EXPECT_LE(server_->Threads(), 6u);

  // Once the flood ends, every new connection is answered, on both loops,
  // while the long poll still holds a thread of loop 1.
  flood.Release();
  EXPECT_TRUE(flood0.ReadUntil("flooded"));
  EXPECT_TRUE(flood1.ReadUntil("flooded"));
  for (int i = 0; i < 4; ++i) {
    const auto r = Fetch(Url("/ok"), Client(i % 2 == 1));
    EXPECT_EQ(r.body, "fine") << i << ": " << r.error;
  }
  long_poll.Release();
  EXPECT_TRUE(poll.ReadUntil("polled"));
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

TEST(ServerLimitsOptionsTest, MaxConnectionsIgnoresNonPositiveValues) {
  auto server = NewHTTPServer("127.0.0.1:0", std::make_shared<Router>(), nullptr,
                              {WithMaxConnections(0), WithMaxConnections(-1)});
  EXPECT_EQ(server->max_connections, kDefaultMaxConnections);
  server =
      NewHTTPServer("127.0.0.1:0", std::make_shared<Router>(), nullptr, {WithMaxConnections(7)});
  EXPECT_EQ(server->max_connections, 7);
  EXPECT_EQ(server->Threads(), 0u);
}

}  // namespace
}  // namespace common::server
