#include "testsupport/delay_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <system_error>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueue = 64 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;
// A link without a rate sizes its buffer as if this fast, up to kMaxBuffer.
constexpr std::uint64_t kUnlimitedRate = std::uint64_t{1} << 30;
constexpr std::size_t kMaxBuffer = std::size_t{64} << 20;
// Small kernel buffers on the relay's own sockets, so that what waits for
// the link waits in the relay, where it is bounded and delayed.
constexpr int kSocketBuffer = 64 * 1024;
// A paced write sends at most this share of a second of the link at once.
constexpr std::uint64_t kPaceSlices = 200;

[[noreturn]] void Fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), std::string("DelayRelay: ") + what);
}

void SetBuffers(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A close that the peer sees as a reset, for a session that failed.
void Reset(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// One direction of a session: bytes from `from` queued with the time they
// are due, written to `to` at the link's pace.
class Direction {
 public:
  Direction(int from, int to, const DelayRelay::Link& link)
      : from_(from), to_(to), link_(link), cap_(DelayRelay::Buffer(link)) {}

  [[nodiscard]] bool WantsRead() const { return !eof_ && held_ < cap_; }
  [[nodiscard]] bool ReadDone() const { return eof_; }
  [[nodiscard]] bool WriteDone() const { return shut_; }

  // When the next write (or the end of stream) may go out; nullopt: nothing waits.
  [[nodiscard]] std::optional<Clock::time_point> NextWrite() const {
    if (!queue_.empty()) return std::max(queue_.front().due, pace_);
    if (eof_ && !shut_) return eof_due_;
    return std::nullopt;
  }

  // False once the source has failed.
  bool Read(Clock::time_point now) {
    char buf[kReadSize];
    const std::size_t want = std::min(kReadSize, cap_ - held_);
    const ssize_t n = ::recv(from_, buf, want, MSG_DONTWAIT);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      queue_.push_back({std::string(buf, got), 0, now + link_.delay});
      held_ += got;
      return true;
    }
    if (n == 0) {
      eof_ = true;
      eof_due_ = now + link_.delay;
      return true;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

  // Writes what is due, as far as the pace allows; false once the
  // destination has failed.
  bool Write(Clock::time_point now) {
    const std::size_t quantum =
        link_.rate == 0
            ? SIZE_MAX
            : static_cast<std::size_t>(std::max<std::uint64_t>(1024, link_.rate / kPaceSlices));
    std::size_t sent = 0;
    while (!queue_.empty() && queue_.front().due <= now && pace_ <= now && sent < quantum) {
      Chunk& c = queue_.front();
      const std::size_t want = std::min(c.bytes.size() - c.at, quantum - sent);
      const ssize_t n = ::send(to_, c.bytes.data() + c.at, want, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        return false;
      }
      const auto wrote = static_cast<std::size_t>(n);
      c.at += wrote;
      sent += wrote;
      held_ -= wrote;
      if (c.at == c.bytes.size()) queue_.pop_front();
      if (wrote < want) break;
    }
    if (link_.rate > 0 && sent > 0) {
      pace_ = std::max(pace_, now) +
              std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<std::uint64_t>(sent) *
                                                                 1'000'000'000ULL / link_.rate));
    }
    if (queue_.empty() && eof_ && !shut_ && eof_due_ <= now) {
      ::shutdown(to_, SHUT_WR);
      shut_ = true;
    }
    return true;
  }

 private:
  struct Chunk {
    std::string bytes;
    std::size_t at;
    Clock::time_point due;
  };

  const int from_;
  const int to_;
  const DelayRelay::Link link_;
  const std::size_t cap_;
  std::deque<Chunk> queue_;
  std::size_t held_ = 0;
  bool eof_ = false;
  bool shut_ = false;
  Clock::time_point eof_due_{};
  Clock::time_point pace_{};
};

// Relays one connection until both directions have ended, either side
// fails, or the relay stops. Closes both sockets.
void RunSession(int client, int server, const DelayRelay::Link& upstream,
                const DelayRelay::Link& downstream, int stop_fd) {
  Direction up(client, server, upstream);
  Direction down(server, client, downstream);
  bool failed = false;
  while (!failed && !(up.WriteDone() && down.WriteDone())) {
    const auto now = Clock::now();
    const auto due_now = [now](const Direction& d) {
      const auto at = d.NextWrite();
      return at && *at <= now;
    };
    // A socket whose halves have both ended is left out: it would report
    // POLLHUP for ever.
    pollfd fds[3] = {
        {up.ReadDone() && down.WriteDone() ? -1 : client,
         static_cast<short>((up.WantsRead() ? POLLIN : 0) | (due_now(down) ? POLLOUT : 0)), 0},
        {down.ReadDone() && up.WriteDone() ? -1 : server,
         static_cast<short>((down.WantsRead() ? POLLIN : 0) | (due_now(up) ? POLLOUT : 0)), 0},
        {stop_fd, POLLIN, 0},
    };
    int timeout = -1;
    for (const Direction* d : {&up, &down}) {
      const auto at = d->NextWrite();
      if (!at || *at <= now) continue;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*at - now).count();
      timeout = timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
    }
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;
    if (fds[2].revents != 0) break;
    const auto after = Clock::now();
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & POLLERR) != 0) failed = true;
    }
    if (failed) break;
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0 && up.WantsRead()) failed = !up.Read(after);
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0 && down.WantsRead()) {
      failed = failed || !down.Read(after);
    }
    // Hung up before we ended our side: the peer's socket is gone.
    if (((fds[0].revents & POLLHUP) != 0 && !down.WriteDone()) ||
        ((fds[1].revents & POLLHUP) != 0 && !up.WriteDone())) {
      failed = true;
    }
    failed = failed || !up.Write(after) || !down.Write(after);
  }
  if (failed) {
    Reset(client);
    Reset(server);
  } else {
    ::close(client);
    ::close(server);
  }
}

}  // namespace

