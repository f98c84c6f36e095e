// The round trip of inventory queries: the fake cloud streams them through
// the built hv-bridge and kx-adapter to the fake inventory database (which
// answers at once from 300 generated nodes) and back to the cloud's
// submission endpoint, closed loop with at most 16 commands outstanding.
//
// Prints commands per second, the latency from event sent to result received,
// new TLS handshakes per command in steady state, CPU time per command of
// each service and their resident memory idle and under load. In the same
// run it measures the limit of the road on this machine: four mTLS requests
// in a row through common/server (the road's four HTTPS hops: bridge to
// adapter, adapter to database, adapter to bridge, bridge to cloud) at the
// same concurrency, and prints the ratio.
//
//   roundtrip_bench [--seconds N] [--warmup N] [--outstanding N]
//
// Needs root: the services run in private mount namespaces, and the whole
// run in a network namespace of its own, whose counters give the number of
// connections opened. Run it under `taskset -c 0,1` for the 2-core figures.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/client.hpp"
#include "testsupport/https_peer.hpp"
#include "testsupport/proc_stats.hpp"
#include "testsupport/road.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Road;

struct Args {
  int seconds = 10;
  int warmup = 2;
  int outstanding = 16;
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--seconds") a.seconds = std::max(1, value);
    if (flag == "--warmup") a.warmup = std::max(0, value);
    if (flag == "--outstanding") a.outstanding = std::max(1, value);
  }
  return a;
}

// A network namespace of our own with its loopback up: nobody else's
// connections count, and the fixed port 8140 is ours. Before any thread.
bool PrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

// TCP connections accepted in this network namespace so far.
long PassiveOpens() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Tcp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "PassiveOpens") return std::stol(value);
    }
  }
  return -1;
}

std::string Cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string out;
  for (std::size_t i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out += (out.empty() ? "" : ",") + std::to_string(i);
  }
  return std::to_string(CPU_COUNT(&set)) + " CPUs (" + out + ")";
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Latencies {
  std::vector<Clock::duration> all;
  [[nodiscard]] double At(double q) {
    if (all.empty()) return 0;
    std::sort(all.begin(), all.end());
    const auto i = static_cast<std::size_t>(q * static_cast<double>(all.size() - 1));
    return Ms(all[i]);
  }
};

// Closed loop: Acquire waits for a free slot, Done frees one.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  bool Acquire(Clock::time_point until) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [&] { return free_ > 0; }) && (--free_, true);
  }
  void Done() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }
  bool WaitAllFree(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return free_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// What the cloud's submission endpoint sees: results by id, latency from
// the send recorded by the sender.
class Results {
 public:
  explicit Results(Slots& slots) : slots_(slots) {}
  void Sent(const std::string& id) {
    std::lock_guard lock(mu_);
    sent_[id] = Clock::now();
  }
  void Received(const std::string& body) {
    const auto now = Clock::now();
    // The bridge writes the id first and our ids need no escapes; the cloud
    // need not decode whole results to count them.
    const std::string_view head = R"({"id":")";
    if (body.rfind(head, 0) != 0) return;
    const auto end = body.find('"', head.size());
    const std::string id = body.substr(head.size(), end - head.size());
    const bool success = body.find(R"("success":true)") != std::string::npos;
    {
      std::lock_guard lock(mu_);
      auto it = sent_.find(id);
      if (it == sent_.end()) return;
      if (measuring_) {
        latencies_.all.push_back(now - it->second);
        if (!success) ++failed_;
      }
      sent_.erase(it);
      ++done_;
    }
    slots_.Done();
  }
  void Measure(bool on) {
    std::lock_guard lock(mu_);
    measuring_ = on;
  }
  long Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  Latencies TakeLatencies(long& failed) {
    std::lock_guard lock(mu_);
    failed = failed_;
    return std::move(latencies_);
  }
  // Gives up on commands without a result for `after`, so that their slots
  // return to the loop; they count as lost.
  void Expire(Clock::duration after) {
    int freed = 0;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      for (auto it = sent_.begin(); it != sent_.end();) {
        if (now - it->second < after) {
          ++it;
          continue;
        }
        lost_.push_back(it->first);
        it = sent_.erase(it);
        ++freed;
      }
    }
    for (; freed > 0; --freed) slots_.Done();
  }
  std::vector<std::string> Missing() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = lost_;
    for (const auto& [id, at] : sent_) out.push_back(id);
    return out;
  }

 private:
  Slots& slots_;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> sent_;
  Latencies latencies_;
  std::vector<std::string> lost_;
  long done_ = 0;
  long failed_ = 0;
  bool measuring_ = false;
};

