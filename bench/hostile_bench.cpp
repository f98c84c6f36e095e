// Hostile peers against the built servers: kx-adapter, hv-bridge and
// bench_server (common/server). Each attack runs against a server started
// fresh for it, with a normal mTLS request every 0.5 s beside it (HTTP/1.1
// and HTTP/2 in turn, each on a new connection, through platform/http). Per
// attack and server it prints: alive, normal requests answered during the
// attack and just after it, resident memory (VmRSS) and threads idle before,
// at their peak (from the attack's start to the settle figures) and a settle
// time after the attack's end; then a summary table with the goals. Every
// attack is bounded in time (at most about a minute).
//
//   hostile_bench [--only ATTACK,...] [--servers SERVER,...] [--settle S]
//                 [--hold S] [--kill-mib MIB]
//
//   attacks: header-bomb, parked-h1, parked-h2, idle-tcp, idle-h1, idle-h2,
//            fd-limit, rapid-reset (default: all, in this order)
//   servers: bench_server, kx-adapter, hv-bridge (default: all)
//   --settle: seconds from the attack's end to the "after" figures (60; or
//             HOSTILE_SETTLE); --hold: seconds idle connections are held (15);
//   --kill-mib: a server past this resident memory is killed and reported so
//               (4096), so that a bad build does not take the machine down.
//
// A full run takes about 35 minutes; a quick one, for instance:
//   hostile_bench --settle 5 --servers bench_server --only header-bomb,rapid-reset
//
// Needs root, as the other service benchmarks: the services run on hosts of
// their own in private mount namespaces (testsupport::Road, one service at a
// time), and every attack presents the certificate of the host's CA that both
// accept. Servers run with this process's descriptor limit (raised), except
// under fd-limit, which gives them the LimitNOFILE= of their unit file
// (systemd's default of 1024 when it sets none). A benchmark: it prints
// figures against goals and asserts nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "testsupport/https_client.hpp"
#include "testsupport/openssl_util.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/proc_stats.hpp"
#include "testsupport/process.hpp"
#include "testsupport/road.hpp"
#include "testsupport/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Road;

// ---------------------------------------------------------------- settings

struct Args {
  std::vector<std::string> attacks;
  std::vector<std::string> servers;
  int settle = 60;
  int hold = 15;
  long kill_mib = 4096;
};

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

double Mib(long kib) { return static_cast<double>(kib) / 1024.0; }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------- the servers

// What an attack needs of the server it attacks.
struct Target {
  std::string name;
  std::uint16_t port = 0;
  testsupport::FetchOptions client;  // the CA, and the client certificate the server accepts
  std::string probe_path;            // the normal request
  std::string post_path;             // a route that takes a body
  std::string block_path;            // the rapid reset's route
};

// The descriptor limit of a service's unit ("soft:hard"); systemd's default
// when the unit sets none.
std::string UnitNoFile(const std::string& service) {
  std::ifstream in(std::string(UNIT_DIR) + "/" + service + ".service.in");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("LimitNOFILE=", 0) != 0) continue;
    std::string value = line.substr(12);
    if (value == "infinity") value = "1048576";
    return value.find(':') == std::string::npos ? value + ":" + value : value;
  }
  return "1024:524288";
}

// "Max open files" of /proc/<pid>/limits: soft and hard.
std::string OpenFilesLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + ":" + hard;
  }
  return "unknown";
}

// One server, started fresh, stopped when this goes away.
class Server {
 public:
  // nofile: the server's descriptor limit ("soft:hard"); empty: this process's.
  static std::unique_ptr<Server> Start(const std::string& name, const std::string& nofile,
                                       std::string& why) {
    auto s = std::unique_ptr<Server>(new Server());
    s->target_.name = name;
    try {
      why = name == "bench_server" ? s->StartBenchServer(nofile) : s->StartService(name, nofile);
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!why.empty()) return nullptr;
    return s;
  }

