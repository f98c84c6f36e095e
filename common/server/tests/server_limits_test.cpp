// What one peer can hold of the server: connections (the longest-idle one
// makes room for a new client, else the busy one that moves least, never one
// that waits on the server) and threads (added ones leave once unneeded, and
// no loop takes the others' share).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// A connection held at the limit by a test: Step moves it on a little.
class HeldConnection {
 public:
  virtual ~HeldConnection() = default;
  [[nodiscard]] virtual std::string Error() const = 0;
  virtual void Step() {}
  // True when the server has closed it within `wait`.
  virtual bool ClosedWithin(std::chrono::milliseconds wait) = 0;
  // An HTTP/2 connection is told before it is closed.
  [[nodiscard]] virtual bool ToldWhy() const { return true; }
};

// An HTTP/1.1 POST of a 1 MiB body: `first` bytes at once, then `step`
// more each Step; the rest with Finish, which reads the whole answer. The
// server has read the head once it asks for the body.
class Http1Upload : public HeldConnection {
 public:
  Http1Upload(std::uint16_t port, const testsupport::RawTlsOptions& options, std::size_t first,
              std::size_t step)
      : client_(port, options), step_(step) {
    if (!client_.Ok()) return;
    if (!client_.Send("POST /sink HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      "Expect: 100-continue\r\nContent-Length: " +
                      std::to_string(kLength) + "\r\n\r\n") ||
        !client_.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n") ||
        !client_.Send(std::string(first, 'u'))) {
      error_ = "no 100 Continue: " + client_.Received();
    }
    client_.Clear();
    sent_ = first;
  }
  static constexpr std::size_t kLength = 1 << 20;

  [[nodiscard]] std::string Error() const override {
    return client_.Ok() ? error_ : client_.Error();
  }
  void Step() override {
    if (step_ == 0) return;
    if (client_.Send(std::string(step_, 'u'))) sent_ += step_;
  }
  bool ClosedWithin(std::chrono::milliseconds wait) override {
    return common::server::ClosedWithin(client_, wait);
  }
  // The answer to the whole body.
  std::string Finish() {
    if (!client_.Send(std::string(kLength - sent_, 'u'))) return "send failed";
    return client_.ReadAll();
  }

 private:
  RawTlsClient client_;
  std::string error_;
  std::size_t step_;
  std::size_t sent_ = 0;
};

// An HTTP/1.1 request whose answer the client never reads.
class Http1Unread : public HeldConnection {
 public:
  Http1Unread(std::uint16_t port, const testsupport::RawTlsOptions& options,
              std::string_view request)
      : client_(port, options) {
    if (client_.Ok() && !client_.Send(request)) error_ = "send failed";
  }
  [[nodiscard]] std::string Error() const override {
    return client_.Ok() ? error_ : client_.Error();
  }
  bool ClosedWithin(std::chrono::milliseconds wait) override {
    const bool closed = common::server::ClosedWithin(client_, wait);
    client_.Clear();
    return closed;
  }

 private:
  RawTlsClient client_;
  std::string error_;
};

// An HTTP/2 POST: `trickle` sends its 1 MB body a byte each Step; otherwise
// its empty body goes at once and the client reads until its answer's
// status, then no more (`window` 0: no answer byte may come at all).
class Http2Held : public HeldConnection {
 public:
  Http2Held(std::uint16_t port, const testsupport::RawTlsOptions& options, const std::string& path,
            bool trickle, std::optional<std::uint32_t> window = std::nullopt)
      : client_(port, options, window), trickle_(trickle) {
    if (!client_.Ok()) return;
    if (trickle_) {
      id_ = client_.Open(path, "1000000", 1000000, 0);
      Step();
      if (!client_.RoundTrip()) error_ = "no PING answer";
    } else {
      id_ = client_.Open(path, "0", 0);
      if (!client_.PumpUntil([this] { return client_.Get(id_).status != 0; })) {
        error_ = "no answer";
      }
    }
  }
  [[nodiscard]] std::string Error() const override {
    return client_.Ok() ? error_ : client_.Error();
  }
  void Step() override {
    if (!trickle_ || lost_) return;
    client_.Offer(id_, 1);
    const auto want = client_.Get(id_).sent + 1;
    lost_ = !client_.PumpUntil([this, want] { return client_.Get(id_).sent >= want; }, 5s);
  }
  bool ClosedWithin(std::chrono::milliseconds wait) override {
    return lost_ || client_.WaitClosed(wait);
  }
  [[nodiscard]] bool ToldWhy() const override { return client_.GoneAway(); }
  H2Client& Client() { return client_; }
  [[nodiscard]] std::int32_t Id() const { return id_; }