std::size_t DelayRelay::Buffer(const Link& link) {
  const std::uint64_t rate = link.rate == 0 ? kUnlimitedRate : link.rate;
  const auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(0, link.delay.count()));
  // rate x delay without overflow for any rate a test would name.
  const std::uint64_t product = rate / 1'000'000 * micros + rate % 1'000'000 * micros / 1'000'000;
  return static_cast<std::size_t>(std::min<std::uint64_t>(product, kMaxBuffer)) + kQueue;
}

DelayRelay::DelayRelay(std::uint16_t target_port, Link upstream, Link downstream)
    : target_port_(target_port), upstream_(upstream), downstream_(downstream) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) Fail("socket");
  // Accepted sockets take their buffer sizes from the listener.
  SetBuffers(listener_);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(listener_);
    errno = e;
    Fail("listen");
  }
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    const int e = errno;
    ::close(listener_);
    errno = e;
    Fail("eventfd");
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

DelayRelay::~DelayRelay() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  acceptor_.join();
  for (auto& s : sessions_) s.thread.join();
  ::close(listener_);
  ::close(stop_fd_);
}

void DelayRelay::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) continue;
    // The target is on loopback: a blocking connect is quick either way.
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = Loopback(target_port_);
    if (server >= 0) SetBuffers(server);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      if (server >= 0) ::close(server);
      Reset(client);
      continue;
    }
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Reap();
    std::lock_guard lock(mu_);
    Session& s = sessions_.emplace_back();
    s.thread = std::thread([this, client, server, &s] {
      RunSession(client, server, upstream_, downstream_, stop_fd_);
      s.done = true;
    });
  }
}

// Joins the sessions that have ended, so that a long run does not collect them.
void DelayRelay::Reap() {
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->done) {
      it->thread.join();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace testsupport
