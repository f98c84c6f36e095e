// What one HTTP/2 connection may make the server hold: header lists, running
// handlers, streams it resets, and a connection that never sends its
// preface. The frames are written by hand, since no well-behaved client
// sends them.

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server_fixture.hpp"
#include "testsupport/https_client.hpp"
#include "testsupport/raw_tls_client.hpp"
#include "testsupport/wait.hpp"

namespace common::server {
namespace {

using namespace std::chrono_literals;
using servertest::Latch;
using testsupport::RawTlsClient;
using ServerTest = servertest::ServerFixture;

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6,
                       kGoaway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
constexpr std::size_t kMaxFrame = 16384;

std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::uint32_t ReadBe(std::string_view bytes) {
  std::uint32_t v = 0;
  for (const char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string out = Be32(static_cast<std::uint32_t>(payload.size())).substr(1);
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  out += Be32(stream);
  out.append(payload);
  return out;
}

// An HPACK integer with a prefix of `bits` bits; `high` holds the bits above.
std::string HpackInt(std::uint8_t high, int bits, std::size_t value) {
  const std::size_t max = (std::size_t{1} << bits) - 1;
  std::string out;
  if (value < max) return std::string(1, static_cast<char>(high | value));
  out.push_back(static_cast<char>(high | max));
  for (value -= max; value >= 128; value /= 128) {
    out.push_back(static_cast<char>(value % 128 + 128));
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// A header block and its decoded size as HPACK counts it (name, value and
// 32 per field).
struct HeaderBlock {
  std::string bytes;
  std::size_t size = 0;

  // A literal field, kept out of the dynamic table or entered into it.
  HeaderBlock& Add(std::string_view name, std::string_view value, bool index = false) {
    bytes += std::string(1, index ? '\x40' : '\x00') + HpackInt(0, 7, name.size()) +
             std::string(name) + HpackInt(0, 7, value.size()) + std::string(value);
    size += name.size() + value.size() + 32;
    return *this;
  }
  // The newest dynamic-table entry again, one byte each time.
  HeaderBlock& Repeat(std::string_view name, std::string_view value, std::size_t times) {
    for (std::size_t i = 0; i < times; ++i) bytes += HpackInt(0x80, 7, 62);
    size += times * (name.size() + value.size() + 32);
    return *this;
  }
};

HeaderBlock Request(std::string_view method, std::string_view path) {
  HeaderBlock b;
  b.Add(":method", method).Add(":scheme", "https").Add(":path", path).Add(":authority", "x");
  return b;
}

// HEADERS and as many CONTINUATION frames as the block needs.
std::string HeadersFrames(std::uint32_t stream, const HeaderBlock& block, bool end_stream = true) {
  std::string out;
  std::string_view rest = block.bytes;
  bool first = true;
  do {
    const std::string_view piece = rest.substr(0, kMaxFrame);
    rest.remove_prefix(piece.size());
    std::uint8_t flags = rest.empty() ? kEndHeaders : 0;
    if (first && end_stream) flags |= kEndStream;
    out += Frame(first ? kHeaders : kContinuation, flags, stream, piece);
    first = false;
  } while (!rest.empty());
  return out;
}

std::string Reset(std::uint32_t stream) {
  return Frame(kRstStream, 0, stream, Be32(NGHTTP2_CANCEL));
}

// An HTTP/2 client that writes frames as given and reads the server's.
class H2Peer {
 public:
  struct Stream {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    bool ended = false;
    std::optional<std::uint32_t> reset;
  };

  // Sends the client preface unless told not to, and waits for the
  // server's SETTINGS.
  H2Peer(std::uint16_t port, const testsupport::RawTlsOptions& options, bool preface = true)
      : tls_(port, options), preface_(preface) {
    nghttp2_hd_inflate_new(&inflater_);
    if (preface) {
      Send(std::string(NGHTTP2_CLIENT_MAGIC) + Frame(kSettings, 0, 0, ""));
      ReadUntil([this] { return !settings.empty(); });
    }
  }
  ~H2Peer() { nghttp2_hd_inflate_del(inflater_); }
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  [[nodiscard]] bool Ok() const { return tls_.Ok() && !settings.empty(); }
  [[nodiscard]] std::string Error() const { return tls_.Ok() ? "no SETTINGS" : tls_.Error(); }

  bool Send(std::string_view bytes) { return tls_.Send(bytes); }

  // Reads frames until `done` holds (true), or the connection ends or stays
  // silent for 10 s (false).
  bool ReadUntil(const std::function<bool()>& done) {
    while (true) {
      while (NextFrame()) {
      }
      if (done()) return true;
      if (closed || bad_frames) return false;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!tls_.Readable(100ms)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
      }
      if (tls_.ReadSome()) {
        in_ += tls_.Received();
        tls_.Clear();
      } else {
        closed = true;
      }
    }
  }

  // True once the server has taken every frame sent before it.
  bool RoundTrip() {
    const int want = ++pings_sent_;
    Send(Frame(kPing, 0, 0, std::string(8, 'p')));
    return ReadUntil([this, want] { return pings_acked_ >= want; });
  }

  bool Ended(std::uint32_t id) const {
    const auto it = streams.find(id);
    return it != streams.end() && (it->second.ended || it->second.reset);
  }

  std::map<std::uint32_t, Stream> streams;
  std::map<std::uint16_t, std::uint32_t> settings;  // the server's first SETTINGS
  std::optional<std::uint32_t> goaway;              // its error code
  bool closed = false;
  bool bad_frames = false;

 private:
  bool NextFrame() {
    if (in_.size() < 9) return false;
    const std::size_t len = ReadBe(std::string_view(in_).substr(0, 3));
    if (in_.size() < 9 + len) return false;
    const auto type = static_cast<std::uint8_t>(in_[3]);
    const auto flags = static_cast<std::uint8_t>(in_[4]);
    const std::uint32_t id = ReadBe(std::string_view(in_).substr(5, 4)) & 0x7fffffffu;
    const std::string payload = in_.substr(9, len);
    in_.erase(0, 9 + len);
    OnFrame(type, flags, id, payload);
    return true;
  }

  void OnFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t id, const std::string& p) {
    switch (type) {
      case kSettings:
        if ((flags & kAck) != 0) break;
        for (std::size_t i = 0; i + 6 <= p.size(); i += 6) {
          const auto key = static_cast<std::uint16_t>(ReadBe(std::string_view(p).substr(i, 2)));
          settings.emplace(key, ReadBe(std::string_view(p).substr(i + 2, 4)));
        }
        if (preface_) Send(Frame(kSettings, kAck, 0, ""));
        break;
      case kHeaders:
      case kContinuation:
        block_ += p;
        if ((flags & kEndHeaders) != 0) Decode(id);
        if (type == kHeaders && (flags & kEndStream) != 0) streams[id].ended = true;
        break;
      case kData:
        streams[id].body += p;
        if ((flags & kEndStream) != 0) streams[id].ended = true;
        if (!p.empty())
          Send(Frame(kWindowUpdate, 0, 0, Be32(static_cast<std::uint32_t>(p.size()))));
        break;
      case kRstStream:
        streams[id].reset = ReadBe(p);
        break;
      case kGoaway:
        goaway = ReadBe(std::string_view(p).substr(4, 4));
        break;
      case kPing:
        if ((flags & kAck) != 0) {
          ++pings_acked_;
        } else {
          Send(Frame(kPing, kAck, 0, p));
        }
        break;
      default:
        break;
    }
  }

  void Decode(std::uint32_t id) {
    auto* in = reinterpret_cast<const std::uint8_t*>(block_.data());
    std::size_t left = block_.size();
    while (true) {
      nghttp2_nv nv{};
      int flags = 0;
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) {
        bad_frames = true;
        break;
      }
      in += n;
      left -= static_cast<std::size_t>(n);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        const std::string name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        const std::string value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (name == ":status") streams[id].status = std::stoi(value);
        streams[id].headers[name] = value;
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
    }
    block_.clear();
  }

  testsupport::RawTlsClient tls_;
  const bool preface_;  // without it, nothing is sent but what the test sends
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string in_;
  std::string block_;
  int pings_sent_ = 0;
  int pings_acked_ = 0;
};

// Counts the requests that reach the router, as the access log would see
// them.
class Http2LimitsTest : public ServerTest {
 protected:
  Http2LimitsTest() {
    router_->Use([this](RequestContext& c) {
      ++served_;
      c.Next();
    });
  }