 private:
  H2Client client_;
  std::string error_;
  bool trickle_;
  bool lost_ = false;
  std::int32_t id_ = 0;
};

// Fetches /ok as a new client while the server is at its limit, calling
// `step` every 50 ms until answered.
testsupport::FetchResult FetchAtTheLimit(const std::string& url, FetchOptions o,
                                         const std::function<void()>& step) {
  o.timeout = 20s;
  auto answer = std::async(std::launch::async, [url, o] { return Fetch(url, o); });
  while (answer.wait_for(50ms) != std::future_status::ready) step();
  return answer.get();
}

// The answer on an HTTP/2 stream, whose connection was never told to go.
void ExpectH2Answer(H2Client& client, std::int32_t id, const std::string& body) {
  ASSERT_TRUE(client.PumpUntil([&] { return client.Get(id).closed; }));
  EXPECT_EQ(client.Get(id).status, 200);
  EXPECT_EQ(client.Get(id).answer, body);
  EXPECT_FALSE(client.GoneAway());
}

// Routes of the reclaim tests: /sink takes a body, /big answers 100 kB,
// /flood streams an answer until a write fails, /hold waits for a latch.
// /piece answers 60 kB (one HTTP/2 write) and /large 16 MiB (more than a
// socket holds), each counted in answered_.
class ReclaimTest : public servertest::ServerFixture {
 protected:
  static constexpr std::size_t kPiece = 60000;
  static constexpr std::size_t kLarge = std::size_t{16} << 20;

  ReclaimTest() {
    router_->POST("/hold", [this](RequestContext& c) {
      Latch* latch = nullptr;
      {
        std::lock_guard<std::mutex> lock(mu_);
        latch = release_;
      }
      ++held_;
      latch->Wait(c.Ctx());
      c.String(200, "released");
    });
    const auto sink = [](RequestContext& c) {
      c.String(200, "received " + std::to_string(c.Body().size()));
    };
    router_->POST("/sink", sink);
    router_->POST("/big", [](RequestContext& c) { c.String(200, std::string(100000, 'b')); });
    const auto flood = [this](RequestContext& c) {
      ++flood_started_;
      if (!c.StartStream()) return;
      const std::string chunk(64 * 1024, 'f');
      while (c.Push(chunk)) {
      }
      ++flood_failed_;
    };
    router_->GET("/flood", flood);
    router_->POST("/flood", flood);
    router_->GET("/ok", [](RequestContext& c) { c.String(200, "fine"); });
    const auto answer = [this](std::size_t bytes) {
      return [this, bytes](RequestContext& c) {
        c.String(200, std::string(bytes, 'a'));
        ++answered_;
      };
    };
    router_->POST("/piece", answer(kPiece));
    router_->GET("/large", answer(kLarge));
  }

  // Stopped before the latches go, which handlers may still hold.
  ~ReclaimTest() override { (void)Stop(); }

  // Handlers of /hold from now on wait for the latch returned.
  Latch& NewHold() {
    std::lock_guard<std::mutex> lock(mu_);
    release_ = &latches_.emplace_back();
    held_ = 0;
    return *release_;
  }

  std::atomic<int> flood_started_{0};
  std::atomic<int> flood_failed_{0};
  std::atomic<int> held_{0};
  std::atomic<int> answered_{0};

 private:
  std::mutex mu_;
  std::deque<Latch> latches_;
  Latch* release_ = nullptr;
};

