#include "testsupport/delay_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Link = DelayRelay::Link;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr auto kIoTimeout = 20s;  // any one read or write; a stuck relay fails, not hangs

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void SetTimeouts(int fd) {
  const timeval tv{static_cast<time_t>(kIoTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A socket that closes itself.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {
    if (fd_ >= 0) SetTimeouts(fd_);
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int Fd() const { return fd_; }

  bool SendAll(const std::string& bytes) const {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads until end of stream, failure or timeout, or until `until` bytes.
  std::string Receive(std::size_t until = SIZE_MAX) const {
    std::string out;
    char buf[65536];
    while (out.size() < until) {
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, until - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  void ShutdownWrite() const { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
};

// The relay's target: a listener on 127.0.0.1 port 0 that hands its first
// connection to a handler on a thread of its own.
class Target {
 public:
  explicit Target(std::function<void(const Socket&)> handler, int receive_buffer = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    SetTimeouts(listener_);
    thread_ = std::thread([this, handler = std::move(handler)] {
      const Socket conn(::accept(listener_, nullptr, nullptr));
      if (conn.Fd() >= 0) handler(conn);
    });
  }
  ~Target() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes an accept that never got its connection
    thread_.join();
    ::close(listener_);
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

int Connect(std::uint16_t port, int send_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (send_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  const sockaddr_in addr = Loopback(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

std::string RandomBytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (auto& ch : out) ch = static_cast<char>(gen() & 0xff);
  return out;
}

// Echoes until the client's end of stream, then ends its own side.
void Echo(const Socket& s) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(s.Fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!s.SendAll(std::string(buf, static_cast<std::size_t>(n)))) break;
  }
  s.ShutdownWrite();
}

struct PassCase {
  const char* name;
  Link up;
  Link down;
};

class DelayRelayPassTest : public ::testing::TestWithParam<PassCase> {};

// Bytes arrive intact both ways, and each end of stream follows its bytes.
TEST_P(DelayRelayPassTest, EchoesBytesIntactAndEndsAfterThem) {
  const Target target(Echo);
  const DelayRelay relay(target.Port(), GetParam().up, GetParam().down);
  const Socket client(Connect(relay.Port()));
  const std::string sent = RandomBytes(512 * 1024);
  std::thread writer([&client, &sent] {
    EXPECT_TRUE(client.SendAll(sent));
    client.ShutdownWrite();
  });
  const std::string back = client.Receive();
  writer.join();
  EXPECT_EQ(back.size(), sent.size());
  EXPECT_TRUE(back == sent) << "bytes changed on the way";
}

INSTANTIATE_TEST_SUITE_P(
    Links, DelayRelayPassTest,
    ::testing::Values(PassCase{"plain", {}, {}}, PassCase{"delayed", {20ms, 0}, {30ms, 0}},
                      PassCase{"rate_limited", {5ms, 4 * kMiB}, {5ms, 2 * kMiB}}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return info.param.name; });

TEST(DelayRelayTest, EchoRoundTripTakesBothDelays) {
  const Target target(Echo);
  const DelayRelay relay(target.Port(), {50ms, 0}, {50ms, 0});
  const Socket client(Connect(relay.Port()));
  const auto start = Clock::now();
  ASSERT_TRUE(client.SendAll("ping"));
  EXPECT_EQ(client.Receive(4), "ping");
  EXPECT_GE(Clock::now() - start, 100ms);
}

struct RateCase {
  const char* name;
  bool upstream;  // which direction carries the bytes
};

class DelayRelayRateTest : public ::testing::TestWithParam<RateCase> {};

// 1 MiB at 4 MiB/s takes about 0.25 s; the first slice of it may go at once.
TEST_P(DelayRelayRateTest, PacesEachDirectionToItsRate) {
  const bool upstream = GetParam().upstream;
  const std::string bytes = RandomBytes(kMiB);
  const Target target([&bytes, upstream](const Socket& s) {
    if (upstream) {
      EXPECT_EQ(s.Receive().size(), bytes.size());
    } else {
      EXPECT_TRUE(s.SendAll(bytes));
    }
    s.ShutdownWrite();
  });
  const Link fast{};
  const Link paced{0ms, 4 * kMiB};
  const DelayRelay relay(target.Port(), upstream ? paced : fast, upstream ? fast : paced);
  const Socket client(Connect(relay.Port()));
  const auto start = Clock::now();
  if (upstream) {
    ASSERT_TRUE(client.SendAll(bytes));
    client.ShutdownWrite();
    EXPECT_EQ(client.Receive(), "");  // the target's end comes once it has read all
  } else {
    EXPECT_EQ(client.Receive().size(), bytes.size());
  }
  EXPECT_GE(Clock::now() - start, 200ms);
}

INSTANTIATE_TEST_SUITE_P(Directions, DelayRelayRateTest,
                         ::testing::Values(RateCase{"upstream", true},
                                           RateCase{"downstream", false}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                           return info.param.name;
                         });

// One side's end of stream reaches the other while the other way stays open.
TEST(DelayRelayTest, HalfClosePropagatesEachWay) {
  const Target target([](const Socket& s) {
    EXPECT_EQ(s.Receive(), "request");  // whole, then the client's end
    EXPECT_TRUE(s.SendAll("answer"));
    s.ShutdownWrite();
  });
  const DelayRelay relay(target.Port(), {10ms, 0}, {10ms, 0});
  const Socket client(Connect(relay.Port()));
  ASSERT_TRUE(client.SendAll("request"));
  client.ShutdownWrite();
  EXPECT_EQ(client.Receive(), "answer");
}

TEST(DelayRelayTest, TargetResetEndsClientConnection) {
  const Target target([](const Socket& s) {
    (void)s.Receive(1);
    const linger reset{1, 0};
    ::setsockopt(s.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  });
  const DelayRelay relay(target.Port(), {}, {});
  const Socket client(Connect(relay.Port()));
  ASSERT_TRUE(client.SendAll("x"));
  char b = 0;
  EXPECT_LE(::recv(client.Fd(), &b, 1, 0), 0);
}

// A target that never reads holds the sender back: the relay takes no more
// than its buffer beside the kernel's small ones, never the whole 16 MiB.
TEST(DelayRelayTest, FullBufferHoldsTheSenderBack) {
  std::atomic<bool> release{false};
  const Target target(
      [&release](const Socket&) {
        while (!release) std::this_thread::sleep_for(5ms);
      },
      64 * 1024);
  const Link link{20ms, kMiB};
  const DelayRelay relay(target.Port(), link, {});
  const Socket client(Connect(relay.Port(), 64 * 1024));
  const std::string piece(64 * 1024, 'f');
  std::size_t taken = 0;
  while (taken < 16 * kMiB) {
    const ssize_t n = ::send(client.Fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    // Full once nothing more goes for a while (the relay moves bytes on
    // every pace step, well within this).
    pollfd p{client.Fd(), POLLOUT, 0};
    if (::poll(&p, 1, 500) == 0) break;
  }
  release = true;
  EXPECT_LT(taken, DelayRelay::Buffer(link) + 2 * kMiB);
}

}  // namespace
}  // namespace testsupport