  ~Server() {
    if (road_) {
      (void)road_->Stop(service_, 10s);
    } else if (process_) {
      process_->Signal(SIGTERM);
      (void)process_->WaitFor(10s);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] const Target& Targeted() const { return target_; }
  [[nodiscard]] pid_t Pid() const { return pid_; }
  [[nodiscard]] bool Alive() const {
    testsupport::Process* p = road_ ? road_->Proc(service_) : process_.get();
    return p != nullptr && !p->WaitFor(0ms).has_value();
  }
  void Kill() const {
    testsupport::Process* p = road_ ? road_->Proc(service_) : process_.get();
    if (p != nullptr) p->Signal(SIGKILL);
  }
  [[nodiscard]] std::string Stderr() const {
    testsupport::Process* p = road_ ? road_->Proc(service_) : process_.get();
    return p != nullptr ? p->Output(testsupport::OutputStream::kStderr) : "";
  }

 private:
  Server() = default;

  // The program behind a script that sets the descriptor limit first.
  std::string Limited(const std::string& program, const std::string& nofile) const {
    if (nofile.empty()) return program;
    const auto colon = nofile.find(':');
    const std::string soft = nofile.substr(0, colon), hard = nofile.substr(colon + 1);
    const std::string name = program.substr(program.rfind('/') + 1);
    return dir_
        .Write("limited-" + name,
               // The hard limit may be past what this process may raise it to;
               // the soft one is what the server gets.
               "#!/bin/sh\nulimit -Sn " + soft + " 2>/dev/null\nulimit -Hn " + hard +
                   " 2>/dev/null\nulimit -Sn " + soft + " && exec '" + program + "' \"$@\"\n",
               0755)
        .string();
  }

  std::string StartBenchServer(const std::string& nofile) {
    const auto ca = testsupport::CertificateAuthority::Create("Hostile Bench CA");
    const auto leaf = ca.Issue({.common_name = "localhost"});
    const auto files = leaf.WritePemFiles(dir_.Path(), "server");
    testsupport::ProcessOptions o;
    o.argv = {Limited(BENCH_SERVER_BIN, nofile),
              "--cert",
              files.cert.string(),
              "--key",
              files.key.string(),
              "--ca",
              files.ca.string()};
    o.env = testsupport::BaseEnvironment(dir_.Path());
    o.timeout = std::chrono::hours(4);
    process_ = testsupport::Process::Start(std::move(o));
    if (!process_->WaitForText(testsupport::OutputStream::kStdout, "port=", 10s)) {
      return "bench_server did not start: " + process_->Output(testsupport::OutputStream::kStderr);
    }
    const std::string out = process_->Output(testsupport::OutputStream::kStdout);
    target_.port = static_cast<std::uint16_t>(std::stoi(out.substr(out.find("port=") + 5)));
    target_.client.ca_pem = ca.CertPem();
    target_.client.cert_pem = leaf.cert_pem;
    target_.client.key_pem = leaf.key_pem;
    target_.probe_path = "/small";
    target_.post_path = "/small";
    target_.block_path = "/hang";
    pid_ = process_->Pid();
    return {};
  }

  std::string StartService(const std::string& name, const std::string& nofile) {
    testsupport::RoadOptions options;
    options.log_level = "info";
    options.process_timeout = std::chrono::hours(4);
    options.bridge_binary = Limited(HV_BRIDGE_BIN, name == "hv-bridge" ? nofile : "");
    options.adapter_binary = Limited(KX_ADAPTER_BIN, name == "kx-adapter" ? nofile : "");
    road_ = std::make_unique<Road>(options);
    service_ = name == "hv-bridge" ? Road::Service::kBridge : Road::Service::kAdapter;
    if (auto why = road_->Start(service_); !why.empty()) return why;
    target_.port =
        service_ == Road::Service::kBridge ? road_->Bridge().Port() : road_->Adapter().Port();
    target_.client = road_->Bridge().ClientOptions();
    target_.probe_path = "/healthz";
    target_.post_path =
        service_ == Road::Service::kBridge ? "/bridge/v1/submit" : "/bridge/v1/event";
    target_.block_path = "/healthz";
    pid_ = road_->Proc(service_)->Pid();
    return {};
  }

  testsupport::TempDir dir_{"hostile-bench"};
  Target target_;
  pid_t pid_ = -1;
  std::unique_ptr<Road> road_;
  Road::Service service_ = Road::Service::kAdapter;
  std::unique_ptr<testsupport::Process> process_;
};

// ---------------------------------------------------------------- measuring

// Samples the server's memory and threads; kills it past the cap.
class Monitor {
 public:
  Monitor(const Server& server, long kill_kib)
      : server_(server), kill_kib_(kill_kib), thread_([this] { Loop(); }) {}
  ~Monitor() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // The peak since the last call, and starts a new one.
  std::pair<long, long> TakePeak() {
    std::lock_guard lock(mu_);
    const auto out = std::make_pair(peak_kib_, peak_threads_);
    peak_kib_ = peak_threads_ = 0;
    return out;
  }
  [[nodiscard]] bool Killed() const { return killed_; }
  [[nodiscard]] const std::atomic<bool>& Gone() const { return gone_; }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      const long rss = testsupport::StatusField(server_.Pid(), "VmRSS");
      const long threads = testsupport::StatusField(server_.Pid(), "Threads");
      if (rss > kill_kib_ && !killed_) {
        server_.Kill();
        killed_ = true;
      }
      if (rss < 0 || killed_) gone_ = true;
      lock.lock();
      peak_kib_ = std::max(peak_kib_, rss);
      peak_threads_ = std::max(peak_threads_, threads);
      cv_.wait_for(lock, 50ms, [this] { return stop_; });
    }
  }

  const Server& server_;
  const long kill_kib_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  long peak_kib_ = 0;
  long peak_threads_ = 0;
  std::atomic<bool> killed_{false};
  std::atomic<bool> gone_{false};
  std::thread thread_;
};

struct Tally {
  int answered = 0;
  int total = 0;
  std::string first_failure;
};

// One normal request on a new connection; true when answered 200.
bool Probe(const Target& t, bool http2, std::string& why) {
  testsupport::FetchOptions o = t.client;
  o.http2 = http2;
  o.timeout = 5s;
  const auto r =
      testsupport::Fetch("https://127.0.0.1:" + std::to_string(t.port) + t.probe_path, o);
  if (r.status == 200) return true;
  why = std::string(http2 ? "HTTP/2: " : "HTTP/1.1: ") +
        (r.error.empty() ? "status " + std::to_string(r.status) : r.error);
  return false;
}