// At the limit with none idle, a connection below the minimum pace makes
// room: uploads that trickle a byte at a time, or an HTTP/2 client that
// takes no answer byte. One of the two is closed for the new client, the
// other kept.
TEST_F(ReclaimTest, AConnectionBelowTheMinimumPaceMakesRoomForANewClient) {
  tune_ = [](HTTPServer& s) {
    s.max_connections = 2;
    s.min_data_rate_grace = 100ms;
  };
  Start();
  const auto port = server_->Port();
  struct Case {
    std::string name;
    std::function<std::unique_ptr<HeldConnection>()> open;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 body a byte at a time",
       [&] { return std::make_unique<Http1Upload>(port, Raw(), 0, 1); }},
      {"HTTP/2 DATA a byte at a time",
       [&] { return std::make_unique<Http2Held>(port, Raw("h2"), "/sink", true); }},
      {"HTTP/2 answer with a window of 0",
       [&] { return std::make_unique<Http2Held>(port, Raw("h2"), "/big", false, 0); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::unique_ptr<HeldConnection>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(tc.open());
      ASSERT_EQ(held.back()->Error(), "");
    }
    const auto r = FetchAtTheLimit(Url("/ok"), Client(), [&held] {
      for (auto& h : held) h->Step();
    });
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "fine");
    int closed = -1;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          for (int i = 0; i < 2; ++i) {
            if (held[static_cast<std::size_t>(i)]->ClosedWithin(0ms)) closed = i;
          }
          return closed >= 0;
        },
        10s));
    EXPECT_TRUE(held[static_cast<std::size_t>(closed)]->ToldWhy());
    EXPECT_FALSE(held[static_cast<std::size_t>(1 - closed)]->ClosedWithin(0ms));
  }
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

// A connection that moved fast and then stopped keeps a high average, but
// once it has moved nothing for the stall time it is the one closed: a body
// that stops, and answers the client stops reading (a handler blocked in a
// write returns). An upload at a steady pace beside it is never closed and
// gets its answer.
TEST_F(ReclaimTest, AStalledConnectionMakesRoomAndAPacedUploadCompletes) {
  tune_ = [](HTTPServer& s) {
    s.max_connections = 2;
    s.stalled_connection_time = 1s;
    s.min_data_rate_grace = 100ms;  // the paced upload is judged by its pace
  };
  Start();
  const auto port = server_->Port();
  struct Case {
    std::string name;
    std::function<std::unique_ptr<HeldConnection>()> open;
    bool handler_writes;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 body that stops after 64 KiB",
       [&] { return std::make_unique<Http1Upload>(port, Raw(), 64 * 1024, 0); }, false},
      {"HTTP/1.1 answer never read",
       [&] {
         return std::make_unique<Http1Unread>(port, Raw(),
                                              "GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
       },
       true},
      {"HTTP/2 answer no longer read",
       [&] { return std::make_unique<Http2Held>(port, Raw("h2"), "/flood", false); }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    flood_started_ = 0;
    flood_failed_ = 0;
    const auto stalled = tc.open();
    ASSERT_EQ(stalled->Error(), "");
    if (tc.handler_writes) {
      ASSERT_TRUE(testsupport::WaitFor([this] { return flood_started_.load() == 1; }, 10s));
    }
    Http1Upload paced(port, Raw(), 1024, 1024);
    ASSERT_EQ(paced.Error(), "");
    const auto r = FetchAtTheLimit(Url("/ok"), Client(), [&paced] { paced.Step(); });
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "fine");
    EXPECT_TRUE(stalled->ClosedWithin(10s));
    EXPECT_TRUE(stalled->ToldWhy());
    if (tc.handler_writes) {
      EXPECT_TRUE(testsupport::WaitFor([this] { return flood_failed_.load() == 1; }, 10s));
    }
    const auto answer = paced.Finish();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("received " + std::to_string(Http1Upload::kLength))) << answer;
  }
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

