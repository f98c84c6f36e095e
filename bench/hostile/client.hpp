#pragma once

// The attackers' own clients: TLS connections, HTTP/1.1 answers and HTTP/2
// by hand.

#include "common.hpp"

namespace hostile {

// ---------------------------------------------------------------- attack clients

// A client TLS context with the certificate the servers accept; the server's
// name is not checked. Idle connections release their buffers.
inline std::shared_ptr<SSL_CTX> ClientTls(const testsupport::FetchOptions& pem) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  const auto ca = testsupport::ParseCertificate(pem.ca_pem);
  const auto cert = testsupport::ParseCertificate(pem.cert_pem);
  const auto key = testsupport::ParsePrivateKey(pem.key_pem);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca.get());
  SSL_CTX_use_certificate(ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// One connection to 127.0.0.1, non-blocking underneath, every wait bounded.
class Conn {
 public:
  Conn() = default;
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Starts a TCP connection; with a deadline, waits until it is made.
  bool Tcp(std::uint16_t port, std::optional<Clock::time_point> deadline) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (receive_buffer_ > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINPROGRESS) return false;
    if (!deadline) return true;
    int error = 0;
    socklen_t len = sizeof error;
    return Wait(POLLOUT, *deadline) && ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
           error == 0;
  }

  // TCP and the TLS handshake, offering one ALPN protocol.
  bool Tls(std::uint16_t port, SSL_CTX* ctx, std::string_view alpn, Clock::time_point deadline) {
    if (!Tcp(port, deadline)) return false;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    std::string protos(1, static_cast<char>(alpn.size()));
    protos += alpn;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(protos.data()),
                        static_cast<unsigned>(protos.size()));
    for (;;) {
      ERR_clear_error();
      const int r = SSL_connect(ssl_);
      if (r == 1) break;
      if (!Retry(r, deadline)) return false;
    }
    const unsigned char* got = nullptr;
    unsigned got_len = 0;
    SSL_get0_alpn_selected(ssl_, &got, &got_len);
    return alpn == "http/1.1" ||
           std::string_view(reinterpret_cast<const char*>(got), got_len) == alpn;
  }

  // All of bytes by the deadline; false when the connection failed or the
  // server stopped reading.
  bool Send(std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
      ERR_clear_error();
      const int n = SSL_write(ssl_, bytes.data(),
                              static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (!Retry(n, deadline)) {
        return false;
      }
    }
    return true;
  }

  // As much of bytes as the connection takes within wait: the count written,
  // -1 once the connection has failed. A write cut short must go on with
  // the same bytes, as TLS wants.
  long SendSome(std::string_view bytes, std::chrono::milliseconds wait) {
    if (ssl_ == nullptr) return -1;
    const auto deadline = Clock::now() + wait;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ERR_clear_error();
      const int n =
          SSL_write(ssl_, bytes.data() + done,
                    static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 20)));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      const int e = SSL_get_error(ssl_, n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return -1;
      if (!Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) break;
    }
    return static_cast<long>(done);
  }

  // True once the server has closed or reset the connection, seen without
  // reading what it sent.
  [[nodiscard]] bool PeerClosed() const {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Adds what arrives within wait to into: 1 when something did, 0 when
  // nothing, -1 when the connection has ended.
  int Recv(std::string& into, std::chrono::milliseconds wait) {
    if (ssl_ == nullptr) return -1;
    const auto deadline = Clock::now() + wait;
    bool got = false;
    char buf[16384];
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        got = true;
        continue;
      }
      const int e = SSL_get_error(ssl_, n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return got ? 1 : -1;
      if (got || !Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return got ? 1 : 0;
    }
  }

  [[nodiscard]] int Fd() const { return fd_; }

  // Set before Tcp: a small receive buffer, so that what the server sends
  // and nobody reads soon stops its writes.
  void LimitReceiveBuffer(int bytes) { receive_buffer_ = bytes; }
  // Bytes that have arrived and wait unread in the kernel; -1 when unknown.
  [[nodiscard]] long Unread() const {
    int n = 0;
    return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
  }
  // This end's port; 0 when unknown.
  [[nodiscard]] std::uint16_t LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }

  // With a reset, so that thousands of closes leave no TIME_WAIT behind.
  void Close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) {
      const linger reset{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  bool Wait(short events, Clock::time_point deadline) const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) > 0;
  }
  bool Retry(int r, Clock::time_point deadline) {
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) return Wait(POLLIN, deadline);
    if (e == SSL_ERROR_WANT_WRITE) return Wait(POLLOUT, deadline);
    return false;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  int receive_buffer_ = 0;  // 0: the kernel's
};

struct H1Answer {
  int status = 0;
  std::string body;
};