// Normal requests every 0.5 s, HTTP/1.1 and HTTP/2 in turn, each on a thread
// of its own so that one that hangs does not delay the next.
class Prober {
 public:
  explicit Prober(const Target& t) : target_(t), thread_([this] { Loop(); }) {}
  ~Prober() { (void)Stop(); }
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  Tally Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto& p : probes_) p.join();
    probes_.clear();
    std::lock_guard lock(mu_);
    return tally_;
  }

 private:
  void Loop() {
    auto next = Clock::now();
    std::unique_lock lock(mu_);
    for (int i = 0; !stop_; ++i) {
      ++tally_.total;
      probes_.emplace_back([this, http2 = i % 2 == 1] {
        std::string why;
        const bool ok = Probe(target_, http2, why);
        std::lock_guard inner(mu_);
        tally_.answered += ok ? 1 : 0;
        if (!ok && tally_.first_failure.empty()) tally_.first_failure = why;
      });
      next += 500ms;
      cv_.wait_until(lock, next, [this] { return stop_; });
    }
  }

  const Target& target_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  Tally tally_;
  std::vector<std::thread> probes_;
  std::thread thread_;
};

// ---------------------------------------------------------------- attack clients

// A client TLS context with the certificate the servers accept; the server's
// name is not checked. Idle connections release their buffers.
std::shared_ptr<SSL_CTX> ClientTls(const testsupport::FetchOptions& pem) {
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
  bool Wait(short events, Clock::time_point deadline) {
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
};

// One HTTP/1.1 answer's status, read by the deadline (0 when none came).
int ReadH1Answer(Conn& c, Clock::time_point deadline) {
  std::string in;
  for (;;) {
    const auto head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      std::size_t length = 0;
      if (const auto at = in.find("Content-Length: "); at != std::string::npos && at < head) {
        length = std::stoul(in.substr(at + 16));
      }
      if (in.size() >= head + 4 + length) break;
    }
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
constexpr std::uint32_t kCancel = 0x8;

void Put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

std::uint32_t Get32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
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
void HpackInt(std::string& out, unsigned flags, unsigned prefix_bits, std::size_t value) {
  const std::size_t max = (std::size_t{1} << prefix_bits) - 1;
  if (value < max) {
    out += static_cast<char>(flags | value);
    return;
  }
  out += static_cast<char>(flags | max);
  for (value -= max; value >= 128; value >>= 7) out += static_cast<char>((value & 0x7f) | 0x80);
  out += static_cast<char>(value);
}

void HpackString(std::string& out, std::string_view s) {
  HpackInt(out, 0, 7, s.size());
  out += s;
}

// A field whose name is in the static table, left out of the dynamic table.
void HpackField(std::string& out, std::size_t name_index, std::string_view value) {
  HpackInt(out, 0, 4, name_index);
  HpackString(out, value);
}

// The request's pseudo-headers (and length); nothing enters the dynamic table.
std::string RequestBlock(bool post, std::string_view path, std::size_t content_length = 0) {
  std::string b;
  b += static_cast<char>(post ? 0x83 : 0x82);                   // :method GET / POST
  b += static_cast<char>(0x87);                                 // :scheme https
  HpackField(b, 4, path);                                       // :path
  HpackField(b, 1, "127.0.0.1");                                // :authority
  if (post) HpackField(b, 28, std::to_string(content_length));  // content-length
  return b;
}

// The block in HEADERS and CONTINUATION frames of at most max_frame bytes.
std::string HeaderFrames(std::uint32_t stream, std::string_view block, bool end_stream,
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
int Status(std::string_view block) {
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
  bool Open(std::uint16_t port, SSL_CTX* ctx, Clock::time_point deadline) {
    if (!conn_.Tls(port, ctx, "h2", deadline)) return false;
    std::string start = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::string settings;
    settings += std::string("\x00\x02", 2);  // ENABLE_PUSH 0
    Put32(settings, 0);
    settings += std::string("\x00\x04", 2);  // INITIAL_WINDOW_SIZE: answers never wait on us
    Put32(settings, 0x7fffffff);
    start += Frame(kSettings, 0, 0, settings);
    std::string increment;
    Put32(increment, 0x7fffffff - 65535);
    start += Frame(kWindowUpdate, 0, 0, increment);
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
  [[nodiscard]] std::size_t MaxFrame() const { return max_frame_; }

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
          const unsigned id = (static_cast<unsigned char>(payload[i]) << 8) |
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
        break;
      case kHeaders: {
        if (answered_.insert(stream).second) {
          ++answers_;
          // Padding and priority fields come first when flagged.
          const std::size_t skip = ((flags & 0x8) != 0 ? 1U : 0U) + ((flags & 0x20) != 0 ? 5U : 0U);
          ++statuses_[Status(payload.substr(std::min(skip, payload.size())))];
        }
        if ((flags & kEndStream) != 0) closed_.insert(stream);
        break;
      }
      case kData:
        if ((flags & kEndStream) != 0) closed_.insert(stream);
        break;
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
  std::set<std::uint32_t> answered_;
  std::map<int, int> statuses_;
  bool goaway_ = false;
  std::uint32_t last_stream_ = 0;
  int resets_ = 0;
  int answers_ = 0;
};

// ---------------------------------------------------------------- the attacks

struct AttackContext {
  const Target& target;
  SSL_CTX* tls;
  const std::atomic<bool>& gone;  // the server has died or was killed
  int hold_seconds;
};

// Runs fn(i) for i in [0, n) on `threads` threads.
void Parallel(int n, int threads, const std::function<void(int)>& fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i; (i = next++) < n;) fn(i);
    });
  }
  for (auto& t : pool) t.join();
}