// An HTTP/2 client that stops reading leaves a write pending once its
// answers fill the socket. They come one at a time, each in one write, so
// the write that stalls carries the end of every stream: the connection is
// then busy with its peer rather than idle (which the accept side would
// try to evict, and fail to while the write is pending), and once it has
// moved nothing for the stall time it makes room for a new client.
TEST_F(ReclaimTest, AWriteTheClientDoesNotTakeMakesRoomOnceStalled) {
  // Streams a client opens before it has read the server's SETTINGS.
  constexpr int kRequests = 100;
  tune_ = [](HTTPServer& s) {
    s.max_connections = 1;
    s.stalled_connection_time = 1s;
  };
  Start();
  H2Client reader(server_->Port(), Raw("h2"), 1u << 30);
  ASSERT_TRUE(reader.Ok()) << reader.Error();
  for (int i = 1; i <= kRequests; ++i) {
    reader.Open("/piece", "0", 0);
    ASSERT_TRUE(reader.SendQueued());
    ASSERT_TRUE(testsupport::WaitFor([this, i] { return answered_.load() == i; }, 10s)) << i;
  }
  const auto r = FetchAtTheLimit(Url("/ok"), Client(), [] {});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "fine");
  EXPECT_TRUE(reader.WaitClosed(10s));
  // An idle connection would have been told; a stuck write cannot be.
  EXPECT_FALSE(reader.GoneAway()) << "the answers never filled the socket";
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