  std::atomic<int> served_{0};
};

TEST_F(Http2LimitsTest, HeaderListsPastTheLimitGet431AndAPeerThatKeepsSendingThemIsDropped) {
  const auto count = [](RequestContext& c) {
    c.String(200, std::to_string(c.HeaderValues("x-big").size()) + " " +
                      std::to_string(c.Body().size()));
  };
  router_->GET("/", count);
  router_->POST("/", count);
  Start();
  H2Peer peer(server_->Port(), Raw("h2"));
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  EXPECT_EQ(peer.settings[NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE], 65536u);
  EXPECT_EQ(peer.settings[NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS], 128u);

  // One large field enters the dynamic table; each further copy costs one
  // byte on the wire and its whole size once decoded.
  const std::string big(4000, 'b');
  const auto bomb = [&big](HeaderBlock b, std::size_t copies) {
    b.Add("x-big", big, /*index=*/true).Repeat("x-big", big, copies - 1);
    return b;
  };
  const auto padded = [](HeaderBlock b, std::size_t total) {
    return b.Add("x-pad", std::string(total - b.size - 37, 'p'));
  };
  struct Case {
    std::string name;
    HeaderBlock head;
    std::optional<HeaderBlock> trailers;  // after a DATA frame of 3 bytes
    int want;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"at the limit", padded(bomb(Request("GET", "/"), 16), 65536), std::nullopt, 200, "16 0"},
      {"one byte past the limit", padded(bomb(Request("GET", "/"), 16), 65537), std::nullopt, 431,
       ""},
      {"12,000 copies, 48 MB decoded", bomb(Request("GET", "/"), 12000), std::nullopt, 431, ""},
      {"head and trailers at the limit together", Request("POST", "/"),
       padded(bomb({}, 16), 65536 - Request("POST", "/").size), 200, "0 3"},
      {"trailers past the limit", Request("POST", "/"), bomb({}, 17), 431, ""},
  };
  std::uint32_t id = 1;
  int refused = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_LT(tc.head.bytes.size() + (tc.trailers ? tc.trailers->bytes.size() : 0), 9 * kMaxFrame);
    // A small request on the same connection, in the same write.
    std::string out = HeadersFrames(id, tc.head, !tc.trailers);
    if (tc.trailers) out += Frame(kData, 0, id, "abc") + HeadersFrames(id, *tc.trailers);
    out += HeadersFrames(id + 2, Request("GET", "/"));
    const int served_before = served_.load();
    ASSERT_TRUE(peer.Send(out));
    ASSERT_TRUE(peer.ReadUntil([&] { return peer.Ended(id) && peer.Ended(id + 2); }));
    const auto& answer = peer.streams[id];
    EXPECT_EQ(answer.status, tc.want);
    if (tc.want == 431) {
      ++refused;
      EXPECT_EQ(answer.body, "431 Request Header Fields Too Large");
      EXPECT_EQ(answer.headers.at("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(answer.body, tc.body);
    }
    EXPECT_EQ(peer.streams[id + 2].status, 200);
    EXPECT_EQ(peer.streams[id + 2].body, "0 0");
    EXPECT_EQ(served_.load() - served_before, tc.want == 431 ? 1 : 2);
    id += 4;
  }
  // Four refusals are answered; the fifth ends the connection.
  ASSERT_EQ(refused, 3);
  ASSERT_TRUE(peer.Send(HeadersFrames(id, bomb(Request("GET", "/"), 12000))));
  ASSERT_TRUE(peer.ReadUntil([&] { return peer.Ended(id); }));
  EXPECT_EQ(peer.streams[id].status, 431);
  id += 2;
  ASSERT_TRUE(peer.Send(HeadersFrames(id, bomb(Request("GET", "/"), 12000))));
  EXPECT_TRUE(peer.ReadUntil([&] { return peer.closed; }));
  EXPECT_EQ(peer.goaway, std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_EQ(peer.streams[id].status, 0);

  const auto r = testsupport::Fetch(Url("/"), Client(true));
  EXPECT_EQ(r.body, "0 0") << r.error;
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

// Trailers are dropped, so that none can supply a header the head lacked,
// and they count in the head's header list: no second allowance.
TEST_F(Http2LimitsTest, TrailersNeverJoinTheHeadersAndCountInTheHeadsHeaderList) {
  router_->POST("/", [](RequestContext& c) {
    c.String(200, std::to_string(c.HeaderValues("x-late").size()) + " " + c.Body());
  });
  Start();
  H2Peer peer(server_->Port(), Raw("h2"));
  ASSERT_TRUE(peer.Ok()) << peer.Error();

  const auto padded = [](HeaderBlock b, std::size_t total) {
    return b.Add("x-pad", std::string(total - b.size - 37, 'p'));
  };
  struct Case {
    std::string name;
    HeaderBlock head;
    HeaderBlock trailers;  // after a DATA frame of 3 bytes
    int want;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a trailer field", Request("POST", "/"), HeaderBlock().Add("x-late", "1"), 200, "0 abc"},
      // Each under the limit, together past it.
      {"head and trailers past the limit together", padded(Request("POST", "/"), 40000),
       padded(HeaderBlock().Add("x-late", "1"), 30000), 431, "431 Request Header Fields Too Large"},
  };
  std::uint32_t id = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(peer.Send(HeadersFrames(id, tc.head, /*end_stream=*/false) +
                          Frame(kData, 0, id, "abc") + HeadersFrames(id, tc.trailers)));
    ASSERT_TRUE(peer.ReadUntil([&] { return peer.Ended(id); }));
    EXPECT_EQ(peer.streams[id].status, tc.want);
    EXPECT_EQ(peer.streams[id].body, tc.body);
    id += 2;
  }
  EXPECT_EQ(served_.load(), 1);
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

TEST_F(Http2LimitsTest, AResetEndsItsHandlersContextAndAResetBeforeDispatchIsNotServed) {
  std::atomic<int> waiting{0};
  std::atomic<int> ended{0};
  router_->GET("/wait", [&waiting, &ended](RequestContext& c) {
    ++waiting;
    c.Ctx().Wait();
    if (c.Ctx().Err() && c.Ctx().Err()->Is(Canceled())) ++ended;
  });
  router_->GET("/", [](RequestContext& c) { c.String(200, "ok"); });
  Start();
  H2Peer peer(server_->Port(), Raw("h2"));
  ASSERT_TRUE(peer.Ok()) << peer.Error();

  ASSERT_TRUE(peer.Send(HeadersFrames(1, Request("GET", "/wait"))));
  ASSERT_TRUE(testsupport::WaitFor([&waiting] { return waiting.load() == 1; }, 10s));
  ASSERT_TRUE(peer.Send(Reset(1)));
  EXPECT_TRUE(testsupport::WaitFor([&ended] { return ended.load() == 1; }, 10s));

  // Reset in the same write as its HEADERS: never dispatched. The request
  // after it is served on the same connection.
  ASSERT_TRUE(peer.Send(HeadersFrames(3, Request("GET", "/wait")) + Reset(3) +
                        HeadersFrames(5, Request("GET", "/"))));
  ASSERT_TRUE(peer.ReadUntil([&peer] { return peer.Ended(5); }));
  EXPECT_EQ(peer.streams[5].body, "ok");
  ASSERT_TRUE(peer.Send(HeadersFrames(7, Request("GET", "/"))));
  ASSERT_TRUE(peer.ReadUntil([&peer] { return peer.Ended(7); }));
  EXPECT_EQ(peer.streams[7].body, "ok");
  EXPECT_EQ(waiting.load(), 1);
  EXPECT_EQ(served_.load(), 3);
  EXPECT_EQ(peer.streams.count(3), 0u);  // nothing answered on it
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

// Handlers that a reset does not stop keep their connection's slots: one
// connection never runs more handlers than it may open streams.
TEST_F(Http2LimitsTest, OneConnectionRunsAtMostAsManyHandlersAsItMayOpenStreams) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> started{0};
  router_->GET("/hold", [&](RequestContext& c) {
    const int now = ++running;
    ++started;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&released] { return released; });
    }
    --running;
    c.String(200, "done");
  });
  const auto release = [&] {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  };
  struct Releaser {
    std::function<void()> f;
    ~Releaser() { f(); }
  } releaser{release};
  Start();
  H2Peer peer(server_->Port(), Raw("h2"));
  ASSERT_TRUE(peer.Ok()) << peer.Error();