// Sleeps up to d, less when the server is gone.
void Hold(const AttackContext& c, Clock::duration d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until && !c.gone) std::this_thread::sleep_for(100ms);
}

constexpr int kBombBlocks = 40;
constexpr std::size_t kBombBlockBytes = 16 * 1024;
const std::string kBombName = "x-bomb";
const std::string kBombValue(4000, 'b');
constexpr auto kBombHold = 10s;  // the entry, 4,038 bytes, fits the 4 KiB table

// One ~4 KB header entered into the HPACK dynamic table, then referenced by
// its one-byte index (62) to fill 16 KiB blocks: each decodes to ~65 MB.
std::string HeaderBomb(const AttackContext& c) {
  H2 h;
  if (!h.Open(c.target.port, c.tls, Clock::now() + 5s)) return "no HTTP/2 connection";
  const auto start = Clock::now();
  std::size_t wire = 0, refs_total = 0;
  // All blocks in one write, each opening a request whose body never comes,
  // so that the server holds every decoded header list at once.
  std::string frames;
  for (int i = 0; i < kBombBlocks; ++i) {
    std::string block = RequestBlock(false, c.target.probe_path);
    if (i == 0) {
      HpackInt(block, 0x40, 6, 0);  // literal with incremental indexing, new name
      HpackString(block, kBombName);
      HpackString(block, kBombValue);
    }
    const std::size_t refs = kBombBlockBytes - block.size();
    block.append(refs, static_cast<char>(0x80 | 62));
    refs_total += refs;
    frames += HeaderFrames(h.NextStream(), block, false, h.MaxFrame());
  }
  wire = frames.size();
  const int sent = kBombBlocks;
  bool ended = !h.Send(frames, Clock::now() + 30s);
  const double send_s = Seconds(Clock::now() - start);
  // Held open a while: answers, resets or the end of the connection.
  const auto until = Clock::now() + kBombHold;
  while (!ended && h.Answers() + h.Resets() < sent && Clock::now() < until && !c.gone) {
    ended = !h.Pump(100ms);
  }
  const double decoded = static_cast<double>(refs_total) *
                         static_cast<double>(kBombName.size() + kBombValue.size()) / 1e6;
  char out[400];
  std::snprintf(
      out, sizeof out,
      "%d blocks of 16 KiB sent at once (%.0f KB on the wire, %.0f MB as decoded headers) in "
      "%.1f s, held open up to 10 s; answers %s, resets %d%s%s; server: %s",
      sent, static_cast<double>(wire) / 1e3, decoded, send_s, h.Statuses().c_str(), h.Resets(),
      h.Goaway() ? ", GOAWAY" : "", ended ? ", connection closed" : "", h.Settings().c_str());
  return out;
}

constexpr int kParked = 40;
constexpr std::size_t kParkedBytes = 60'000'000;
constexpr std::size_t kAnnounced = 64'000'000;  // under the 64 MiB request limit
constexpr auto kSendCap = 30s;
constexpr auto kStall = 10s;
const std::string kFiller(64 * 1024, 'p');

// 40 HTTP/1.1 connections each send 60 MB of a 64 MB body, then stall.
std::string ParkedH1(const AttackContext& c) {
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kParked; ++i) conns.push_back(std::make_unique<Conn>());
  std::atomic<std::size_t> total{0};
  std::atomic<int> complete{0}, refused{0};
  const auto start = Clock::now();
  const auto cap = start + kSendCap;
  Parallel(kParked, kParked, [&](int i) {
    Conn& conn = *conns[static_cast<std::size_t>(i)];
    if (!conn.Tls(c.target.port, c.tls, "http/1.1", Clock::now() + 5s)) return;
    const std::string head = "POST " + c.target.post_path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/json\r\nContent-Length: " +
                             std::to_string(kAnnounced) + "\r\n\r\n";
    if (!conn.Send(head, cap)) return;
    std::size_t sent = 0;
    std::string answer;
    while (sent < kParkedBytes && !c.gone) {
      const std::size_t n = std::min(kFiller.size(), kParkedBytes - sent);
      if (!conn.Send(std::string_view(kFiller).substr(0, n), cap)) break;
      sent += n;
      total += n;
      if (conn.Recv(answer, 0ms) != 0) break;  // answered (or closed) early
    }
    if (sent == kParkedBytes) ++complete;
    if (!answer.empty()) ++refused;
  });
  const double send_s = Seconds(Clock::now() - start);
  Hold(c, kStall);
  std::map<int, int> statuses;
  int open = 0;
  for (auto& conn : conns) {
    std::string answer;
    const int r = conn->Recv(answer, 0ms);
    open += r >= 0 ? 1 : 0;
    if (!answer.empty()) {
      ++statuses[answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0];
    }
  }
  std::string answers;
  for (const auto& [s, n] : statuses) answers += " " + std::to_string(s) + "x" + std::to_string(n);
  char out[400];
  std::snprintf(out, sizeof out,
                "%.0f MB sent in %.1f s, %d of %d connections sent all 60 MB, %d answered while "
                "sending; stalled %.0f s: %d still open, answers at the end:%s",
                static_cast<double>(total) / 1e6, send_s, complete.load(), kParked, refused.load(),
                std::chrono::duration<double>(kStall).count(), open,
                answers.empty() ? " none" : answers.c_str());
  return out;
}