// The HTTP/1.1 answer at the start of in, once it has come whole.
inline std::optional<H1Answer> ParseH1(const std::string& in) {
  const auto head = in.find("\r\n\r\n");
  if (head == std::string::npos) return std::nullopt;
  std::size_t length = 0;
  if (const auto at = in.find("Content-Length: "); at != std::string::npos && at < head) {
    length = std::stoul(in.substr(at + 16));
  }
  if (in.size() < head + 4 + length) return std::nullopt;
  return H1Answer{in.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(in.c_str() + 9) : 0,
                  in.substr(head + 4, length)};
}

// One HTTP/1.1 answer's status, read by the deadline (0 when none came).
inline int ReadH1Answer(Conn& c, Clock::time_point deadline) {
  std::string in;
  while (!ParseH1(in)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || c.Recv(in, left) < 0) break;
  }
  return in.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(in.c_str() + 9) : 0;
}

// ---------------------------------------------------------------- HTTP/2 by hand

enum FrameType : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kAck = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint32_t kRefusedStream = 0x7;
constexpr std::uint32_t kCancel = 0x8;

inline void Put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

inline std::uint32_t Get32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

inline std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload) {
  std::string f;
  f.reserve(9 + payload.size());
  const auto len = static_cast<std::uint32_t>(payload.size());
  f += static_cast<char>((len >> 16) & 0xff);
  f += static_cast<char>((len >> 8) & 0xff);
  f += static_cast<char>(len & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  Put32(f, stream & 0x7fffffffU);
  f += payload;
  return f;
}

// HPACK integer with an n-bit prefix below the flag bits of its first byte.
inline void HpackInt(std::string& out, unsigned flags, unsigned prefix_bits, std::size_t value) {
  const std::size_t max = (std::size_t{1} << prefix_bits) - 1;
  if (value < max) {
    out += static_cast<char>(flags | value);
    return;
  }
  out += static_cast<char>(flags | max);
  for (value -= max; value >= 128; value >>= 7) out += static_cast<char>((value & 0x7f) | 0x80);
  out += static_cast<char>(value);
}

inline void HpackString(std::string& out, std::string_view s) {
  HpackInt(out, 0, 7, s.size());
  out += s;
}

// A field whose name is in the static table, left out of the dynamic table.
inline void HpackField(std::string& out, std::size_t name_index, std::string_view value) {
  HpackInt(out, 0, 4, name_index);
  HpackString(out, value);
}

// The request's pseudo-headers (and length, when one is given); nothing
// enters the dynamic table.
inline std::string RequestBlock(bool post, std::string_view path,
                                std::optional<std::size_t> content_length = std::nullopt) {
  std::string b;
  b += static_cast<char>(post ? 0x83 : 0x82);                              // :method GET / POST
  b += static_cast<char>(0x87);                                            // :scheme https
  HpackField(b, 4, path);                                                  // :path
  HpackField(b, 1, "127.0.0.1");                                           // :authority
  if (content_length) HpackField(b, 28, std::to_string(*content_length));  // content-length
  return b;
}

// The block in HEADERS and CONTINUATION frames of at most max_frame bytes.
inline std::string HeaderFrames(std::uint32_t stream, std::string_view block, bool end_stream,
                                std::size_t max_frame) {
  std::string out;
  bool first = true;
  do {
    const auto piece = block.substr(0, max_frame);
    block.remove_prefix(piece.size());
    const auto flags = static_cast<std::uint8_t>((block.empty() ? kEndHeaders : 0) |
                                                 (first && end_stream ? kEndStream : 0));
    out += Frame(first ? kHeaders : kContinuation, flags, stream, piece);
    first = false;
  } while (!block.empty());
  return out;
}

// The status of a response header block, as the servers encode it: an
// indexed static status, or a literal with the :status name, its digits
// Huffman-coded or not. 0 when it is something else.
inline int Status(std::string_view block) {
  if (block.empty()) return 0;
  const auto b = static_cast<unsigned char>(block[0]);
  static const int kIndexed[] = {200, 204, 206, 304, 400, 404, 500};
  if (b >= 0x88 && b <= 0x8e) return kIndexed[b - 0x88];
  const bool literal = (b & 0xc0) == 0x40 ? (b & 0x3f) == 8 : (b & 0xe0) == 0 && (b & 0x0f) == 8;
  if (!literal || block.size() < 2) return 0;
  const auto h = static_cast<unsigned char>(block[1]);
  const std::size_t len = h & 0x7f;
  if (block.size() < 2 + len) return 0;
  const auto bytes = block.substr(2, len);
  if ((h & 0x80) == 0) return std::atoi(std::string(bytes).c_str());
  // Huffman digits: 0-2 take 5 bits (00000-00010), 3-9 six (011001-011111).
  int status = 0, digits = 0;
  std::size_t bit = 0;
  auto next = [&] { return (static_cast<unsigned char>(bytes[bit / 8]) >> (7 - bit % 8)) & 1U; };
  while (digits < 3 && bit + 5 <= bytes.size() * 8) {
    unsigned v = 0;
    for (int i = 0; i < 5; ++i, ++bit) v = (v << 1) | next();
    if (v > 2) {
      if (bit >= bytes.size() * 8) return 0;
      v = (v << 1) | next();
      ++bit;
      if (v < 0x19 || v > 0x1f) return 0;
      v = v - 0x19 + 3;
    }
    status = status * 10 + static_cast<int>(v);
    ++digits;
  }
  return digits == 3 ? status : 0;
}

// The client side of one HTTP/2 connection: frames in, acknowledgements
// out, flow-control windows, and what the server answered.
class H2 {
 public:
  // With the largest window answers never wait on us; with 0 they cannot move.
  bool Open(std::uint16_t port, SSL_CTX* ctx, Clock::time_point deadline,
            std::uint32_t window = 0x7fffffff) {
    if (!conn_.Tls(port, ctx, "h2", deadline)) return false;
    std::string start = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::string settings;
    settings += std::string("\x00\x02", 2);  // ENABLE_PUSH 0
    Put32(settings, 0);
    settings += std::string("\x00\x04", 2);  // INITIAL_WINDOW_SIZE
    Put32(settings, window);
    start += Frame(kSettings, 0, 0, settings);
    if (window > 65535) {
      std::string increment;
      Put32(increment, window - 65535);
      start += Frame(kWindowUpdate, 0, 0, increment);
    }
    return conn_.Send(start, deadline);
  }

  std::uint32_t NextStream() {
    const std::uint32_t s = next_stream_;
    next_stream_ += 2;
    return s;
  }
  // A stream that sends a body: its window is kept.
  std::uint32_t NextUpload() {
    const std::uint32_t s = NextStream();
    windows_[s] = initial_window_;
    return s;
  }

  bool Send(std::string_view bytes, Clock::time_point deadline) {
    return conn_.Send(bytes, deadline);
  }

  // Reads what arrives within wait and answers it; false once the
  // connection has ended.
  bool Pump(std::chrono::milliseconds wait) {
    const int got = conn_.Recv(in_, wait);
    std::size_t at = 0;
    std::string out;
    while (in_.size() - at >= 9) {
      const std::size_t len = (Get32(in_, at) >> 8);
      if (in_.size() - at < 9 + len) break;
      const auto type = static_cast<std::uint8_t>(in_[at + 3]);
      const auto flags = static_cast<std::uint8_t>(in_[at + 4]);
      const std::uint32_t stream = Get32(in_, at + 5) & 0x7fffffffU;
      const std::string_view payload(in_.data() + at + 9, len);
      Handle(type, flags, stream, payload, out);
      at += 9 + len;
    }
    in_.erase(0, at);
    if (!out.empty() && !conn_.Send(out, Clock::now() + 1s)) return false;
    return got >= 0;
  }

  // Bytes the server's windows admit on the stream now.
  [[nodiscard]] std::int64_t Window(std::uint32_t stream) const {
    const auto it = windows_.find(stream);
    if (it == windows_.end() || closed_.count(stream) > 0) return 0;
    return std::min({connection_window_, it->second, static_cast<std::int64_t>(max_frame_)});
  }
  void Spend(std::uint32_t stream, std::int64_t n) {
    connection_window_ -= n;
    windows_[stream] -= n;
  }
  [[nodiscard]] bool Closed(std::uint32_t stream) const { return closed_.count(stream) > 0; }
  // Reset by the server with REFUSED_STREAM: it did not take the request.
  [[nodiscard]] bool Refused(std::uint32_t stream) const {
    const auto it = reset_codes_.find(stream);
    return it != reset_codes_.end() && it->second == kRefusedStream;
  }
  [[nodiscard]] std::size_t MaxFrame() const { return max_frame_; }
  [[nodiscard]] bool PeerClosed() const { return conn_.PeerClosed(); }
  void LimitReceiveBuffer(int bytes) { conn_.LimitReceiveBuffer(bytes); }
  [[nodiscard]] long Unread() const { return conn_.Unread(); }
  [[nodiscard]] std::uint16_t LocalPort() const { return conn_.LocalPort(); }

  // A stream's answer: its status (0 while none came) and body so far.
  [[nodiscard]] int StatusOf(std::uint32_t stream) const {
    const auto it = stream_status_.find(stream);
    return it == stream_status_.end() ? 0 : it->second;
  }
  [[nodiscard]] std::string BodyOf(std::uint32_t stream) const {
    const auto it = bodies_.find(stream);
    return it == bodies_.end() ? "" : it->second;
  }

  // What the server did.
  [[nodiscard]] bool Goaway() const { return goaway_; }
  // The last stream the server took, as its GOAWAY says.
  [[nodiscard]] std::uint32_t LastStream() const { return last_stream_; }
  [[nodiscard]] int Resets() const { return resets_; }
  [[nodiscard]] int Answers() const { return answers_; }
  [[nodiscard]] std::string Statuses() const {
    std::string out;
    for (const auto& [status, n] : statuses_) {
      out += (out.empty() ? "" : " ") + (status == 0 ? std::string("?") : std::to_string(status)) +
             "x" + std::to_string(n);
    }
    return out.empty() ? "none" : out;
  }
  [[nodiscard]] std::string Settings() const {
    return "max streams " +
           (max_streams_ < 0 ? std::string("unset") : std::to_string(max_streams_)) +
           ", header list " +
           (max_header_list_ < 0 ? std::string("unset") : std::to_string(max_header_list_)) +
           ", window " + std::to_string(initial_window_);
  }

 private:
  void Handle(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload,
              std::string& out) {
    switch (type) {
      case kSettings:
        if ((flags & kAck) != 0) break;
        for (std::size_t i = 0; i + 6 <= payload.size(); i += 6) {
          const unsigned id = (static_cast<unsigned>(static_cast<unsigned char>(payload[i])) << 8) |
                              static_cast<unsigned char>(payload[i + 1]);
          const std::uint32_t value = Get32(payload, i + 2);
          if (id == 3) max_streams_ = value;
          if (id == 5) max_frame_ = value;
          if (id == 6) max_header_list_ = value;
          if (id == 4) {
            for (auto& [s, w] : windows_) w += static_cast<std::int64_t>(value) - initial_window_;
            initial_window_ = value;
          }
        }
        out += Frame(kSettings, kAck, 0, {});
        break;
      case kPing:
        if ((flags & kAck) == 0) out += Frame(kPing, kAck, 0, payload);
        break;
      case kWindowUpdate:
        if (payload.size() == 4) {
          const std::int64_t inc = Get32(payload, 0) & 0x7fffffffU;
          if (stream == 0) {
            connection_window_ += inc;
          } else if (windows_.count(stream) > 0) {
            windows_[stream] += inc;
          }
        }
        break;
      case kGoaway:
        goaway_ = true;
        if (payload.size() >= 4) last_stream_ = Get32(payload, 0) & 0x7fffffffU;
        break;
      case kRstStream:
        ++resets_;
        closed_.insert(stream);
        if (payload.size() == 4) reset_codes_[stream] = Get32(payload, 0);
        break;
      case kHeaders: {
        if (answered_.insert(stream).second) {
          ++answers_;
          // Padding and priority fields come first when flagged.
          const std::size_t skip = ((flags & 0x8) != 0 ? 1U : 0U) + ((flags & 0x20) != 0 ? 5U : 0U);
          const int status = Status(payload.substr(std::min(skip, payload.size())));
          ++statuses_[status];
          stream_status_[stream] = status;
        }
        if ((flags & kEndStream) != 0) closed_.insert(stream);
        break;
      }
      case kData: {
        // Padded: a length byte first, the padding last.
        const std::size_t pad = (flags & 0x8) != 0 && !payload.empty()
                                    ? 1U + static_cast<unsigned char>(payload[0])
                                    : 0U;
        if (pad <= payload.size()) {
          bodies_[stream].append(payload.substr(pad > 0 ? 1 : 0, payload.size() - pad));
        }
        if ((flags & kEndStream) != 0) closed_.insert(stream);
        break;
      }
      default:
        break;
    }
  }

  Conn conn_;
  std::string in_;
  std::uint32_t next_stream_ = 1;
  std::int64_t connection_window_ = 65535;
  std::int64_t initial_window_ = 65535;
  std::size_t max_frame_ = 16384;
  long max_streams_ = -1;
  long max_header_list_ = -1;
  std::unordered_map<std::uint32_t, std::int64_t> windows_;
  std::set<std::uint32_t> closed_;
  std::unordered_map<std::uint32_t, std::uint32_t> reset_codes_;
  std::set<std::uint32_t> answered_;
  std::map<int, int> statuses_;
  std::unordered_map<std::uint32_t, int> stream_status_;
  std::unordered_map<std::uint32_t, std::string> bodies_;
  bool goaway_ = false;
  std::uint32_t last_stream_ = 0;
  int resets_ = 0;
  int answers_ = 0;
};

}  // namespace hostile
