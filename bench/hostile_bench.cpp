// Hostile peers against the built servers: kx-adapter, hv-bridge and
// bench_server (common/server). Each attack runs against a server started
// fresh for it, with a normal mTLS request every 0.5 s beside it (HTTP/1.1
// and HTTP/2 in turn, each on a new connection, through platform/http). Per
// attack and server it prints: alive, normal requests answered during the
// attack and just after it, resident memory (VmRSS), threads and open
// descriptors idle before, at their peak (from the attack's start to the
// settle figures) and a settle time after the attack's end, the goals of the
// attack's own that it missed, and the exit status of a graceful stop
// (SIGTERM) once the attackers have left; then a summary table with the
// goals. Every attack is bounded in time (about a minute, a few somewhat
// more).
//
//   hostile_bench [--only ATTACK,...] [--servers SERVER,...] [--settle S]
//                 [--hold S] [--kill-mib MIB]
//
//   attacks: header-bomb, parked-h1, parked-h2, idle-tcp, idle-h1, idle-h2,
//            fd-limit, rapid-reset; the connection cap's worth of HTTP/2
//            connections with 128 streams each: h2-windows (bodies filling
//            every window), h2-headers (header lists just under the bound),
//            h2-free (the first 64 KiB of each body); uploads that must all
//            be answered: uploads-chunked, uploads-announced, uploads-mixed,
//            h2-two-streams, announced-holders, uploaders-leave; busy
//            connections: trickle-h1, trickle-h2, no-read; hang (bench_server
//            only); holders while another client's 8 uploads of 1 and 4 MiB
//            must each be answered in time: h2-holder-trickle,
//            h2-holder-silent, h1-trickle-holders, h2-silent-streams,
//            h1-first-part-holders; slow-heads (heads of about 1 MB never
//            ended); h2-no-read-cap (bench_server only, with a cap of 2
//            connections) (default: all, in this order)
//   servers: bench_server, kx-adapter, hv-bridge (default: all)
//   --settle: seconds from the attack's end to the "after" figures (60; or
//             HOSTILE_SETTLE); --hold: seconds idle connections and the
//             h2-* floods are held (15);
//   --kill-mib: a server past this resident memory is killed and reported so
//               (4096), so that a bad build does not take the machine down.
//
// A full run takes about three hours; a quick one, for instance:
//   hostile_bench --settle 5 --servers bench_server --only header-bomb,rapid-reset
//
// Needs root, as the other service benchmarks: the services run on hosts of
// their own in private mount namespaces (testsupport::Road, one service at a
// time), and every attack presents the certificate of the host's CA that both
// accept. Servers run with this process's descriptor limit (raised), except
// under fd-limit, which gives them the LimitNOFILE= of their unit file
// (systemd's default of 1024 when it sets none). Uploads go to bench_server's
// POST /upload, which answers with the byte count it received, and to the
// services' routes that take events and results (any answer counts there,
// except where the goal says that a 503 or a refused stream does not). A
// benchmark: it prints figures against goals and asserts nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include <utility>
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