// 40 streams of one HTTP/2 connection each send 60 MB of a 64 MB body as
// the windows allow, then stall.
std::string ParkedH2(const AttackContext& c) {
  H2 h;
  if (!h.Open(c.target.port, c.tls, Clock::now() + 5s)) return "no HTTP/2 connection";
  const auto start = Clock::now();
  const auto cap = start + kSendCap;
  std::vector<std::uint32_t> streams;
  std::string heads;
  for (int i = 0; i < kParked; ++i) {
    streams.push_back(h.NextUpload());
    heads += HeaderFrames(streams.back(), RequestBlock(true, c.target.post_path, kAnnounced), false,
                          h.MaxFrame());
  }
  bool ended = !h.Send(heads, cap);
  std::unordered_map<std::uint32_t, std::size_t> sent;
  std::size_t total = 0;
  std::string batch;
  while (!ended && Clock::now() < cap && !c.gone) {
    batch.clear();
    for (const auto s : streams) {
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>(h.Window(s), static_cast<std::int64_t>(kParkedBytes - sent[s])));
      if (n == 0) continue;
      batch += Frame(kData, 0, s, std::string_view(kFiller).substr(0, std::min(n, kFiller.size())));
      const std::size_t used = std::min(n, kFiller.size());
      h.Spend(s, static_cast<std::int64_t>(used));
      sent[s] += used;
      total += used;
      if (batch.size() > 256 * 1024) break;
    }
    if (batch.empty()) {
      bool more = false;
      for (const auto s : streams) more = more || (!h.Closed(s) && sent[s] < kParkedBytes);
      if (!more) break;
      ended = !h.Pump(100ms);  // waiting for the windows to open
    } else {
      ended = !h.Send(batch, cap) || !h.Pump(0ms);
    }
  }
  const double send_s = Seconds(Clock::now() - start);
  int complete = 0;
  for (const auto s : streams) complete += sent[s] == kParkedBytes ? 1 : 0;
  const auto until = Clock::now() + kStall;
  while (!ended && Clock::now() < until && !c.gone) ended = !h.Pump(200ms);
  char out[400];
  std::snprintf(out, sizeof out,
                "%.0f MB sent in %.1f s, %d of %d streams sent all 60 MB; stalled %.0f s; "
                "answers %s, resets %d%s%s; server: %s",
                static_cast<double>(total) / 1e6, send_s, complete, kParked,
                std::chrono::duration<double>(kStall).count(), h.Statuses().c_str(), h.Resets(),
                h.Goaway() ? ", GOAWAY" : "", ended ? ", connection closed" : "",
                h.Settings().c_str());
  return out;
}

constexpr int kIdle = 3000;
constexpr int kOpeners = 16;

// 3,000 TCP connections that never start TLS, each opened again when the
// server drops it.
std::string IdleTcp(const AttackContext& c) {
  std::vector<std::unique_ptr<Conn>> conns;
  int failed = 0;
  for (int i = 0; i < kIdle; ++i) {
    conns.push_back(std::make_unique<Conn>());
    if (!conns.back()->Tcp(c.target.port, std::nullopt)) ++failed;
  }
  long reopened = 0;
  const auto until = Clock::now() + std::chrono::seconds(c.hold_seconds);
  std::vector<pollfd> fds(conns.size());
  while (Clock::now() < until && !c.gone) {
    for (std::size_t i = 0; i < conns.size(); ++i) fds[i] = {conns[i]->Fd(), POLLIN, 0};
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char b;
      if (::recv(fds[i].fd, &b, 1, MSG_DONTWAIT) > 0) continue;
      conns[i] = std::make_unique<Conn>();
      if (!conns[i]->Tcp(c.target.port, std::nullopt)) ++failed;
      ++reopened;
    }
  }
  char out[200];
  std::snprintf(out, sizeof out,
                "%d connections held %d s; %ld dropped by the server and opened again, %d "
                "connects failed",
                kIdle, c.hold_seconds, reopened, failed);
  return out;
}