// A write that moves no byte for the send time-out closes its connection,
// so its slot goes to the next client though nothing qualifies for
// reclaiming, and a handler blocked in the write returns: answers streamed
// by their handler (HTTP/1.1 writes from the handler, HTTP/2 from the
// connection) and a whole answer written after its handler, each to a
// client that reads none or only its first bytes.
TEST_F(ReclaimTest, AWriteThatMovesNothingForTheSendTimeoutClosesItsConnection) {
  tune_ = [](HTTPServer& s) {
    s.max_connections = 1;
    s.send_timeout = 1s;
    s.stalled_connection_time = 1h;
    s.min_data_rate_grace = 1h;
  };
  Start();
  const auto port = server_->Port();
  struct Case {
    std::string name;
    std::function<std::unique_ptr<HeldConnection>()> open;
    bool streamed;  // its handler writes, and must return
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 streamed answer",
       [&] {
         return std::make_unique<Http1Unread>(port, Raw(),
                                              "GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
       },
       true},
      {"HTTP/1.1 whole answer",
       [&] {
         return std::make_unique<Http1Unread>(port, Raw(),
                                              "GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
       },
       false},
      {"HTTP/2 streamed answer",
       [&] { return std::make_unique<Http2Held>(port, Raw("h2"), "/flood", false, 1u << 30); },
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    flood_started_ = 0;
    flood_failed_ = 0;
    answered_ = 0;
    const auto held = tc.open();
    ASSERT_EQ(held->Error(), "");
    ASSERT_TRUE(testsupport::WaitFor(
        [this, &tc] { return (tc.streamed ? flood_started_.load() : answered_.load()) == 1; },
        10s));
    const auto r = FetchAtTheLimit(Url("/ok"), Client(), [] {});
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "fine");
    if (tc.streamed) {
      EXPECT_TRUE(testsupport::WaitFor([this] { return flood_failed_.load() == 1; }, 10s));
    }
    EXPECT_TRUE(held->ClosedWithin(10s));
  }
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

// A connection whose handler runs waits on the server, not on its peer: it
// is never closed for a new client, though it has moved nothing for far
// longer than the stall time; a trickling upload beside it is.
TEST_F(ReclaimTest, AConnectionWhoseHandlerRunsIsNeverReclaimed) {
  tune_ = [](HTTPServer& s) {
    s.max_connections = 2;
    s.stalled_connection_time = 1ms;
  };
  Start();
  const auto port = server_->Port();
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    Latch& latch = NewHold();
    std::optional<RawTlsClient> h1;
    std::optional<H2Client> h2c;
    std::int32_t id = 0;
    if (h2) {
      h2c.emplace(port, Raw("h2"));
      ASSERT_TRUE(h2c->Ok()) << h2c->Error();
      id = h2c->Open("/hold", "0", 0);
      ASSERT_TRUE(h2c->PumpUntil([this] { return held_.load() == 1; }));
    } else {
      h1.emplace(port, Raw());
      ASSERT_TRUE(h1->Ok()) << h1->Error();
      ASSERT_TRUE(h1->Send("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
      ASSERT_TRUE(testsupport::WaitFor([this] { return held_.load() == 1; }, 10s));
    }
    // Busy since after the handler's connection: that one would be the
    // longest stalled, were a running handler counted against its peer.
    Http1Upload trickle(port, Raw(), 0, 1);
    ASSERT_EQ(trickle.Error(), "");
    const auto r = FetchAtTheLimit(Url("/ok"), Client(), [&trickle] { trickle.Step(); });
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "fine");
    EXPECT_TRUE(trickle.ClosedWithin(10s));
    latch.Release();
    if (h2) {
      ExpectH2Answer(*h2c, id, "released");
    } else {
      EXPECT_TRUE(h1->ReadUntil("released")) << h1->Received();
      EXPECT_TRUE(h1->Received().starts_with("HTTP/1.1 200 OK\r\n")) << h1->Received();
    }
  }
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

// A body in line for the body budget waits on the server too: while a
// handler holds most of the budget, an upload that came after it is not
// closed for a new client, though it has moved nothing for far longer than
// the stall time; an HTTP/2 client that takes no answer byte is. Once the
// budget is given back, the upload goes on and is answered.
TEST_F(ReclaimTest, ABodyInLineForTheBudgetIsNeverReclaimed) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  constexpr std::size_t kHeld = kBudget / 4 * 3;  // the largest body it takes
  constexpr std::size_t kUpload = 700 * 1024;
  tune_ = [](HTTPServer& s) {
    s.max_connections = 3;
    s.server_body_budget = kBudget;
    s.stalled_connection_time = 1ms;
  };
  Start();
  const auto port = server_->Port();
  const std::string received = "received " + std::to_string(kUpload);
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    Latch& latch = NewHold();
    RawTlsClient holder(port, Raw());
    ASSERT_TRUE(holder.Ok()) << holder.Error();
    ASSERT_TRUE(holder.Send("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(kHeld) + "\r\n\r\n" + std::string(kHeld, 'h')));
    ASSERT_TRUE(testsupport::WaitFor([this] { return held_.load() == 1; }, 10s));

    // In line once its head is read: after a request answered before it on
    // the same connection (HTTP/1.1), or a PING answered after it (HTTP/2).
    std::optional<RawTlsClient> h1;
    std::optional<H2Client> h2c;
    std::int32_t id = 0;
    if (h2) {
      h2c.emplace(port, Raw("h2"));
      ASSERT_TRUE(h2c->Ok()) << h2c->Error();
      id = h2c->Open("/sink", std::to_string(kUpload), kUpload);
      ASSERT_TRUE(h2c->RoundTrip());
    } else {
      h1.emplace(port, Raw());
      ASSERT_TRUE(h1->Ok()) << h1->Error();
      ASSERT_TRUE(h1->Send(std::string(kGetOk) +
                           "POST /sink HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                           "Content-Length: " +
                           std::to_string(kUpload) + "\r\n\r\n"));
      ASSERT_TRUE(h1->ReadUntil("fine"));
      h1->Clear();
    }
    Http2Held unread(port, Raw("h2"), "/big", false, 0);
    ASSERT_EQ(unread.Error(), "");

    const auto r = FetchAtTheLimit(Url("/ok"), Client(), [] {});
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "fine");
    EXPECT_TRUE(unread.ClosedWithin(10s));
    EXPECT_TRUE(unread.ToldWhy());

    latch.Release();
    EXPECT_TRUE(holder.ReadUntil("released")) << holder.Received();
    if (h2) {
      h2c->Finish(id);
      ExpectH2Answer(*h2c, id, received);
    } else {
      ASSERT_TRUE(h1->ReadUntil("HTTP/1.1 100 Continue\r\n\r\n")) << h1->Received();
      ASSERT_TRUE(h1->Send(std::string(kUpload, 'u')));
      EXPECT_TRUE(h1->ReadUntil(received)) << h1->Received();
    }
  }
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