  constexpr int kStreams = 128;
  const auto id = [](int i) { return static_cast<std::uint32_t>(1 + 2 * i); };
  std::string out;
  for (int i = 0; i < kStreams; ++i) out += HeadersFrames(id(i), Request("GET", "/hold"));
  ASSERT_TRUE(peer.Send(out));
  ASSERT_TRUE(testsupport::WaitFor([&running] { return running.load() == kStreams; }, 30s));

  // Every one reset, and 64 more opened: they wait for a slot. Half of
  // them are reset while waiting.
  out.clear();
  for (int i = 0; i < kStreams; ++i) out += Reset(id(i));
  for (int i = kStreams; i < kStreams + 64; ++i)
    out += HeadersFrames(id(i), Request("GET", "/hold"));
  ASSERT_TRUE(peer.Send(out));
  out.clear();
  for (int i = kStreams; i < kStreams + 32; ++i) out += Reset(id(i));
  ASSERT_TRUE(peer.Send(out));
  ASSERT_TRUE(peer.RoundTrip());
  EXPECT_FALSE(testsupport::WaitFor([&peak] { return peak.load() > kStreams; }, 1s));

  release();
  ASSERT_TRUE(peer.ReadUntil([&] {
    for (int i = kStreams + 32; i < kStreams + 64; ++i) {
      if (!peer.Ended(id(i))) return false;
    }
    return true;
  }));
  for (int i = kStreams + 32; i < kStreams + 64; ++i) EXPECT_EQ(peer.streams[id(i)].body, "done");
  EXPECT_TRUE(testsupport::WaitFor([&running] { return running.load() == 0; }, 10s));
  EXPECT_EQ(peak.load(), kStreams);
  EXPECT_EQ(started.load(), kStreams + 32);
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

// One loop whose share is four threads: three handlers at once, two of them
// for one connection, and one thread always left for the network side.
void SmallShare(HTTPServer& s) {
  s.io_threads = 1;
  s.max_threads = 4;
}

// Handlers blocked in every place of the loop: a new client's handshake
// completes and an open connection's frames are answered, while further
// requests wait for a place.
TEST_F(Http2LimitsTest, HandlersInEveryPlaceLeaveAThreadForHandshakesAndFrames) {
  Latch release;
  std::atomic<int> held{0};
  std::atomic<int> peak{0};
  router_->GET("/hold", [&](RequestContext& c) {
    const int now = ++held;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    release.Wait(c.Ctx());
    --held;
    c.String(200, "released");
  });
  router_->GET("/", [](RequestContext& c) { c.String(200, "ok"); });
  // However the test ends, the handlers return before what they use goes.
  struct StopFirst {
    std::function<void()> f;
    ~StopFirst() { f(); }
  } stop_first{[&] {
    release.Release();
    (void)Stop();
  }};
  tune_ = SmallShare;
  Start();
  const auto port = server_->Port();
  H2Peer bystander(port, Raw("h2"));
  ASSERT_TRUE(bystander.Ok()) << bystander.Error();

  // Four requests on one connection: two run, the others wait for its turn.
  H2Peer greedy(port, Raw("h2"));
  ASSERT_TRUE(greedy.Ok()) << greedy.Error();
  const std::vector<std::uint32_t> ids = {1, 3, 5, 7};
  std::string out;
  for (const auto id : ids) out += HeadersFrames(id, Request("GET", "/hold"));
  ASSERT_TRUE(greedy.Send(out));
  ASSERT_TRUE(testsupport::WaitFor([&held] { return held.load() == 2; }, 10s));
  RawTlsClient h1(port, Raw());
  ASSERT_TRUE(h1.Ok()) << h1.Error();
  ASSERT_TRUE(h1.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testsupport::WaitFor([&held] { return held.load() == 3; }, 10s));

  // Off the test's thread, so that a server that never answers fails the
  // test instead of holding it.
  auto newcomer = std::async(std::launch::async, [port, options = Raw()] {
    auto client = std::make_unique<RawTlsClient>(port, options);
    if (client->Ok()) client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    return client;
  });
  const bool shook = newcomer.wait_for(10s) == std::future_status::ready;
  if (!shook) release.Release();  // so that it ends
  EXPECT_TRUE(shook) << "no handshake";
  ASSERT_TRUE(bystander.Send(HeadersFrames(1, Request("GET", "/"))));
  EXPECT_TRUE(bystander.RoundTrip()) << "no PING acknowledged";
  EXPECT_FALSE(bystander.Ended(1));  // no place for its handler
  EXPECT_EQ(held.load(), 3);
  EXPECT_LE(server_->Threads(), 4u);

  release.Release();
  const auto client = newcomer.get();
  ASSERT_TRUE(client->Ok()) << client->Error();
  EXPECT_TRUE(client->ReadUntil("\r\n\r\nok")) << client->Received();
  EXPECT_TRUE(h1.ReadUntil("released")) << h1.Received();
  ASSERT_TRUE(greedy.ReadUntil([&] {
    return std::all_of(ids.begin(), ids.end(), [&greedy](auto id) { return greedy.Ended(id); });
  }));
  for (const auto id : ids) EXPECT_EQ(greedy.streams[id].body, "released") << id;
  ASSERT_TRUE(bystander.ReadUntil([&bystander] { return bystander.Ended(1); }));
  EXPECT_EQ(bystander.streams[1].body, "ok");
  EXPECT_EQ(peak.load(), 3);
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

// Streaming handlers in every place wait on their connection's strand for
// each piece they push; the thread left for the network side runs it. Once
// their clients leave, the connections close and the handlers return.
TEST_F(Http2LimitsTest, StreamingHandlersInEveryPlaceStreamAndEndWithTheirClients) {
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  router_->GET("/stream", [&](RequestContext& c) {
    ++started;
    ++running;
    const std::string piece(1024, 's');
    while (c.Push(piece)) {
    }
    --running;
  });
  router_->GET("/", [](RequestContext& c) { c.String(200, "ok"); });
  struct StopFirst {
    std::function<void()> f;
    ~StopFirst() { f(); }
  } stop_first{[this] { (void)Stop(); }};
  tune_ = SmallShare;
  Start();
  const auto port = server_->Port();
  // Two streams of the first connection run, one of the second; its other
  // waits for a place.
  auto first = std::make_unique<H2Peer>(port, Raw("h2"));
  ASSERT_TRUE(first->Ok()) << first->Error();
  ASSERT_TRUE(first->Send(HeadersFrames(1, Request("GET", "/stream")) +
                          HeadersFrames(3, Request("GET", "/stream"))));
  ASSERT_TRUE(testsupport::WaitFor([&started] { return started.load() == 2; }, 10s));
  auto second = std::make_unique<H2Peer>(port, Raw("h2"));
  ASSERT_TRUE(second->Ok()) << second->Error();
  ASSERT_TRUE(second->Send(HeadersFrames(1, Request("GET", "/stream")) +
                           HeadersFrames(3, Request("GET", "/stream"))));
  ASSERT_TRUE(testsupport::WaitFor([&started] { return started.load() == 3; }, 10s));

  // Half a stream window each, a trip to the strand per piece.
  constexpr std::size_t kSome = 32 * 1024;
  EXPECT_TRUE(first->ReadUntil([&first] {
    return first->streams[1].body.size() >= kSome && first->streams[3].body.size() >= kSome;
  }));
  EXPECT_TRUE(second->ReadUntil([&second] { return second->streams[1].body.size() >= kSome; }));
  EXPECT_LE(server_->Threads(), 4u);

  second.reset();
  EXPECT_TRUE(testsupport::WaitFor([&running] { return running.load() == 2; }, 10s));
  first.reset();
  EXPECT_TRUE(testsupport::WaitFor([&running] { return running.load() == 0; }, 10s));
  EXPECT_EQ(started.load(), 3);  // the request that waited went with its client
  const auto after = testsupport::Fetch(Url("/"), Client(true));
  EXPECT_EQ(after.body, "ok") << after.error;
  // Stopped in time: no connection was left open.
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

TEST_F(Http2LimitsTest, AConnectionWithoutItsPrefaceIsClosedAtTheHeaderTimeoutAnIdleOneIsKept) {
  router_->GET("/", [](RequestContext& c) { c.String(200, "ok"); });
  Start(true, /*header_timeout=*/300ms);
  for (const std::string& sent : {std::string(), std::string(NGHTTP2_CLIENT_MAGIC).substr(0, 16)}) {
    SCOPED_TRACE(sent.empty() ? "nothing sent" : "part of the preface");
    H2Peer silent(server_->Port(), Raw("h2"), /*preface=*/false);
    ASSERT_TRUE(silent.Send(sent));
    EXPECT_TRUE(silent.ReadUntil([&silent] { return silent.closed; }));
    EXPECT_FALSE(silent.settings.empty());  // the server's own SETTINGS came first
  }
  H2Peer peer(server_->Port(), Raw("h2"));
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  ASSERT_TRUE(peer.Send(HeadersFrames(1, Request("GET", "/"))));
  ASSERT_TRUE(peer.ReadUntil([&peer] { return peer.Ended(1); }));
  // Idle well past the limit, then asked again.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(peer.Send(HeadersFrames(3, Request("GET", "/"))));
  ASSERT_TRUE(peer.ReadUntil([&peer] { return peer.Ended(3); }));
  EXPECT_EQ(peer.streams[3].body, "ok");
  EXPECT_FALSE(peer.closed);
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

}  // namespace
}  // namespace common::server