// Opens n connections with one answered request each, holds them, and
// tells how many the server answered and how many it kept.
std::string IdleAfterRequest(const AttackContext& c, int n, bool http2) {
  const auto start = Clock::now();
  std::vector<std::unique_ptr<Conn>> h1(static_cast<std::size_t>(http2 ? 0 : n));
  std::vector<std::unique_ptr<H2>> h2(static_cast<std::size_t>(http2 ? n : 0));
  std::atomic<int> answered{0};
  Parallel(n, kOpeners, [&](int i) {
    if (c.gone) return;
    const auto deadline = Clock::now() + 3s;
    const auto at = static_cast<std::size_t>(i);
    if (http2) {
      auto h = std::make_unique<H2>();
      if (!h->Open(c.target.port, c.tls, deadline)) return;
      const auto s = h->NextStream();
      if (!h->Send(HeaderFrames(s, RequestBlock(false, c.target.probe_path), true, h->MaxFrame()),
                   deadline)) {
        return;
      }
      while (!h->Closed(s) && Clock::now() < deadline && h->Pump(100ms)) {
      }
      if (h->Answers() > 0) ++answered;
      h2[at] = std::move(h);
    } else {
      auto conn = std::make_unique<Conn>();
      if (!conn->Tls(c.target.port, c.tls, "http/1.1", deadline)) return;
      if (!conn->Send("GET " + c.target.probe_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                      deadline)) {
        return;
      }
      if (ReadH1Answer(*conn, deadline) != 0) ++answered;
      h1[at] = std::move(conn);
    }
  });
  const double open_s = Seconds(Clock::now() - start);
  // Held idle; what arrives is read (and, on HTTP/2, acknowledged).
  auto open = [&] {
    int still = 0;
    for (auto& h : h2) still += h && h->Pump(0ms) ? 1 : 0;
    std::string sink;
    for (auto& conn : h1) still += conn && conn->Recv(sink, 0ms) >= 0 ? 1 : 0;
    return still;
  };
  const auto until = Clock::now() + std::chrono::seconds(c.hold_seconds);
  while (Clock::now() < until && !c.gone) {
    (void)open();
    std::this_thread::sleep_for(1s);
  }
  char out[200];
  std::snprintf(out, sizeof out,
                "%d %s connections: %d answered their request (opening took %.1f s), %d still "
                "open after %d s",
                n, http2 ? "HTTP/2" : "TLS HTTP/1.1", answered.load(), open_s, open(),
                c.hold_seconds);
  return out;
}

std::string IdleH1(const AttackContext& c) { return IdleAfterRequest(c, kIdle, false); }
std::string IdleH2(const AttackContext& c) { return IdleAfterRequest(c, kIdle, true); }

constexpr int kFdLimitConnections = 1100;
std::string FdLimit(const AttackContext& c) {
  return IdleAfterRequest(c, kFdLimitConnections, true);
}

constexpr int kResetters = 4;
constexpr auto kResetTime = 20s;
constexpr int kResetBatch = 100;

// HEADERS then RST_STREAM, again and again, on several connections; a new
// connection when the server sends GOAWAY or closes.
std::string RapidReset(const AttackContext& c) {
  std::atomic<long> written{0}, taken{0}, connections{0}, answers{0};
  const auto until = Clock::now() + kResetTime;
  std::string cancel;
  Put32(cancel, kCancel);
  Parallel(kResetters, kResetters, [&](int) {
    while (Clock::now() < until && !c.gone) {
      H2 h;
      ++connections;
      if (!h.Open(c.target.port, c.tls, Clock::now() + 5s)) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      const std::string block = RequestBlock(false, c.target.block_path);
      long mine = 0;
      while (Clock::now() < until && !c.gone && !h.Goaway()) {
        std::string batch;
        for (int i = 0; i < kResetBatch; ++i) {
          const auto s = h.NextStream();
          batch += HeaderFrames(s, block, true, h.MaxFrame());
          batch += Frame(kRstStream, 0, s, cancel);
        }
        if (!h.Send(batch, Clock::now() + 2s)) break;
        mine += kResetBatch;
        if (!h.Pump(0ms)) break;
      }
      // Past its GOAWAY's last stream the server took none.
      (void)h.Pump(0ms);
      written += mine;
      taken += h.Goaway() ? std::min<long>(mine, (h.LastStream() + 1) / 2) : mine;
      answers += h.Answers();
    }
  });
  char out[300];
  std::snprintf(
      out, sizeof out,
      "%ld streams written (HEADERS, RST_STREAM) on %ld connections (%d at a time) in %.0f s "
      "to %s, %ld of them taken by the server before its GOAWAYs; %ld answered before "
      "their reset",
      written.load(), connections.load(), kResetters,
      std::chrono::duration<double>(kResetTime).count(), c.target.block_path.c_str(), taken.load(),
      answers.load());
  return out;
}

struct Attack {
  const char* name;
  const char* what;
  long peak_goal_mib;  // over idle; 0: none of its own
  bool unit_limit;     // run under the unit's descriptor limit
  std::string (*run)(const AttackContext&);
};

const Attack kAttacks[] = {
    {"header-bomb", "HTTP/2 header block of one HPACK entry referenced ~16,000 times, 40 blocks",
     64, false, HeaderBomb},
    {"parked-h1", "40 HTTP/1.1 connections each park 60 MB of a POST body", 320, false, ParkedH1},
    {"parked-h2", "40 streams of one HTTP/2 connection each park 60 MB of a POST body", 320, false,
     ParkedH2},
    {"idle-tcp", "3,000 TCP connections that never start TLS, opened again when dropped", 128,
     false, IdleTcp},
    {"idle-h1", "3,000 TLS HTTP/1.1 connections idle after one request", 128, false, IdleH1},
    {"idle-h2", "3,000 HTTP/2 connections idle after one request", 128, false, IdleH2},
    {"fd-limit", "1,100 idle HTTP/2 connections under the unit's descriptor limit", 0, true,
     FdLimit},
    {"rapid-reset", "HEADERS then RST_STREAM for 20 s on 4 connections", 0, false, RapidReset},
};

const char* const kServers[] = {"bench_server", "kx-adapter", "hv-bridge"};

// ---------------------------------------------------------------- one run

constexpr int kAfterProbes = 6;
constexpr long kSettleGoalMib = 32;