struct Counters {
  Clock::time_point at;
  long done = 0;
  std::chrono::nanoseconds bridge_cpu{}, adapter_cpu{}, bench_cpu{};
  int cloud_handshakes = 0, db_handshakes = 0;
  long opens = 0;
};

std::chrono::nanoseconds SelfCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto tv = [](timeval t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

struct Figures {
  double per_second = 0;
  double p50 = 0, p99 = 0, max = 0;
  long commands = 0, failed = 0;
};

// The limit: each of `outstanding` clients sends four small mTLS requests in a
// row to a server on common/server, on a kept connection of its own.
Figures Limit(const Args& args) {
  testsupport::HttpsPeer server;
  server.Route("POST", "/hop").Then(testsupport::Handle([](common::server::RequestContext& c) {
    c.String(200, R"({"ok":true})");
  }));
  const std::string body(400, 'x');
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long> done{0};
  std::mutex mu;
  Latencies lat;
  std::vector<std::thread> clients;
  for (int i = 0; i < args.outstanding; ++i) {
    clients.emplace_back([&] {
      platform::http::ClientOptions options;
      options.tls = server.ClientTls();
      options.http_version = platform::http::HttpVersion::kHttp11;
      auto client = platform::http::Client::New(options);
      if (!client.ok()) return;
      platform::http::Request req;
      req.method = "POST";
      req.url = server.Url("/hop");
      req.headers = {{"Content-Type", "application/json"}};
      req.body = body;
      std::vector<Clock::duration> mine;
      while (!stop) {
        const auto start = Clock::now();
        bool ok = true;
        for (int hop = 0; hop < 4 && ok; ++hop) {
          auto r = client->Do(common::Context::Background(), req);
          ok = r.ok() && r->status == 200;
        }
        if (ok && measuring) {
          mine.push_back(Clock::now() - start);
          ++done;
        }
      }
      std::lock_guard lock(mu);
      lat.all.insert(lat.all.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(args.warmup));
  const int handshakes = server.Handshakes();
  measuring = true;
  const auto start = Clock::now();
  for (int s = 0; s < args.seconds; ++s) {
    std::this_thread::sleep_for(1s);
    server.ClearLog();
  }
  measuring = false;
  const auto elapsed = Clock::now() - start;
  stop = true;
  for (auto& t : clients) t.join();
  Figures f;
  f.commands = done;
  f.per_second = static_cast<double>(done) / std::chrono::duration<double>(elapsed).count();
  f.p50 = lat.At(0.50);
  f.p99 = lat.At(0.99);
  f.max = lat.At(1.0);
  if (server.Handshakes() != handshakes) {
    std::printf("note: the limit's clients opened %d connections while measured\n",
                server.Handshakes() - handshakes);
  }
  return f;
}

std::string Kib(long kib) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return buf;
}

void PrintMemory(const char* when, const char* name, const testsupport::ProcMemory& m) {
  std::printf("  %-10s %-10s VmRSS %9s  RssAnon %9s  RssFile %9s  Pss %9s  threads %ld\n", when,
              name, Kib(m.rss_kib).c_str(), Kib(m.anon_kib).c_str(), Kib(m.file_kib).c_str(),
              Kib(m.pss_kib).c_str(), m.threads);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  if (auto why = Road::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "roundtrip_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  const bool own_network = PrivateNetwork();

  Slots slots(args.outstanding);
  Results results(slots);
  testsupport::RoadOptions options;
  options.log_level = "info";
  options.process_timeout = std::chrono::minutes(30);
  Road road(options);
  road.Cloud().SubmissionAnswers().Then(testsupport::Handle([&](common::server::RequestContext& c) {
    results.Received(c.Body());
    c.String(200, "{}");
  }));
  if (auto why = road.Start(); !why.empty()) {
    std::fprintf(stderr, "roundtrip_bench: the road does not start: %s\n", why.c_str());
    return 1;
  }
  const pid_t bridge = road.Proc(Road::Service::kBridge)->Pid();
  const pid_t adapter = road.Proc(Road::Service::kAdapter)->Pid();

  long next = 0;
  auto send = [&] {
    const std::string id = "rt-" + std::to_string(next++);
    results.Sent(id);
    return road.SendQuery(id);
  };
  // One command first, so that idle means after start-up and first use.
  if (!slots.Acquire(Clock::now() + 1s) || !send() || !slots.WaitAllFree(args.outstanding, 20s)) {
    std::fprintf(stderr, "roundtrip_bench: the first command did not come back\n%s\n",
                 road.Dump().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const auto bridge_idle = testsupport::Memory(bridge);
  const auto adapter_idle = testsupport::Memory(adapter);

  auto snapshot = [&] {
    Counters c;
    c.at = Clock::now();
    c.done = results.Done();
    c.bridge_cpu = testsupport::CpuTime(bridge);
    c.adapter_cpu = testsupport::CpuTime(adapter);
    c.bench_cpu = SelfCpu();
    c.cloud_handshakes = road.Cloud().Peer().Handshakes();
    c.db_handshakes = road.Database().Peer().Handshakes();
    c.opens = PassiveOpens();
    return c;
  };

  // The load: the sender keeps `outstanding` commands on the road.
  std::atomic<bool> stop{false};
  std::atomic<bool> send_failed{false};
  std::thread sender([&] {
    auto last_clear = Clock::now();
    while (!stop) {
      if (!slots.Acquire(Clock::now() + 100ms)) {
        results.Expire(5s);
        continue;
      }
      if (!send()) {
        send_failed = true;
        return;
      }
      if (Clock::now() - last_clear > 1s) {
        // The fakes record every request; a long run must not hoard them.
        road.Cloud().Peer().ClearLog();
        road.Database().ClearLog();
        last_clear = Clock::now();
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(args.warmup));
  results.Measure(true);
  const Counters before = snapshot();
  testsupport::ProcMemory bridge_load, adapter_load;
  for (int s = 0; s < args.seconds; ++s) {
    std::this_thread::sleep_for(1s);
    if (s == args.seconds / 2) {
      bridge_load = testsupport::Memory(bridge);
      adapter_load = testsupport::Memory(adapter);
    }
  }
  const Counters after = snapshot();
  results.Measure(false);
  stop = true;
  sender.join();
  const bool drained = slots.WaitAllFree(args.outstanding, 60s);
  // What the services logged about commands that never came back.
  const auto missing = results.Missing();
  for (const auto& id : missing) {
    for (auto service : {Road::Service::kBridge, Road::Service::kAdapter}) {
      for (const auto& e : road.Log(service)) {
        if (e.value("event_id", "") == id)
          std::fprintf(stderr, "lost %s: %s\n", id.c_str(), e.dump().c_str());
      }
    }
  }

  long failed = 0;
  auto lat = results.TakeLatencies(failed);
  Figures road_figures;
  road_figures.commands = after.done - before.done;
  road_figures.failed = failed;
  road_figures.per_second = static_cast<double>(road_figures.commands) /
                            std::chrono::duration<double>(after.at - before.at).count();
  road_figures.p50 = lat.At(0.50);
  road_figures.p99 = lat.At(0.99);
  road_figures.max = lat.At(1.0);
  const double n = static_cast<double>(std::max(1L, road_figures.commands));
  auto per_command_ms = [&](std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
    return std::chrono::duration<double, std::milli>(b - a).count() / n;
  };
  const double cloud_hs = (after.cloud_handshakes - before.cloud_handshakes) / n;
  const double db_hs = (after.db_handshakes - before.db_handshakes) / n;
  const double all_opens = static_cast<double>(after.opens - before.opens) / n;

  // A worker still finishing a command whose result is already back holds
  // its place: the pool may be full with fewer than its 16 commands out.
  const std::size_t dropped =
      road.LogWith(Road::Service::kBridge, "Command pool full, event dropped").size();
  const auto bridge_exit = road.Stop(Road::Service::kBridge);
  const auto adapter_exit = road.Stop(Road::Service::kAdapter);

  const Figures limit = Limit(args);

  std::printf(
      "\nround trip of inventory queries: cloud -> hv-bridge -> kx-adapter -> database -> "
      "back; %d outstanding, %d s measured after %d s warm-up; on %s\n",
      args.outstanding, args.seconds, args.warmup, Cpus().c_str());
  std::printf("  %-34s %12s %12s %8s   %s\n", "", "road", "limit", "ratio", "goal (2 cores)");
  std::printf("  %-34s %12.0f %12.0f %8.2f   >= 1000\n", "commands/s", road_figures.per_second,
              limit.per_second, road_figures.per_second / std::max(1.0, limit.per_second));
  std::printf("  %-34s %12.2f %12.2f %8.2f   < 5 ms\n", "latency p50 (ms)", road_figures.p50,
              limit.p50, road_figures.p50 / std::max(1e-9, limit.p50));
  std::printf("  %-34s %12.2f %12.2f %8.2f\n", "latency p99 (ms)", road_figures.p99, limit.p99,
              road_figures.p99 / std::max(1e-9, limit.p99));
  std::printf("  %-34s %12.2f %12.2f %8.2f\n", "latency max (ms)", road_figures.max, limit.max,
              road_figures.max / std::max(1e-9, limit.max));
  std::printf(
      "  (limit: four mTLS requests in a row through common/server, HTTP/1.1, kept "
      "connections, same concurrency)\n");
  std::printf(
      "  commands measured %ld, failed %ld, lost %zu (dropped by the bridge's full "
      "command pool: %zu)%s\n",
      road_figures.commands, road_figures.failed, missing.size(), dropped,
      send_failed ? ", the event stream went away" : "");
  std::printf("new TLS handshakes per command (steady state; goal 0):\n");
  std::printf("  bridge -> cloud %.4f, adapter -> database %.4f", cloud_hs, db_hs);
  if (own_network) {
    std::printf(", bridge <-> adapter %.4f, all connections %.4f\n", all_opens - cloud_hs - db_hs,
                all_opens);
  } else {
    std::printf(" (no network namespace of our own: bridge <-> adapter not counted)\n");
  }
  std::printf(
      "CPU time per command (ms):\n  hv-bridge %.3f, kx-adapter %.3f, this process (fake "
      "cloud, database, load) %.3f\n",
      per_command_ms(before.bridge_cpu, after.bridge_cpu),
      per_command_ms(before.adapter_cpu, after.adapter_cpu),
      per_command_ms(before.bench_cpu, after.bench_cpu));
  std::printf("resident memory (goal idle <= 8 MiB per service):\n");
  PrintMemory("idle", "hv-bridge", bridge_idle);
  PrintMemory("idle", "kx-adapter", adapter_idle);
  PrintMemory("load", "hv-bridge", bridge_load);
  PrintMemory("load", "kx-adapter", adapter_load);
  const bool clean =
      bridge_exit && bridge_exit->Exited(0) && adapter_exit && adapter_exit->Exited(0);
  if (!clean) std::printf("a service did not stop cleanly on SIGTERM\n");
  std::fflush(stdout);
  return drained && clean && !send_failed && missing.size() == dropped ? 0 : 1;
}