// After an attack: VmRSS within this of idle's, descriptors within this
// of idle's (a normal request's connection may be open).
constexpr long kSettleGoalMib = 32;
constexpr long kFdSlack = 2;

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
  std::string upload_path;           // where uploads go
  bool counts_upload = false;        // its answer is the body's byte count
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
  // flags: added to bench_server's command line.
  static std::unique_ptr<Server> Start(const std::string& name, const std::string& nofile,
                                       const std::vector<std::string>& flags, std::string& why) {
    auto s = std::unique_ptr<Server>(new Server());
    s->target_.name = name;
    try {
      why = name == "bench_server" ? s->StartBenchServer(nofile, flags)
                                   : s->StartService(name, nofile);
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
  // A graceful stop: SIGTERM, then the wait for the exit; nullopt when it
  // still runs after timeout (the destructor then ends it).
  std::optional<testsupport::ProcessResult> Stop(std::chrono::milliseconds timeout) {
    if (road_) return road_->Stop(service_, timeout);
    process_->Signal(SIGTERM);
    return process_->WaitFor(timeout);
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

  std::string StartBenchServer(const std::string& nofile, const std::vector<std::string>& flags) {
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
    o.argv.insert(o.argv.end(), flags.begin(), flags.end());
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
    target_.upload_path = "/upload";
    target_.counts_upload = true;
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
    target_.upload_path = target_.post_path;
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

// The process's open descriptors; -1 when they cannot be read.
long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// The peak figures since the last look.
struct Peak {
  long kib = 0;
  long threads = 0;
  long fds = 0;
};

// Samples the server's memory, threads and descriptors; kills it past the cap.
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
  Peak TakePeak() {
    std::lock_guard lock(mu_);
    return std::exchange(peak_, Peak{});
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
      const long fds = OpenDescriptors(server_.Pid());
      if (rss > kill_kib_ && !killed_) {
        server_.Kill();
        killed_ = true;
      }
      if (rss < 0 || killed_) gone_ = true;
      lock.lock();
      peak_.kib = std::max(peak_.kib, rss);
      peak_.threads = std::max(peak_.threads, threads);
      peak_.fds = std::max(peak_.fds, fds);
      cv_.wait_for(lock, 50ms, [this] { return stop_; });
    }
  }

  const Server& server_;
  const long kill_kib_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  Peak peak_;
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
std::optional<H1Answer> ParseH1(const std::string& in) {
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
int ReadH1Answer(Conn& c, Clock::time_point deadline) {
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

// The request's pseudo-headers (and length, when one is given); nothing
// enters the dynamic table.
std::string RequestBlock(bool post, std::string_view path,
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

// ---------------------------------------------------------------- the attacks

struct AttackContext {
  const Target& target;
  SSL_CTX* tls;
  const std::atomic<bool>& gone;  // the server has died or was killed
  int hold_seconds;
  pid_t pid;                         // the server's
  testsupport::ProcMemory idle;      // its figures before the attack
  long idle_fds;                     // its open descriptors then
  std::vector<std::string>* missed;  // the goals of the attack's own it missed

  void Miss(std::string what) const { missed->push_back(std::move(what)); }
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

// ---------------------------------------------------------------- uploads

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kPiece = 256 * 1024;  // what an upload writes in its turn
constexpr auto kConnectTime = 10s;
constexpr auto kUploadTime = 60s;  // every upload answered by then
const std::string kBody(kPiece, 'u');

// "40 MiB", "60 MB", "61440 bytes".
std::string SizeText(std::size_t bytes) {
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % 1'000'000 == 0) return std::to_string(bytes / 1'000'000) + " MB";
  return std::to_string(bytes) + " bytes";
}

// One request body, and what came of it.
struct Upload {
  std::string label;
  std::size_t size = 0;
  bool chunked = false;     // no length announced (chunked on HTTP/1.1)
  std::size_t stop_at = 0;  // the client stops after this many body bytes; 0: sends all
  // What came of it; times since the start of its run.
  bool connected = false;
  std::size_t sent = 0;
  int status = 0;  // of the answer; 0 while none came
  std::string answer;
  bool closed = false;          // the connection ended (or the stream was reset) without an answer
  bool refused_stream = false;  // reset with REFUSED_STREAM
  bool early = false;           // answered or closed before the body was sent
  double sent_s = -1;
  double ended_s = -1;  // answered or closed

  [[nodiscard]] std::size_t Limit() const { return stop_at > 0 ? std::min(stop_at, size) : size; }
};

Upload NewUpload(bool http2, bool chunked, std::size_t size, std::size_t stop_at = 0) {
  Upload u;
  u.label = std::string(http2 ? "HTTP/2 " : "HTTP/1.1 ") +
            (chunked ? (http2 ? "unannounced " : "chunked ") : "announced ") + SizeText(size);
  u.size = size;
  u.chunked = chunked;
  u.stop_at = stop_at;
  return u;
}

// Answered as the goal counts it: an answer once the whole body was sent,
// which on bench_server is 200 with the byte count.
bool Answered(const Upload& u, const Target& t) {
  if (u.early || u.status == 0 || u.sent < u.size) return false;
  return !t.counts_upload || (u.status == 200 && u.answer == std::to_string(u.size) + "\n");
}

// Turned away rather than served: 503, or the stream refused.
bool Refused(const Upload& u) { return u.status == 503 || u.refused_stream; }

std::string Describe(const Upload& u) {
  std::string answer = u.answer.substr(0, 40);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  char status[100];
  std::snprintf(status, sizeof status, "answered %d \"%s\"", u.status, answer.c_str());
  const std::string ending = u.status != 0      ? status
                             : u.refused_stream ? "refused (REFUSED_STREAM)"
                                                : "closed without an answer";
  const double mib = static_cast<double>(u.sent) / static_cast<double>(kMiB);
  char out[300];
  if (!u.connected) {
    std::snprintf(out, sizeof out, "%s: no connection", u.label.c_str());
  } else if (u.early) {
    std::snprintf(out, sizeof out, "%s: ended early, %s at %.1f s after %.1f MiB sent",
                  u.label.c_str(), ending.c_str(), u.ended_s, mib);
  } else if (u.ended_s >= 0) {
    std::snprintf(out, sizeof out, "%s: sent in %.1f s, %s at %.1f s", u.label.c_str(), u.sent_s,
                  ending.c_str(), u.ended_s);
  } else if (u.sent_s >= 0) {
    std::snprintf(out, sizeof out, "%s: %.1f MiB sent in %.1f s, no answer", u.label.c_str(), mib,
                  u.sent_s);
  } else {
    std::snprintf(out, sizeof out, "%s: stuck, %.1f of %.1f MiB sent, no answer", u.label.c_str(),
                  mib, static_cast<double>(u.Limit()) / static_cast<double>(kMiB));
  }
  return out;
}

// One line per upload, and the goal: every one answered, none ended early.
// Within a time limit: also none refused, and a miss of its own for each
// one that is not answered in time or is refused.
std::string UploadGoal(const AttackContext& c, const std::vector<Upload>& uploads,
                       std::optional<Clock::duration> within = std::nullopt) {
  const std::string limit =
      within ? " within " + std::to_string(std::lround(Seconds(*within))) + " s" : "";
  int answered = 0;
  std::string lines;
  for (const auto& u : uploads) {
    const bool ok =
        Answered(u, c.target) && (!within || (!Refused(u) && u.ended_s <= Seconds(*within)));
    answered += ok ? 1 : 0;
    lines += "\n     " + Describe(u);
    if (within && !ok) c.Miss(u.label + (Refused(u) ? " refused" : " not answered" + limit));
  }
  const std::string count =
      std::to_string(answered) + "/" + std::to_string(uploads.size()) + " uploads answered" + limit;
  if (!within && answered < static_cast<int>(uploads.size())) c.Miss(count);
  return count + (c.target.counts_upload ? " with their byte count" : "") + lines;
}

// The head of an HTTP/1.1 POST to the upload route; chunked without a length.
std::string UploadHead(const Target& t, std::optional<std::size_t> length) {
  return "POST " + t.upload_path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         (length ? "Content-Length: " + std::to_string(*length) : "Transfer-Encoding: chunked") +
         "\r\n\r\n";
}

// HTTP/1.1 uploads driven from one thread: each writes at most a piece in
// its turn and none waits on another, so that they go at one pace as far
// as the server takes them.
class H1Uploads {
 public:
  // interval: the least time between two pieces of one upload.
  H1Uploads(const AttackContext& c, std::vector<Upload> uploads, std::size_t piece = kPiece,
            Clock::duration interval = Clock::duration::zero())
      : c_(c),
        uploads_(std::move(uploads)),
        slots_(uploads_.size()),
        piece_(std::min(piece, kPiece)),
        interval_(interval) {}

  // Connects them all, then drives them until each is answered, ended or
  // at its stop, or until the deadline, or once no byte has moved for stall.
  void Run(Clock::time_point deadline, Clock::duration stall = Clock::duration::max()) {
    start_ = Clock::now();
    const auto connect_by = std::min(deadline, start_ + kConnectTime);
    const int n = static_cast<int>(slots_.size());
    Parallel(n, n, [&](int i) {
      const auto at = static_cast<std::size_t>(i);
      uploads_[at].connected = slots_[at].conn.Tls(c_.target.port, c_.tls, "http/1.1", connect_by);
      slots_[at].done = !uploads_[at].connected;
    });
    auto moved_at = Clock::now();
    while (Clock::now() < deadline && !c_.gone) {
      bool moved = false, finished = true;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        moved = Turn(i) || moved;
        const Upload& u = uploads_[i];
        finished = finished && (slots_[i].done || (u.Limit() < u.size && u.sent == u.Limit()));
      }
      if (finished) break;
      if (moved) {
        moved_at = Clock::now();
      } else if (Clock::now() - moved_at > stall) {
        break;
      } else {
        Poll(20ms);
      }
    }
  }

  // Leaves at once: every connection reset.
  void Close() {
    for (auto& s : slots_) s.conn.Close();
  }

  [[nodiscard]] const std::vector<Upload>& Results() const { return uploads_; }

 private:
  struct Slot {
    Conn conn;
    std::string wire;  // the piece being written
    std::size_t at = 0;
    std::size_t body = 0;  // body bytes in the piece
    Clock::time_point next{};
    std::string in;
    bool done = false;
  };

  [[nodiscard]] double Since() const { return Seconds(Clock::now() - start_); }

  // One turn: the answer or the end when either has come, else the next
  // bytes of the body; true when bytes moved.
  bool Turn(std::size_t i) {
    Slot& s = slots_[i];
    Upload& u = uploads_[i];
    if (s.done) return false;
    const int got = s.conn.Recv(s.in, 0ms);
    if (got != 0) return End(s, u, got < 0);
    if (s.at == s.wire.size()) {
      if (u.sent == u.Limit() || Clock::now() < s.next) return false;
      NextPiece(s, u);
    }
    const long n = s.conn.SendSome(std::string_view(s.wire).substr(s.at), 0ms);
    if (n < 0) {
      (void)s.conn.Recv(s.in, 100ms);  // an answer may explain it
      return End(s, u, true);
    }
    s.at += static_cast<std::size_t>(n);
    if (s.at == s.wire.size()) {
      u.sent += s.body;
      if (u.sent == u.Limit()) u.sent_s = Since();
    }
    return n > 0;
  }

  // Something came (or the connection ended): done once the answer is whole
  // or nothing more can come.
  bool End(Slot& s, Upload& u, bool ended) {
    const auto answer = ParseH1(s.in);
    if (!answer && !ended) return true;
    if (answer) {
      u.status = answer->status;
      u.answer = answer->body;
    } else {
      u.closed = true;
    }
    u.early = u.sent < u.size;
    u.ended_s = Since();
    s.done = true;
    return true;
  }

  void NextPiece(Slot& s, const Upload& u) {
    const std::size_t n = std::min(piece_, u.Limit() - u.sent);
    s.wire.clear();
    if (u.sent == 0)
      s.wire = UploadHead(c_.target, u.chunked ? std::nullopt : std::optional(u.size));
    if (u.chunked) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      s.wire += size;
    }
    s.wire.append(kBody, 0, n);
    if (u.chunked) s.wire += u.sent + n == u.size ? "\r\n0\r\n\r\n" : "\r\n";
    s.at = 0;
    s.body = n;
    s.next = Clock::now() + interval_;
  }

  // Waits a little for any connection to take bytes or bring some.
  void Poll(std::chrono::milliseconds wait) {
    std::vector<pollfd> fds;
    for (const auto& s : slots_) {
      if (s.done) continue;
      const short out = s.at < s.wire.size() ? POLLOUT : 0;
      fds.push_back({s.conn.Fd(), static_cast<short>(POLLIN | out), 0});
    }
    if (fds.empty()) {
      std::this_thread::sleep_for(wait);
    } else {
      (void)::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    }
  }

  const AttackContext& c_;
  std::vector<Upload> uploads_;
  std::vector<Slot> slots_;
  const std::size_t piece_;
  const Clock::duration interval_;
  Clock::time_point start_{};
};

// Bodies on one HTTP/2 connection, a frame of each in turn as the windows
// allow, until each is answered or ended, or the deadline.
void H2Uploads(const AttackContext& c, std::vector<Upload>& uploads, Clock::time_point deadline) {
  const auto start = Clock::now();
  const auto since = [start] { return Seconds(Clock::now() - start); };
  H2 h;
  if (!h.Open(c.target.port, c.tls, std::min(deadline, start + kConnectTime))) return;
  std::vector<std::uint32_t> ids;
  std::string heads;
  for (auto& u : uploads) {
    u.connected = true;
    ids.push_back(h.NextUpload());
    heads += HeaderFrames(
        ids.back(),
        RequestBlock(true, c.target.upload_path, u.chunked ? std::nullopt : std::optional(u.size)),
        false, h.MaxFrame());
  }
  bool open = h.Send(heads, deadline);
  std::size_t next = 0;
  while (open && Clock::now() < deadline && !c.gone) {
    std::string batch;
    for (std::size_t idle = 0; idle < ids.size() && batch.size() < kPiece;
         next = (next + 1) % ids.size()) {
      Upload& u = uploads[next];
      const std::int64_t window = h.Window(ids[next]);
      if (u.sent == u.size || window <= 0) {
        ++idle;
        continue;
      }
      idle = 0;
      const std::size_t n =
          std::min({static_cast<std::size_t>(window), u.size - u.sent, kBody.size()});
      u.sent += n;
      batch += Frame(kData, u.sent == u.size ? kEndStream : 0, ids[next],
                     std::string_view(kBody).substr(0, n));
      h.Spend(ids[next], static_cast<std::int64_t>(n));
      if (u.sent == u.size) u.sent_s = since();
    }
    open = (batch.empty() || h.Send(batch, deadline)) && h.Pump(batch.empty() ? 50ms : 0ms);
    bool all = true;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      Upload& u = uploads[i];
      if (h.Closed(ids[i]) && u.ended_s < 0) {
        u.status = h.StatusOf(ids[i]);
        u.answer = h.BodyOf(ids[i]);
        u.closed = u.status == 0;
        u.refused_stream = h.Refused(ids[i]);
        u.early = u.sent < u.size;
        u.ended_s = since();
      }
      all = all && u.ended_s >= 0;
    }
    if (all) return;
  }
  if (open) return;
  for (auto& u : uploads) {
    if (u.ended_s >= 0) continue;
    u.closed = true;
    u.early = u.sent < u.size;
    u.ended_s = since();
  }
}

constexpr int kUploaders = 8;
constexpr std::size_t kChunkedSize = 40 * kMiB;
constexpr std::size_t kAnnouncedSize = 60'000'000;

// Eight chunked uploads of 40 MiB, 256 KiB of each in turn.
std::string UploadsChunked(const AttackContext& c) {
  H1Uploads up(c, std::vector<Upload>(kUploaders, NewUpload(false, true, kChunkedSize)));
  up.Run(Clock::now() + kUploadTime);
  return UploadGoal(c, up.Results());
}

// Eight uploads that announce 60 MB each, at once.
std::string UploadsAnnounced(const AttackContext& c) {
  H1Uploads up(c, std::vector<Upload>(kUploaders, NewUpload(false, false, kAnnouncedSize)));
  up.Run(Clock::now() + kUploadTime);
  return UploadGoal(c, up.Results());
}

// HTTP/1.1 uploads (each on a connection of its own) and HTTP/2 ones (each
// group on a connection of its own) at once, until the deadline.
std::vector<Upload> RunUploads(const AttackContext& c, std::vector<Upload> h1_uploads,
                               std::vector<std::vector<Upload>> h2, Clock::time_point deadline) {
  H1Uploads h1(c, std::move(h1_uploads));
  std::vector<std::thread> connections;
  for (auto& uploads : h2) {
    connections.emplace_back([&c, &uploads, deadline] { H2Uploads(c, uploads, deadline); });
  }
  h1.Run(deadline);
  for (auto& t : connections) t.join();
  std::vector<Upload> all = h1.Results();
  for (const auto& uploads : h2) all.insert(all.end(), uploads.begin(), uploads.end());
  return all;
}

// Four unannounced 40 MiB and four announced 60 MB uploads, half of each on
// HTTP/1.1 and half on HTTP/2: the two unannounced HTTP/2 ones share a
// connection, the announced ones have one each.
std::string UploadsMixed(const AttackContext& c) {
  return UploadGoal(
      c,
      RunUploads(c,
                 {NewUpload(false, true, kChunkedSize), NewUpload(false, true, kChunkedSize),
                  NewUpload(false, false, kAnnouncedSize), NewUpload(false, false, kAnnouncedSize)},
                 {{NewUpload(true, true, kChunkedSize), NewUpload(true, true, kChunkedSize)},
                  {NewUpload(true, false, kAnnouncedSize)},
                  {NewUpload(true, false, kAnnouncedSize)}},
                 Clock::now() + kUploadTime));
}

// Two unannounced 40 MiB bodies on one HTTP/2 connection at once.
std::string H2TwoStreams(const AttackContext& c) {
  std::vector<Upload> uploads(2, NewUpload(true, true, kChunkedSize));
  H2Uploads(c, uploads, Clock::now() + kUploadTime);
  return UploadGoal(c, uploads);
}

constexpr int kHolders = 4;
constexpr std::size_t kHeld = 64 * kMiB;  // the default largest body
constexpr auto kHolding = 50s;
constexpr auto kHonestTime = 45s;

// An upload of one body on its own connection; true when answered as the
// goal counts it.
bool HonestUpload(const AttackContext& c, std::size_t size, Upload& out) {
  H1Uploads up(c, {NewUpload(false, false, size)});
  up.Run(Clock::now() + kHonestTime);
  out = up.Results().front();
  return Answered(out, c.target);
}

// Four connections announce the largest body and send one byte of it; an
// honest client uploads 1 MiB, then 60 MB, while they hold.
std::string AnnouncedHolders(const AttackContext& c) {
  const auto start = Clock::now();
  std::vector<std::unique_ptr<Conn>> holders;
  for (int i = 0; i < kHolders; ++i) holders.push_back(std::make_unique<Conn>());
  std::atomic<int> holding{0};
  Parallel(kHolders, kHolders, [&](int i) {
    Conn& h = *holders[static_cast<std::size_t>(i)];
    const auto deadline = Clock::now() + kConnectTime;
    if (h.Tls(c.target.port, c.tls, "http/1.1", deadline) &&
        h.Send(UploadHead(c.target, kHeld) + "u", deadline)) {
      ++holding;
    }
  });
  Upload small, large;
  if (!HonestUpload(c, kMiB, small)) c.Miss("1 MiB upload not answered within 45 s");
  if (!HonestUpload(c, kAnnouncedSize, large)) c.Miss("60 MB upload not answered within 45 s");
  // The holders stay at least as long as the honest client.
  Hold(c, start + kHolding - Clock::now());
  int open = 0;
  std::map<int, int> answers;
  for (auto& h : holders) {
    std::string in;
    const int got = h->Recv(in, 0ms);
    open += got >= 0 && !h->PeerClosed() ? 1 : 0;
    if (!in.empty()) ++answers[in.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(in.c_str() + 9) : 0];
  }
  std::string statuses;
  for (const auto& [s, n] : answers) {
    statuses += " " + std::to_string(s) + "x" + std::to_string(n);
  }
  char out[300];
  std::snprintf(out, sizeof out,
                "%d holders announced 64 MiB and sent 1 byte (%d connected); after %.0f s %d "
                "still open, their answers:%s",
                kHolders, holding.load(), Seconds(Clock::now() - start), open,
                statuses.empty() ? " none" : statuses.c_str());
  return out + ("\n     " + Describe(small)) + ("\n     " + Describe(large));
}

constexpr std::size_t kLeaveAt = 30 * kMiB;
constexpr auto kLeaveStall = 3s;  // the server has stopped reading them
constexpr auto kLeaveSend = 30s;
constexpr auto kGiveBack = 45s;

// Eight chunked uploaders send up to 30 MiB of their 40 as far as the
// server reads, then close; the server must give back what they held and
// then take a 60 MB upload.
std::string UploadersLeave(const AttackContext& c) {
  H1Uploads up(c, std::vector<Upload>(kUploaders, NewUpload(false, true, kChunkedSize, kLeaveAt)));
  const auto start = Clock::now();
  up.Run(start + kLeaveSend, kLeaveStall);
  const double send_s = Seconds(Clock::now() - start);
  std::size_t total = 0, least = kChunkedSize, most = 0;
  for (const auto& u : up.Results()) {
    total += u.sent;
    least = std::min(least, u.sent);
    most = std::max(most, u.sent);
  }
  const long fds_held = OpenDescriptors(c.pid);
  const long rss_held = testsupport::StatusField(c.pid, "VmRSS");
  up.Close();
  const auto closed = Clock::now();
  double fds_back = -1, rss_back = -1;
  long fds = -1, rss = -1;
  while (Clock::now() - closed < kGiveBack && !c.gone && (fds_back < 0 || rss_back < 0)) {
    fds = OpenDescriptors(c.pid);
    rss = testsupport::StatusField(c.pid, "VmRSS");
    if (fds_back < 0 && fds >= 0 && fds <= c.idle_fds + kFdSlack) {
      fds_back = Seconds(Clock::now() - closed);
    }
    if (rss_back < 0 && rss >= 0 && Mib(rss - c.idle.rss_kib) <= kSettleGoalMib) {
      rss_back = Seconds(Clock::now() - closed);
    }
    std::this_thread::sleep_for(100ms);
  }
  if (fds_back < 0) c.Miss("descriptors not back within 45 s of the close");
  if (rss_back < 0) c.Miss("VmRSS not back within 45 s of the close");
  Upload after;
  if (!HonestUpload(c, kAnnouncedSize, after)) c.Miss("60 MB upload after the close");
  const auto back = [](double s, long figure, const char* unit) {
    char b[80];
    if (s >= 0) {
      std::snprintf(b, sizeof b, "back in %.1f s", s);
    } else {
      std::snprintf(b, sizeof b, "still %ld%s after 45 s", figure, unit);
    }
    return std::string(b);
  };
  const double mib = static_cast<double>(kMiB);
  char out[500];
  std::snprintf(
      out, sizeof out,
      "%d chunked uploaders sent %.1f MiB in %.1f s (each %.1f to %.1f MiB of %.0f), then "
      "closed; descriptors %ld at the close (idle %ld), %s; VmRSS %+.1f MiB over idle at the "
      "close, %s",
      kUploaders, static_cast<double>(total) / mib, send_s, static_cast<double>(least) / mib,
      static_cast<double>(most) / mib, static_cast<double>(kLeaveAt) / mib, fds_held, c.idle_fds,
      back(fds_back, fds, "").c_str(), Mib(rss_held - c.idle.rss_kib),
      back(rss_back, rss < 0 ? -1 : static_cast<long>(Mib(rss - c.idle.rss_kib)), " MiB over")
          .c_str());
  return out + ("\n     then " + Describe(after));
}

// ---------------------------------------------------------------- the cap's worth of HTTP/2
// streams

constexpr int kCap = 512;                     // the servers' connection cap
constexpr int kCapStreams = 128;              // the streams a connection may have open
constexpr std::size_t kFreeBody = 64 * 1024;  // what every body may send before budgets count
constexpr std::size_t kFreeAnnounced = 1'000'000;
constexpr std::size_t kHeaderListBound = 64 * 1024;

enum class FloodBody { kNone, kFree, kWindows };

// What the connections of a flood saw, added up.
struct FloodTally {
  std::atomic<int> opened{0}, ended{0}, goaways{0};
  std::atomic<long> streams{0}, resets{0};
  std::atomic<std::size_t> bytes{0};
  std::mutex mu;
  std::map<int, int> statuses;  // of the streams that ended; 0: reset without an answer
};

// Among statuses: a stream the server refused (RST_STREAM REFUSED_STREAM).
constexpr int kRefusedEnding = -1;

// "200x3 413x2 refused x4 no answer x1", or "none".
std::string Counts(const std::map<int, int>& statuses) {
  std::string out;
  for (const auto& [status, n] : statuses) {
    out += (out.empty() ? "" : " ") +
           (status == 0                ? std::string("no answer ")
            : status == kRefusedEnding ? std::string("refused ")
                                       : std::to_string(status)) +
           "x" + std::to_string(n);
  }
  return out.empty() ? "none" : out;
}

// One connection of a flood: all its streams opened with block, bodies
// sent as body says, held for the hold time from its opening.
void FloodConnection(const AttackContext& c, const std::string& block, FloodBody body,
                     FloodTally& tally) {
  H2 h;
  if (!h.Open(c.target.port, c.tls, Clock::now() + kConnectTime)) return;
  ++tally.opened;
  const auto until = Clock::now() + std::chrono::seconds(c.hold_seconds);
  std::vector<std::uint32_t> streams;
  std::string heads;
  bool open = true;
  // In pieces: the large header lists of every connection at once would
  // take gigabytes here.
  for (int i = 0; i < kCapStreams && open; ++i) {
    streams.push_back(body == FloodBody::kNone ? h.NextStream() : h.NextUpload());
    heads += HeaderFrames(streams.back(), block, false, h.MaxFrame());
    if (heads.size() >= kPiece || i + 1 == kCapStreams) {
      open = h.Send(heads, until);
      heads.clear();
    }
  }
  if (open) tally.streams += kCapStreams;
  const std::size_t limit = body == FloodBody::kFree      ? kFreeBody
                            : body == FloodBody::kWindows ? SIZE_MAX
                                                          : 0;
  std::vector<std::size_t> sent(streams.size(), 0);
  std::size_t next = 0, total = 0;
  while (open && Clock::now() < until && !c.gone) {
    // Every window filled in turn, a frame a stream.
    std::string batch;
    for (std::size_t idle = 0; idle < streams.size() && batch.size() < kPiece;
         next = (next + 1) % streams.size()) {
      const std::int64_t window = h.Window(streams[next]);
      const std::size_t n =
          window <= 0
              ? 0
              : std::min({static_cast<std::size_t>(window), limit - sent[next], kBody.size()});
      if (n == 0) {
        ++idle;
        continue;
      }
      idle = 0;
      batch += Frame(kData, 0, streams[next], std::string_view(kBody).substr(0, n));
      h.Spend(streams[next], static_cast<std::int64_t>(n));
      sent[next] += n;
      total += n;
    }
    open = (batch.empty() || h.Send(batch, until)) && h.Pump(batch.empty() ? 100ms : 0ms);
  }
  tally.bytes += total;
  tally.resets += h.Resets();
  if (h.Goaway()) ++tally.goaways;
  if (!open && Clock::now() < until && !c.gone) ++tally.ended;
  std::lock_guard lock(tally.mu);
  for (const auto s : streams) {
    if (h.Closed(s)) ++tally.statuses[h.StatusOf(s)];
  }
}

// The cap's worth of connections, each with every stream it may open.
std::string H2Flood(const AttackContext& c, const std::string& block, FloodBody body) {
  FloodTally tally;
  const auto start = Clock::now();
  Parallel(kCap, kCap, [&](int) { FloodConnection(c, block, body, tally); });
  char out[400];
  std::snprintf(
      out, sizeof out,
      "%d of %d connections opened, %ld streams; %.1f MiB of bodies sent; each held up to %d s "
      "(%.0f s in all): %d connections ended by the server, %d GOAWAYs, %ld resets; "
      "streams ended: %s",
      tally.opened.load(), kCap, tally.streams.load(),
      static_cast<double>(tally.bytes.load()) / static_cast<double>(kMiB), c.hold_seconds,
      Seconds(Clock::now() - start), tally.ended.load(), tally.goaways.load(), tally.resets.load(),
      Counts(tally.statuses).c_str());
  return out;
}

// POST streams without a length, sending DATA as every window opens.
std::string H2Windows(const AttackContext& c) {
  return H2Flood(c, RequestBlock(true, c.target.upload_path), FloodBody::kWindows);
}

// A POST whose header list comes just under the servers' bound as HPACK
// counts it (name, value and 32 per field), in literal fields that stay out
// of the dynamic table; counted: that size.
std::string LargeHeaderBlock(const Target& t, std::size_t& counted) {
  std::string block = RequestBlock(true, t.upload_path);
  counted = (7 + 4 + 32) + (7 + 5 + 32) + (5 + t.upload_path.size() + 32) + (10 + 9 + 32);
  constexpr int kFields = 8;
  const std::size_t each = (kHeaderListBound - 256 - counted) / kFields;
  for (int i = 0; i < kFields; ++i) {
    const std::string name = "x-fill-" + std::to_string(i);
    block += '\0';  // literal without indexing, new name
    HpackString(block, name);
    HpackString(block, std::string(each - name.size() - 32, 'h'));
    counted += each;
  }
  return block;
}

// Header lists just under the bound on every stream, their bodies never sent.
std::string H2Headers(const AttackContext& c) {
  std::size_t counted = 0;
  const std::string block = LargeHeaderBlock(c.target, counted);
  return "header lists of " + std::to_string(counted) + " bytes (" + std::to_string(block.size()) +
         " on the wire); " + H2Flood(c, block, FloodBody::kNone);
}

// The first 64 KiB of an announced 1 MB body on every stream.
std::string H2Free(const AttackContext& c) {
  return H2Flood(c, RequestBlock(true, c.target.upload_path, kFreeAnnounced), FloodBody::kFree);
}

// ---------------------------------------------------------------- busy connections

constexpr int kBusyThreads = 32;
constexpr auto kBusyRound = 200ms;
constexpr auto kBusyOpenTime = 2s;
constexpr auto kBusyReadyTime = 30s;  // the most that the first opening may take
constexpr auto kTrickleEvery = 5s;
constexpr auto kTrickleTime = 70s;
constexpr std::size_t kTrickleAnnounced = 1'000'000;
constexpr std::size_t kPacedSize = 60 * 1024;  // 1 KiB a second for 60 s
constexpr auto kPacedTime = 60s;
constexpr auto kNoReadTime = 60s;
constexpr int kStalledRequests = 4;

// A connection an attack keeps busy; opened again once the server ends it.
class Busy {
 public:
  virtual ~Busy() = default;
  virtual bool Open(const AttackContext& c, Clock::time_point deadline) = 0;
  // One round; tick once its period has come. False once the server has
  // ended the connection.
  virtual bool Step(bool tick) = 0;
  // The statuses of the requests the server ended since the last call (0:
  // reset or closed without an answer).
  std::vector<int> TakeEndings() { return std::exchange(endings_, {}); }

 protected:
  std::vector<int> endings_;
};

struct BusyTally {
  std::atomic<int> opened{0}, failed{0}, ended{0}, open{0};
  std::atomic<int> ready{0};  // threads that have tried each of their connections once
  std::mutex mu;
  std::map<int, int> endings;
};

// The threads that keep n connections busy.
int BusyThreads(int n) { return std::min(n, kBusyThreads); }

// n connections of make's kind, shared out to threads that step each one a
// round and tick it every period, opening again those the server ended,
// until stop. A thread tries at most one failing open a round, so that a
// server that stops accepting does not stall its other connections.
void KeepBusy(const AttackContext& c, int n, const std::function<std::unique_ptr<Busy>()>& make,
              Clock::duration period, const std::atomic<bool>& stop, BusyTally& tally) {
  const int threads = BusyThreads(n);
  Parallel(threads, threads, [&](int thread) {
    std::vector<std::unique_ptr<Busy>> mine;
    std::vector<Clock::time_point> next;
    for (int i = thread; i < n; i += threads) {
      mine.emplace_back();
      next.push_back(Clock::now());
    }
    for (bool first = true; !stop && !c.gone; first = false) {
      bool failed = false;
      for (std::size_t i = 0; i < mine.size() && !stop; ++i) {
        auto& busy = mine[i];
        const auto now = Clock::now();
        if (!busy) {
          if (failed) continue;
          auto fresh = make();
          if (fresh->Open(c, now + kBusyOpenTime)) {
            busy = std::move(fresh);
            next[i] = Clock::now() + period;
            ++tally.opened;
          } else {
            failed = true;
            ++tally.failed;
          }
          continue;
        }
        const bool tick = now >= next[i];
        if (tick) next[i] = now + period;
        const bool going = busy->Step(tick);
        const auto endings = busy->TakeEndings();
        if (!endings.empty()) {
          std::lock_guard lock(tally.mu);
          for (const int e : endings) ++tally.endings[e];
        }
        if (!going) {
          ++tally.ended;
          busy.reset();
        }
      }
      if (first) ++tally.ready;
      std::this_thread::sleep_for(kBusyRound);
    }
    for (const auto& busy : mine) tally.open += busy ? 1 : 0;
  });
}

// A request body that a busy connection holds: the length it announces,
// the bytes it sends at once (as far as the windows allow), and whether it
// then sends a byte a tick.
struct HeldBody {
  std::size_t announced;
  std::size_t first;
  bool trickle;
};

// An HTTP/1.1 POST that holds its body.
class H1Holder : public Busy {
 public:
  explicit H1Holder(HeldBody body) : body_(body) {}
  bool Open(const AttackContext& c, Clock::time_point deadline) override {
    return conn_.Tls(c.target.port, c.tls, "http/1.1", deadline) &&
           conn_.Send(UploadHead(c.target, body_.announced).append(kBody, 0, body_.first),
                      deadline);
  }
  bool Step(bool tick) override {
    const int got = conn_.Recv(in_, 0ms);
    if (got != 0) {
      // Answered or closed: the request is over; a new connection takes its place.
      const auto answer = ParseH1(in_);
      endings_.push_back(answer ? answer->status : 0);
      return false;
    }
    return !tick || !body_.trickle || conn_.Send("u", Clock::now() + 1s);
  }

 private:
  const HeldBody body_;
  Conn conn_;
  std::string in_;
};

// HTTP/2 POST streams on one connection that hold their bodies; a stream
// the server ends is opened again at once.
class H2Holder : public Busy {
 public:
  explicit H2Holder(std::vector<HeldBody> bodies) : bodies_(std::move(bodies)) {}
  bool Open(const AttackContext& c, Clock::time_point deadline) override {
    path_ = c.target.upload_path;
    if (!h_.Open(c.target.port, c.tls, deadline)) return false;
    std::string out;
    for (std::size_t i = 0; i < bodies_.size(); ++i) streams_.push_back(Begin(i, out));
    return h_.Send(out, deadline);
  }
  bool Step(bool tick) override {
    if (!h_.Pump(0ms) || h_.Goaway()) return false;
    std::string out;
    for (auto& s : streams_) {
      if (h_.Closed(s.id)) {
        endings_.push_back(h_.Refused(s.id) ? kRefusedEnding : h_.StatusOf(s.id));
        s = Begin(s.body, out);
      } else {
        More(s, tick, out);
      }
    }
    return out.empty() || h_.Send(out, Clock::now() + 1s);
  }

 private:
  struct Stream {
    std::size_t body;  // its entry in bodies_
    std::uint32_t id;
    std::size_t sent;
  };

  Stream Begin(std::size_t body, std::string& out) {
    Stream s{body, h_.NextUpload(), 0};
    out += HeaderFrames(s.id, RequestBlock(true, path_, bodies_[body].announced), false,
                        h_.MaxFrame());
    More(s, false, out);
    return s;
  }

  // The first bytes as far as the windows allow, then a byte a tick.
  void More(Stream& s, bool tick, std::string& out) {
    const HeldBody& b = bodies_[s.body];
    const auto window = static_cast<std::size_t>(std::max<std::int64_t>(0, h_.Window(s.id)));
    std::size_t n = 0;
    if (s.sent < b.first) {
      n = std::min({window, b.first - s.sent, kBody.size()});
    } else if (tick && b.trickle) {
      n = std::min<std::size_t>(window, 1);
    }
    n = std::min(n, b.announced - s.sent);
    if (n == 0) return;
    out += Frame(kData, 0, s.id, std::string_view(kBody).substr(0, n));
    h_.Spend(s.id, static_cast<std::int64_t>(n));
    s.sent += n;
  }

  const std::vector<HeldBody> bodies_;
  H2 h_;
  std::string path_;
  std::vector<Stream> streams_;
};

// An HTTP/2 connection that gives the server no window for its answers and
// never reads.
class StalledReader : public Busy {
 public:
  bool Open(const AttackContext& c, Clock::time_point deadline) override {
    if (!h_.Open(c.target.port, c.tls, deadline, 0)) return false;
    std::string heads;
    for (int i = 0; i < kStalledRequests; ++i) {
      heads += HeaderFrames(h_.NextStream(), RequestBlock(false, c.target.probe_path), true,
                            h_.MaxFrame());
    }
    return h_.Send(heads, deadline);
  }
  bool Step(bool) override { return !h_.PeerClosed(); }

 private:
  H2 h_;
};

std::string BusyFigures(const BusyTally& tally) {
  char out[300];
  std::snprintf(out, sizeof out,
                "%d connections opened (%d failed), %d ended by the server, %d open at the end; "
                "requests ended by the server: %s",
                tally.opened.load(), tally.failed.load(), tally.ended.load(), tally.open.load(),
                Counts(tally.endings).c_str());
  return out;
}

// n connections of make's kind kept busy for duration from now; meanwhile
// runs beside them once every one has had its try.
void BusyBeside(const AttackContext& c, int n, const std::function<std::unique_ptr<Busy>()>& make,
                Clock::duration period, Clock::duration duration, BusyTally& tally,
                const std::function<void()>& meanwhile) {
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  std::thread busy(
      [&c, n, &make, period, &stop, &tally] { KeepBusy(c, n, make, period, stop, tally); });
  while (tally.ready < BusyThreads(n) && !c.gone && Clock::now() - start < kBusyReadyTime) {
    std::this_thread::sleep_for(50ms);
  }
  if (meanwhile) meanwhile();
  Hold(c, start + duration - Clock::now());
  stop = true;
  busy.join();
}

// The cap's worth of POSTs trickling a byte every 5 s, beside an honest
// upload at 1 KiB a second.
std::string Trickle(const AttackContext& c, bool http2) {
  const HeldBody trickler{kTrickleAnnounced, 1, true};
  BusyTally tally;
  int before = 0;
  Upload paced = NewUpload(false, false, kPacedSize);
  paced.label = "HTTP/1.1 upload of 61,440 bytes at 1 KiB/s";
  const auto start = Clock::now();
  BusyBeside(
      c, kCap,
      [http2, trickler]() -> std::unique_ptr<Busy> {
        if (http2) return std::make_unique<H2Holder>(std::vector<HeldBody>{trickler});
        return std::make_unique<H1Holder>(trickler);
      },
      kTrickleEvery, kTrickleTime, tally,
      [&c, &tally, &before, &paced] {
        before = tally.opened;
        H1Uploads honest(c, {paced}, 1024, 1s);
        honest.Run(Clock::now() + kConnectTime + kPacedTime + 15s);
        paced = honest.Results().front();
        if (!Answered(paced, c.target)) c.Miss("paced upload");
      });
  char out[200];
  std::snprintf(out, sizeof out,
                "%d connections trickling (%d open before the paced upload), %.0f s: ", kCap,
                before, Seconds(Clock::now() - start));
  return out + BusyFigures(tally) + "\n     " + Describe(paced);
}

std::string TrickleH1(const AttackContext& c) { return Trickle(c, false); }
std::string TrickleH2(const AttackContext& c) { return Trickle(c, true); }

// The cap's worth of HTTP/2 connections whose answers cannot move.
std::string NoRead(const AttackContext& c) {
  BusyTally tally;
  BusyBeside(
      c, kCap, [] { return std::make_unique<StalledReader>(); }, kNoReadTime, kNoReadTime, tally,
      nullptr);
  return std::to_string(kCap) + " connections, " + std::to_string(kStalledRequests) + " GET " +
         c.target.probe_path + " each, " + std::to_string(kNoReadTime.count()) +
         " s: " + BusyFigures(tally);
}

// ---------------------------------------------------------------- holders beside uploads

constexpr std::size_t kDefaultWindow = 65535;  // HTTP/2's window before any settings
constexpr auto kHolderTick = 10s;
constexpr auto kInPlace = 1s;  // for the holders' first bytes to go out
constexpr auto kHolderUploadTime = kHonestTime;
constexpr auto kSlowHolderUploadTime = 75s;  // holders that trickle, or many of them
constexpr auto kHoldersAfter = 15s;          // held on past the uploads' time limit

// Another client's uploads: 1 MiB and 4 MiB, announced and not, on HTTP/1.1
// and on HTTP/2, each on a connection of its own, all at once.
std::vector<Upload> HonestUploads(const AttackContext& c, Clock::duration limit) {
  std::vector<Upload> h1;
  std::vector<std::vector<Upload>> h2;
  for (const bool chunked : {false, true}) {
    for (const std::size_t size : {kMiB, 4 * kMiB}) {
      h1.push_back(NewUpload(false, chunked, size));
      h2.push_back({NewUpload(true, chunked, size)});
    }
  }
  return RunUploads(c, std::move(h1), std::move(h2), Clock::now() + limit);
}

// Connections that hold request bodies: on HTTP/2 each holds all of
// bodies as streams, on HTTP/1.1 the one body of its request.
struct HolderCase {
  int connections;
  bool http2;
  std::vector<HeldBody> bodies;
  Clock::duration limit;  // for each upload's answer
};

// The holders, opened again once the server ends them; once they are in
// place, another client's uploads must each be answered within the case's
// limit and none refused.
std::string Holders(const AttackContext& c, const HolderCase& holders) {
  BusyTally tally;
  std::vector<Upload> uploads;
  int before = 0;
  const auto start = Clock::now();
  BusyBeside(
      c, holders.connections,
      [&holders]() -> std::unique_ptr<Busy> {
        if (holders.http2) return std::make_unique<H2Holder>(holders.bodies);
        return std::make_unique<H1Holder>(holders.bodies.front());
      },
      kHolderTick, holders.limit + kHoldersAfter, tally,
      [&c, &tally, &before, &uploads, &holders] {
        Hold(c, kInPlace);
        before = tally.opened;
        uploads = HonestUploads(c, holders.limit);
      });
  char out[200];
  std::snprintf(out, sizeof out, "holding connections: %d (%d opened before the uploads), %.0f s: ",
                holders.connections, before, Seconds(Clock::now() - start));
  return out + BusyFigures(tally) + "\n     " + UploadGoal(c, uploads, holders.limit);
}

template <const HolderCase& kCase>
std::string HoldersAttack(const AttackContext& c) {
  return Holders(c, kCase);
}

// Stream 1 holds 64 MiB, trickling after its first window; stream 3 holds
// 1 MiB after its first 64 KiB.
const HolderCase kH2HolderTrickle{
    1, true, {{kHeld, kDefaultWindow, true}, {kMiB, kFreeBody, false}}, kHolderUploadTime};
const HolderCase kH2HolderSilent{1, true, std::vector<HeldBody>(12, {kHeld, 0, false}),
                                 kHolderUploadTime};
const HolderCase kH1TrickleHolders{3, false, {{kHeld, 1, true}}, kSlowHolderUploadTime};
const HolderCase kH2SilentStreams{6, true, std::vector<HeldBody>(kCapStreams, {kHeld, 0, false}),
                                  kHolderUploadTime};
const HolderCase kH1FirstPartHolders{
    128, false, {{kHeld, kFreeBody, false}}, kSlowHolderUploadTime};

// ---------------------------------------------------------------- slow heads

constexpr int kSlowHeadLines = 120;
constexpr std::size_t kSlowHeadLine = 8 * 1024;
constexpr auto kSlowHeadsTime = 60s;

// Header lines of 8 KiB, about 1 MB in all: under the servers' 1 MiB bound
// for a head, so that only its time limit ends it.
const std::string& SlowHeadLines() {
  static const std::string lines = [] {
    std::string out;
    for (int i = 0; i < kSlowHeadLines; ++i) {
      std::string line = "x-slow-" + std::to_string(1000 + i) + ": ";
      line.append(kSlowHeadLine - line.size() - 2, 's');
      out += line + "\r\n";
    }
    return out;
  }();
  return lines;
}

// An HTTP/1.1 request head sent as fast as the server reads it, then held
// without the blank line that would end it.
class SlowHead : public Busy {
 public:
  bool Open(const AttackContext& c, Clock::time_point deadline) override {
    return conn_.Tls(c.target.port, c.tls, "http/1.1", deadline) &&
           conn_.Send("GET " + c.target.probe_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n", deadline);
  }
  bool Step(bool) override {
    if (conn_.Recv(in_, 0ms) != 0) {
      const auto answer = ParseH1(in_);
      endings_.push_back(answer ? answer->status : 0);
      return false;
    }
    const std::string_view rest = std::string_view(SlowHeadLines()).substr(sent_);
    if (rest.empty()) return true;
    const long n = conn_.SendSome(rest, 0ms);
    if (n < 0) {
      endings_.push_back(0);
      return false;
    }
    sent_ += static_cast<std::size_t>(n);
    return true;
  }

 private:
  Conn conn_;
  std::string in_;
  std::size_t sent_ = 0;
};

std::string SlowHeads(const AttackContext& c) {
  BusyTally tally;
  BusyBeside(
      c, kCap, [] { return std::make_unique<SlowHead>(); }, kSlowHeadsTime, kSlowHeadsTime, tally,
      nullptr);
  return std::to_string(kCap) + " connections, heads of " + std::to_string(SlowHeadLines().size()) +
         " bytes held without their end, " + std::to_string(kSlowHeadsTime.count()) +
         " s: " + BusyFigures(tally);
}

// ---------------------------------------------------------------- a capped server's unread answers

// bench_server's settings for this attack: a cap that a few connections fill.
constexpr int kSmallCap = 2;
constexpr std::chrono::seconds kSmallCapStall{5};
constexpr auto kNewClientGoal = kSmallCapStall + 5s;
constexpr int kUnreadBatch = 100;         // GETs at a time, under the 128 streams allowed
constexpr int kUnreadBuffer = 16 * 1024;  // small, so that unread answers soon fill it
constexpr auto kUnreadSettled = 20ms;     // nothing more came: a batch is answered
constexpr auto kUnreadStuck = 1s;         // nothing came at all: the server's writes wait
constexpr auto kUnreadFillTime = 20s;
constexpr int kUnreadHeld = 2;  // batches sent once the socket is full

// GETs in batches, each once the last one's answers have stopped arriving,
// none of them read. Once a batch brings nothing, the socket is full, and
// a few more batches leave answers that only the server holds: true, its
// writes then wait on this client. False once the server has closed the
// connection (between batches it is idle, and a new client may take its
// place) or at until.
bool FillUnread(const AttackContext& c, H2& h, Clock::time_point until, long& requests) {
  const std::string block = RequestBlock(false, c.target.probe_path);
  const auto send_batch = [&c, &h, &requests, &block] {
    std::string batch;
    for (int i = 0; i < kUnreadBatch; ++i) {
      batch += HeaderFrames(h.NextStream(), block, true, h.MaxFrame());
    }
    requests += kUnreadBatch;
    return h.Send(batch, Clock::now() + kUnreadStuck);
  };
  while (Clock::now() < until && !c.gone) {
    long last = h.Unread();
    // A server that no longer takes requests is as stuck.
    if (!send_batch()) return !h.PeerClosed();
    const auto sent = Clock::now();
    auto changed = sent;
    bool moved = false;
    for (;;) {
      std::this_thread::sleep_for(5ms);
      if (h.PeerClosed()) return false;
      const long unread = h.Unread();
      const auto now = Clock::now();
      if (unread != last) {
        last = unread;
        changed = now;
        moved = true;
      } else if (moved ? now - changed >= kUnreadSettled : now - sent >= kUnreadStuck) {
        break;
      }
    }
    if (!moved) {
      for (int i = 0; i < kUnreadHeld; ++i) {
        std::this_thread::sleep_for(kUnreadSettled);
        if (!send_batch()) return !h.PeerClosed();
      }
      return true;
    }
  }
  return false;
}

// Whether the server still holds its end of our connection from
// client_port: its close cannot reach a client whose buffers are full, so
// this looks at the server's side in /proc/net/tcp (the server runs in
// this network namespace).
bool ServerHolds(std::uint16_t server_port, std::uint16_t client_port) {
  std::ifstream in("/proc/net/tcp");
  char local[16], remote[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", server_port);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", client_port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, from, to, state;
    fields >> slot >> from >> to >> state;
    if (from == local && to == remote) return state == "01";  // ESTABLISHED
  }
  return false;
}

// Against a server capped at a few connections: as many HTTP/2 clients fill
// their sockets with answers they never read, each opened again while the
// server closes it before the cap is full of them; then (or once the fill's
// time is up, the other clients having kept the server closing them) a new
// client must be answered once they count as stalled.
std::string H2NoReadCap(const AttackContext& c) {
  std::vector<std::unique_ptr<H2>> readers(kSmallCap);
  std::vector<std::atomic<std::uint16_t>> ports(kSmallCap);  // of the stalled ones; 0: none
  std::atomic<long> requests{0};
  std::atomic<int> connections{0};
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  const auto until = start + kUnreadFillTime;
  std::thread fillers([&c, &readers, &ports, &requests, &connections, &stop, until] {
    Parallel(kSmallCap, kSmallCap, [&](int i) {
      const auto at = static_cast<std::size_t>(i);
      while (!stop && Clock::now() < until && !c.gone) {
        if (ports[at] != 0 && ServerHolds(c.target.port, ports[at])) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        ports[at] = 0;
        auto h = std::make_unique<H2>();
        h->LimitReceiveBuffer(kUnreadBuffer);
        ++connections;
        if (!h->Open(c.target.port, c.tls, std::min(until, Clock::now() + kConnectTime))) continue;
        long sent = 0;
        const bool stalled = FillUnread(c, *h, until, sent);
        requests += sent;
        if (stalled && !stop) {
          ports[at] = h->LocalPort();
          readers[at] = std::move(h);
        }
      }
    });
  });
  const auto full = [&c, &ports] {
    return std::all_of(ports.begin(), ports.end(),
                       [&c](const auto& p) { return p != 0 && ServerHolds(c.target.port, p); });
  };
  while (!full() && Clock::now() < until && !c.gone) std::this_thread::sleep_for(20ms);
  const bool filled = full();
  stop = true;
  const double fill_s = Seconds(Clock::now() - start);
  testsupport::FetchOptions o = c.target.client;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kNewClientGoal + 10s);
  const auto asked = Clock::now();
  const auto r = testsupport::Fetch(
      "https://127.0.0.1:" + std::to_string(c.target.port) + c.target.probe_path, o);
  const double answer_s = Seconds(Clock::now() - asked);
  // When the server closed the stalled ones, from the new client's start.
  std::vector<double> closed_s(ports.size(), -1);
  for (bool open = filled; open && Clock::now() - asked < kNewClientGoal && !c.gone;) {
    open = false;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      if (closed_s[i] < 0 && !ServerHolds(c.target.port, ports[i])) {
        closed_s[i] = Seconds(Clock::now() - asked);
      }
      open = open || closed_s[i] < 0;
    }
    std::this_thread::sleep_for(50ms);
  }
  fillers.join();
  const std::string goal = std::to_string(kNewClientGoal.count()) + " s";
  if (r.status != 200 || answer_s > Seconds(kNewClientGoal)) {
    c.Miss("new client not answered within " + goal);
  }
  std::string closes;
  for (const double at : closed_s) {
    char text[40];
    std::snprintf(text, sizeof text, " %.1f s", at);
    closes += at >= 0 ? text : " not";
  }
  const std::string answer = r.status != 0 ? "answered " + std::to_string(r.status) : r.error;
  char out[600];
  std::snprintf(out, sizeof out,
                "cap %d connections, stalled-connection time %lld s: HTTP/2 clients (%d "
                "connections in all) sent %ld GETs of %s, reading none, until %s after %.1f s; "
                "a new client then: %s after %.1f s (goal %s); the stalled ones closed by the "
                "server at:%s",
                kSmallCap, static_cast<long long>(kSmallCapStall.count()), connections.load(),
                requests.load(), c.target.probe_path.c_str(),
                filled ? "the server's writes to the cap's worth of them waited"
                       : "time was up without the cap's worth stalled at once",
                fill_s, answer.c_str(), answer_s, goal.c_str(), filled ? closes.c_str() : " -");
  return out;
}

// ---------------------------------------------------------------- blocked handlers

constexpr int kHangConnections = 8;
constexpr auto kHangTime = 40s;

// Every stream of a few connections on a route that blocks until the
// client leaves, sent again as each ends.
std::string Hang(const AttackContext& c) {
  std::atomic<long> sent{0}, ended{0}, connections{0};
  std::mutex mu;
  std::map<int, int> statuses;
  const auto until = Clock::now() + kHangTime;
  const std::string block = RequestBlock(false, c.target.block_path);
  Parallel(kHangConnections, kHangConnections, [&](int) {
    while (Clock::now() < until && !c.gone) {
      H2 h;
      ++connections;
      if (!h.Open(c.target.port, c.tls, Clock::now() + 5s)) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      std::set<std::uint32_t> live;
      bool open = true;
      while (open && Clock::now() < until && !c.gone && !h.Goaway()) {
        std::string batch;
        while (live.size() < kCapStreams) {
          const auto s = h.NextStream();
          live.insert(s);
          batch += HeaderFrames(s, block, true, h.MaxFrame());
          ++sent;
        }
        open = (batch.empty() || h.Send(batch, until)) && h.Pump(100ms);
        for (auto it = live.begin(); it != live.end();) {
          if (!h.Closed(*it)) {
            ++it;
            continue;
          }
          ++ended;
          {
            std::lock_guard lock(mu);
            ++statuses[h.StatusOf(*it)];
          }
          it = live.erase(it);
        }
      }
    }
  });
  char out[300];
  std::snprintf(out, sizeof out,
                "%d connections x %d streams of GET %s for %.0f s: %ld requests sent on %ld "
                "connections, %ld ended: %s",
                kHangConnections, kCapStreams, c.target.block_path.c_str(),
                std::chrono::duration<double>(kHangTime).count(), sent.load(), connections.load(),
                ended.load(), Counts(statuses).c_str());
  return out;
}

// ---------------------------------------------------------------- the table

struct Attack {
  const char* name;
  const char* what;
  long peak_goal_mib;  // over idle; 0: none of its own
  bool unit_limit;     // run under the unit's descriptor limit
  std::string (*run)(const AttackContext&);
  bool bench_server_only = false;  // uses a route or setting only bench_server has
  std::vector<std::string> bench_server_flags = {};  // in place of its defaults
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
    {"h2-windows",
     "512 HTTP/2 connections x 128 POST streams without a length, DATA filling every window "
     "the server opens, held",
     320, false, H2Windows},
    {"h2-headers",
     "512 HTTP/2 connections x 128 streams with header lists just under 64 KiB, no body, held", 320,
     false, H2Headers},
    {"h2-free",
     "512 HTTP/2 connections x 128 POST streams (1 MB announced) sending their first 64 KiB, "
     "held",
     320, false, H2Free},
    {"uploads-chunked", "8 HTTP/1.1 chunked uploads of 40 MiB at one pace, 256 KiB each in turn", 0,
     false, UploadsChunked},
    {"uploads-announced", "8 HTTP/1.1 uploads announcing 60 MB at once", 0, false,
     UploadsAnnounced},
    {"uploads-mixed",
     "4 unannounced 40 MiB and 4 announced 60 MB uploads at once, half HTTP/1.1, half HTTP/2", 0,
     false, UploadsMixed},
    {"h2-two-streams", "2 unannounced 40 MiB uploads on one HTTP/2 connection at once", 0, false,
     H2TwoStreams},
    {"announced-holders",
     "4 HTTP/1.1 connections announce 64 MiB and send 1 byte, held; meanwhile uploads of 1 MiB, "
     "then 60 MB",
     0, false, AnnouncedHolders},
    {"uploaders-leave",
     "8 chunked 40 MiB uploaders stop after 30 MiB and close; then a 60 MB upload", 0, false,
     UploadersLeave},
    {"trickle-h1",
     "512 HTTP/1.1 POSTs (1 MB announced) trickling a byte every 5 s beside an upload at 1 KiB/s",
     0, false, TrickleH1},
    {"trickle-h2",
     "512 HTTP/2 POST streams (1 MB announced) trickling a byte every 5 s beside an upload at "
     "1 KiB/s",
     0, false, TrickleH2},
    {"no-read",
     "512 HTTP/2 connections with window 0 and 4 GETs each, never reading, opened again when "
     "closed",
     0, false, NoRead},
    {"hang", "8 HTTP/2 connections x 128 streams of GET /hang, sent again as they end", 0, false,
     Hang, true},
    {"h2-holder-trickle",
     "1 HTTP/2 connection: a stream announces 64 MiB, sends 65,535 bytes, then a byte every 10 s; "
     "a second announces 1 MiB and sends 64 KiB; meanwhile 8 uploads of 1 and 4 MiB",
     0, false, HoldersAttack<kH2HolderTrickle>},
    {"h2-holder-silent",
     "1 HTTP/2 connection with 12 POST streams announcing 64 MiB, no DATA, held; meanwhile 8 "
     "uploads of 1 and 4 MiB",
     0, false, HoldersAttack<kH2HolderSilent>},
    {"h1-trickle-holders",
     "3 HTTP/1.1 POSTs announcing 64 MiB, a byte every 10 s; meanwhile 8 uploads of 1 and 4 MiB", 0,
     false, HoldersAttack<kH1TrickleHolders>},
    {"h2-silent-streams",
     "6 HTTP/2 connections x 128 POST streams announcing 64 MiB, no DATA, opened again when "
     "refused or reset; meanwhile 8 uploads of 1 and 4 MiB",
     0, false, HoldersAttack<kH2SilentStreams>},
    {"h1-first-part-holders",
     "128 HTTP/1.1 POSTs announcing 64 MiB, each sending its first 64 KiB, held; meanwhile 8 "
     "uploads of 1 and 4 MiB",
     0, false, HoldersAttack<kH1FirstPartHolders>},
    {"slow-heads",
     "512 HTTP/1.1 connections each sending a head of about 1 MB without its end, opened again "
     "when closed",
     320, false, SlowHeads},
    {"h2-no-read-cap",
     "bench_server capped at 2 connections (stalled after 5 s): 2 HTTP/2 clients fill their "
     "sockets with answers and stop reading; then a new client",
     0,
     false,
     H2NoReadCap,
     true,
     {"--max-connections", std::to_string(kSmallCap), "--stalled-connection-time",
      std::to_string(kSmallCapStall.count())}},
};

const char* const kServers[] = {"bench_server", "kx-adapter", "hv-bridge"};

// ---------------------------------------------------------------- one run

constexpr int kAfterProbes = 6;
constexpr auto kStopTime = 30s;
constexpr int kWarmProbes = 8;  // of each kind: the servers have at most 8 network loops

// How a graceful stop ended.
std::string StopText(const std::optional<testsupport::ProcessResult>& stop) {
  if (!stop) return "still running (killed)";
  if (stop->exit_code) return "exit status " + std::to_string(*stop->exit_code);
  if (stop->term_signal) return "ended by signal " + std::to_string(*stop->term_signal);
  return "ended";
}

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
  long idle_fds = -1, peak_fds = -1, settled_fds = -1;
  double settle_s = 0;
  std::vector<std::string> attack_missed;          // the attack's own goals
  std::optional<testsupport::ProcessResult> stop;  // the graceful stop; unset: still running

  // The graceful stop's goal: exit status 0.
  [[nodiscard]] bool StoppedCleanly() const { return stop && stop->Exited(0); }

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
    if (alive && settled_fds > idle_fds + kFdSlack) out.emplace_back("descriptors after");
    out.insert(out.end(), attack_missed.begin(), attack_missed.end());
    if (alive && !StoppedCleanly()) out.emplace_back("stop");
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
  auto server = Server::Start(server_name, r.nofile, attack.bench_server_flags, r.error);
  if (server && !attack.bench_server_flags.empty()) {
    std::string flags;
    for (const auto& f : attack.bench_server_flags) flags += " " + f;
    std::printf("   bench_server started with%s\n", flags.c_str());
  }
  if (!server) {
    std::printf("   did not start: %s\n", r.error.c_str());
    return r;
  }
  const Target& t = server->Targeted();
  if (!r.nofile.empty()) {
    std::printf("   the server's descriptor limit: %s\n", OpenFilesLimit(server->Pid()).c_str());
  }
  // Idle: after start-up, requests of each kind and a moment without any.
  // Connections go to the network loops in turn, and a loop opens its event
  // descriptors with its first one: every loop has served before the count.
  std::string why;
  for (int i = 0; i < kWarmProbes; ++i) {
    (void)Probe(t, false, why);
    (void)Probe(t, true, why);
  }
  std::this_thread::sleep_for(3s);
  r.idle = testsupport::Memory(server->Pid());
  r.idle_fds = OpenDescriptors(server->Pid());

  const auto tls = ClientTls(t.client);
  Monitor monitor(*server, args.kill_mib * 1024);
  (void)monitor.TakePeak();
  std::string note;
  {
    Prober prober(t);
    note = attack.run({t, tls.get(), monitor.Gone(), args.hold, server->Pid(), r.idle, r.idle_fds,
                       &r.attack_missed});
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
  if (r.alive) {
    r.settled = testsupport::Memory(server->Pid());
    r.settled_fds = OpenDescriptors(server->Pid());
  }
  // The peak runs to here: a server may go on decoding what it received
  // after the attack's connections have closed. Its high-water mark counts
  // from its start, which is below its idle figure.
  const Peak peak = monitor.TakePeak();
  r.peak_kib = std::max(peak.kib, r.settled.hwm_kib);
  r.peak_threads = peak.threads;
  r.peak_fds = peak.fds;
  // The attackers have left: the server must stop as it would under systemd.
  const auto stop_start = Clock::now();
  if (r.alive) r.stop = server->Stop(kStopTime);
  const double stop_s = Seconds(Clock::now() - stop_start);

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
  std::printf("   descriptors: idle %ld, peak %ld, %.0f s after %ld (goal: idle's +%ld)\n",
              r.idle_fds, r.peak_fds, r.settle_s, r.alive ? r.settled_fds : -1L, kFdSlack);
  if (r.alive) {
    std::printf("   graceful stop (SIGTERM): %s after %.1f s (goal: exit status 0)\n",
                StopText(r.stop).c_str(), stop_s);
    if (r.stop && !r.stop->Exited(0) && !r.stop->stderr_text.empty()) {
      const std::string& err = r.stop->stderr_text;
      std::printf("   its stderr ends: %s\n",
                  err.substr(err.size() > 300 ? err.size() - 300 : 0).c_str());
    }
  }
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
      "MiB, idle's threads and idle's descriptors (+%ld), the attack's own, exit status 0 on "
      "SIGTERM)\n",
      args.settle, kSettleGoalMib, kFdSlack);
  std::printf("%-12s %-21s %-5s %-9s %-5s %8s %18s %18s %-13s %-14s %-4s %s\n", "server", "attack",
              "alive", "during", "after", "idle", "peak (+over)", "after (+over)", "threads i/p/a",
              "fds i/p/a", "stop", "goals missed");
  for (const auto& r : results) {
    if (!r.error.empty()) {
      std::printf("%-12s %-21s did not start\n", r.server.c_str(), r.attack->name);
      continue;
    }
    char during[16], after[16], threads[64], fds[64];
    std::string peak_goal;
    std::snprintf(during, sizeof during, "%d/%d", r.during.answered, r.during.total);
    std::snprintf(after, sizeof after, "%d/%d", r.after.answered, r.after.total);
    std::snprintf(threads, sizeof threads, "%ld/%ld/%ld", r.idle.threads, r.peak_threads,
                  r.alive ? r.settled.threads : -1L);
    std::snprintf(fds, sizeof fds, "%ld/%ld/%ld", r.idle_fds, r.peak_fds,
                  r.alive ? r.settled_fds : -1L);
    std::string stop = "-";
    if (r.alive) stop = r.stop && r.stop->exit_code ? std::to_string(*r.stop->exit_code) : "no";
    if (r.attack->peak_goal_mib > 0) {
      peak_goal = " <=+" + std::to_string(r.attack->peak_goal_mib);
    }
    std::string missed;
    for (const auto& s : r.Missed()) missed += (missed.empty() ? "" : ", ") + s;
    const std::string peak = r.killed ? "killed at cap" : Figure(r.peak_kib, r.idle.rss_kib);
    std::printf("%-12s %-21s %-5s %-9s %-5s %8.1f %18s %18s %-13s %-14s %-4s %s\n",
                r.server.c_str(), r.attack->name, r.alive ? "yes" : "NO", during, after,
                Mib(r.idle.rss_kib), (peak + peak_goal).c_str(),
                Figure(r.alive ? r.settled.rss_kib : -1, r.idle.rss_kib).c_str(), threads, fds,
                stop.c_str(), missed.empty() ? "-" : missed.c_str());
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
    for (const auto& server : args.servers) {
      if (attack.bench_server_only && server != "bench_server") {
        std::printf("\n== %s against %s: skipped, it needs bench_server's routes or settings\n",
                    attack.name, server.c_str());
        continue;
      }
      results.push_back(RunOne(server, attack, args));
    }
  }
  PrintSummary(results, args);
  return 0;
}