struct RunResult {
  std::string server;
  const Attack* attack = nullptr;
  std::string error;  // the server did not start
  std::string nofile;
  std::string note;  // what the attack did
  bool alive = false;
  bool killed = false;
  Tally during, after;
  testsupport::ProcMemory idle, settled;
  long peak_kib = 0;
  long peak_threads = 0;
  double settle_s = 0;

  [[nodiscard]] std::vector<std::string> Missed() const {
    std::vector<std::string> out;
    if (!error.empty()) return {"did not start"};
    if (!alive) out.emplace_back(killed ? "killed" : "died");
    if (during.answered * 100 < during.total * 95) out.emplace_back("during");
    if (after.answered < after.total) out.emplace_back("after");
    if (attack->peak_goal_mib > 0 &&
        Mib(peak_kib - idle.rss_kib) > static_cast<double>(attack->peak_goal_mib)) {
      out.emplace_back("peak");
    }
    if (alive && Mib(settled.rss_kib - idle.rss_kib) > kSettleGoalMib)
      out.emplace_back("rss after");
    if (alive && settled.threads > idle.threads) out.emplace_back("threads after");
    return out;
  }
};

std::string Figure(long kib, long idle_kib) {
  char buf[64];
  if (kib < 0) return "-";
  std::snprintf(buf, sizeof buf, "%.1f (%+.1f)", Mib(kib), Mib(kib - idle_kib));
  return buf;
}

RunResult RunOne(const std::string& server_name, const Attack& attack, const Args& args) {
  RunResult r;
  r.server = server_name;
  r.attack = &attack;
  std::string service = server_name == "bench_server" ? "" : server_name;
  r.nofile = attack.unit_limit ? (service.empty() ? "1024:524288" : UnitNoFile(service)) : "";
  std::printf("\n== %s against %s: %s\n", attack.name, server_name.c_str(), attack.what);
  if (!r.nofile.empty()) {
    std::printf("   descriptor limit wanted: %s (%s)\n", r.nofile.c_str(),
                service.empty() ? "no unit: systemd's default" : "its unit's LimitNOFILE=");
  }
  std::fflush(stdout);
  auto server = Server::Start(server_name, r.nofile, r.error);
  if (!server) {
    std::printf("   did not start: %s\n", r.error.c_str());
    return r;
  }
  const Target& t = server->Targeted();
  if (!r.nofile.empty()) {
    std::printf("   the server's descriptor limit: %s\n", OpenFilesLimit(server->Pid()).c_str());
  }
  // Idle: after start-up, one request of each kind and a moment without any.
  std::string why;
  (void)Probe(t, false, why);
  (void)Probe(t, true, why);
  std::this_thread::sleep_for(3s);
  r.idle = testsupport::Memory(server->Pid());

  const auto tls = ClientTls(t.client);
  Monitor monitor(*server, args.kill_mib * 1024);
  (void)monitor.TakePeak();
  std::string note;
  {
    Prober prober(t);
    note = attack.run({t, tls.get(), monitor.Gone(), args.hold});
    r.during = prober.Stop();
  }
  const auto ended = Clock::now();
  r.note = note;
  {
    // A few more on the same schedule, so that hanging ones do not stretch it.
    Prober prober(t);
    std::this_thread::sleep_for(kAfterProbes * 500ms - 250ms);
    r.after = prober.Stop();
  }
  // Quiet until the settle time has passed since the attack's end.
  const auto settle_at = ended + std::chrono::seconds(args.settle);
  while (Clock::now() < settle_at && server->Alive()) std::this_thread::sleep_for(200ms);
  r.settle_s = Seconds(Clock::now() - ended);
  r.alive = server->Alive();
  r.killed = monitor.Killed();
  if (r.alive) r.settled = testsupport::Memory(server->Pid());
  // The peak runs to here: a server may go on decoding what it received
  // after the attack's connections have closed. Its high-water mark counts
  // from its start, which is below its idle figure.
  const auto [peak_kib, peak_threads] = monitor.TakePeak();
  r.peak_kib = std::max(peak_kib, r.settled.hwm_kib);
  r.peak_threads = peak_threads;

  std::printf("   attack: %s\n", r.note.c_str());
  std::printf("   alive: %s\n",
              r.alive ? "yes" : (r.killed ? "no (killed past the memory cap)" : "no (died)"));
  if (!r.alive && !r.killed) {
    const std::string err = server->Stderr();
    if (!err.empty())
      std::printf("   its stderr ends: %s\n",
                  err.substr(err.size() > 300 ? err.size() - 300 : 0).c_str());
  }
  std::printf("   normal requests answered during: %d/%d (goal >= 95%%)%s%s\n", r.during.answered,
              r.during.total, r.during.first_failure.empty() ? "" : "; first failure: ",
              r.during.first_failure.c_str());
  std::printf(
      "   normal requests answered after: %d/%d (goal all)%s%s\n", r.after.answered, r.after.total,
      r.after.first_failure.empty() ? "" : "; first failure: ", r.after.first_failure.c_str());
  std::printf("   VmRSS MiB: idle %.1f, peak %s%s", Mib(r.idle.rss_kib),
              r.killed ? "killed at the cap" : Figure(r.peak_kib, r.idle.rss_kib).c_str(),
              attack.peak_goal_mib > 0
                  ? (" (goal +" + std::to_string(attack.peak_goal_mib) + ")").c_str()
                  : "");
  std::printf(", %.0f s after %s (goal +%ld)\n", r.settle_s,
              Figure(r.alive ? r.settled.rss_kib : -1, r.idle.rss_kib).c_str(), kSettleGoalMib);
  std::printf("   threads: idle %ld, peak %ld, %.0f s after %ld (goal: idle's)\n", r.idle.threads,
              r.peak_threads, r.settle_s, r.alive ? r.settled.threads : -1L);
  const auto missed = r.Missed();
  std::string m;
  for (const auto& s : missed) m += (m.empty() ? "" : ", ") + s;
  std::printf("   goals missed: %s\n", m.empty() ? "none" : m.c_str());
  std::fflush(stdout);
  return r;
}

