#pragma once

// The servers under attack, and what is measured of them.

#include "common.hpp"

namespace hostile {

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
  std::string upload_method = "POST";
};

// The descriptor limit of a service's unit ("soft:hard"); systemd's default
// when the unit sets none.
inline std::string UnitNoFile(const std::string& service) {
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
inline std::string OpenFilesLimit(pid_t pid) {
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
inline long OpenDescriptors(pid_t pid) {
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
inline bool Probe(const Target& t, bool http2, std::string& why) {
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

}  // namespace hostile