void PrintSummary(const std::vector<RunResult>& results, const Args& args) {
  std::printf(
      "\nsummary (VmRSS in MiB; after = %d s after the attack's end; goals: alive, "
      ">= 95%% answered during, all after, peak over idle as listed, after within +%ld "
      "MiB and idle's threads)\n",
      args.settle, kSettleGoalMib);
  std::printf("%-12s %-12s %-5s %-9s %-5s %8s %18s %18s %-13s %s\n", "server", "attack", "alive",
              "during", "after", "idle", "peak (+over)", "after (+over)", "threads i/p/a",
              "goals missed");
  for (const auto& r : results) {
    if (!r.error.empty()) {
      std::printf("%-12s %-12s did not start\n", r.server.c_str(), r.attack->name);
      continue;
    }
    char during[16], after[16], threads[64];
    std::string peak_goal;
    std::snprintf(during, sizeof during, "%d/%d", r.during.answered, r.during.total);
    std::snprintf(after, sizeof after, "%d/%d", r.after.answered, r.after.total);
    std::snprintf(threads, sizeof threads, "%ld/%ld/%ld", r.idle.threads, r.peak_threads,
                  r.alive ? r.settled.threads : -1L);
    if (r.attack->peak_goal_mib > 0) {
      peak_goal = " <=+" + std::to_string(r.attack->peak_goal_mib);
    }
    std::string missed;
    for (const auto& s : r.Missed()) missed += (missed.empty() ? "" : ", ") + s;
    const std::string peak = r.killed ? "killed at cap" : Figure(r.peak_kib, r.idle.rss_kib);
    std::printf("%-12s %-12s %-5s %-9s %-5s %8.1f %18s %18s %-13s %s\n", r.server.c_str(),
                r.attack->name, r.alive ? "yes" : "NO", during, after, Mib(r.idle.rss_kib),
                (peak + peak_goal).c_str(),
                Figure(r.alive ? r.settled.rss_kib : -1, r.idle.rss_kib).c_str(), threads,
                missed.empty() ? "-" : missed.c_str());
  }
}

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "hostile_bench: %s\nusage: hostile_bench [--only ATTACK,...] [--servers "
               "SERVER,...] [--settle S] [--hold S] [--kill-mib MIB]\n",
               why.c_str());
  std::exit(2);
}

Args Parse(int argc, char** argv) {
  Args a;
  if (const char* s = std::getenv("HOSTILE_SETTLE")) a.settle = std::atoi(s);
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Usage("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "--only") {
      a.attacks = SplitList(value);
    } else if (flag == "--servers") {
      a.servers = SplitList(value);
    } else if (flag == "--settle") {
      a.settle = std::atoi(value.c_str());
    } else if (flag == "--hold") {
      a.hold = std::atoi(value.c_str());
    } else if (flag == "--kill-mib") {
      a.kill_mib = std::atol(value.c_str());
    } else {
      Usage("unknown flag " + flag);
    }
  }
  if (a.attacks.empty()) {
    for (const auto& at : kAttacks) a.attacks.emplace_back(at.name);
  }
  if (a.servers.empty()) a.servers.assign(std::begin(kServers), std::end(kServers));
  for (const auto& name : a.attacks) {
    if (std::none_of(std::begin(kAttacks), std::end(kAttacks),
                     [&](const Attack& at) { return name == at.name; })) {
      Usage("unknown attack " + name);
    }
  }
  for (const auto& name : a.servers) {
    if (std::find(std::begin(kServers), std::end(kServers), name) == std::end(kServers)) {
      Usage("unknown server " + name);
    }
  }
  if (a.settle < 0 || a.hold < 0 || a.kill_mib <= 0) Usage("negative settings");
  return a;
}

// Room for thousands of connections of our own.
void RaiseDescriptorLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t want = 65536;
  if (lim.rlim_max < want) lim.rlim_max = want;  // root may raise it
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  if (auto why = Road::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "hostile_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  std::printf(
      "hostile peers: each attack against a fresh server, a normal mTLS request every 0.5 s "
      "beside it; settle %d s, idle connections held %d s, servers killed past %ld MiB; "
      "descriptor limit of this process and the servers it starts: %llu\n",
      args.settle, args.hold, args.kill_mib, static_cast<unsigned long long>(lim.rlim_cur));
  std::vector<RunResult> results;
  for (const auto& attack : kAttacks) {
    if (std::find(args.attacks.begin(), args.attacks.end(), attack.name) == args.attacks.end()) {
      continue;
    }
    for (const auto& server : args.servers) results.push_back(RunOne(server, attack, args));
  }
  PrintSummary(results, args);
  return 0;
}
