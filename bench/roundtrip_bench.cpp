// The round trip of inventory queries: the fake cloud streams them through
// the built hv-bridge and kx-adapter to the fake inventory database (which
// answers at once from generated nodes, 300 unless --nodes says otherwise) and
// back to the cloud's submission endpoint, closed loop with at most 16
// commands outstanding.
//
// Prints commands per second, the latency from event sent to result received,
// new TLS handshakes per command in steady state, CPU time per command of
// each service (per inventory row for the adapter, per result byte for the
// bridge) and their resident memory idle and under load. In the same run it
// measures two limits of the road on this machine, at the same concurrency:
//   - small: four small mTLS requests in a row through common/server;
//   - same bytes: an event pushed on a stream, then five HTTPS exchanges in a
//     row with the road's own body sizes (the forwarded command, the two
//     database queries and their answers, the result to the bridge and to the
//     cloud), through common/server and the services' client, each body read
//     and nothing more.
// Unless the main phase already runs one command at a time, a second phase
// gives the same figures with one command outstanding.
//
//   roundtrip_bench [--seconds N] [--warmup N] [--outstanding N] [--nodes N]
//                   [--bridge PROGRAM] [--adapter PROGRAM]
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
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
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
  int nodes = 300;
  std::string bridge, adapter;  // other builds of the services, for comparisons
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--bridge") a.bridge = argv[i + 1];
    if (flag == "--adapter") a.adapter = argv[i + 1];
    if (flag == "--seconds") a.seconds = std::max(1, value);
    if (flag == "--warmup") a.warmup = std::max(0, value);
    if (flag == "--outstanding") a.outstanding = std::max(1, value);
    if (flag == "--nodes") a.nodes = std::max(1, value);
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

// How long a phase runs, and how many commands it keeps outstanding.
struct Phase {
  int outstanding = 16;
  int seconds = 10;
  int warmup = 2;
};

// Runs `measure` for the phase's seconds after its warm-up, with `tick` once
// a second (the fakes' logs are cleared there). Returns the measured time.
template <class Tick>
Clock::duration Measure(const Phase& phase, std::atomic<bool>& measuring, Tick&& tick) {
  std::this_thread::sleep_for(std::chrono::seconds(phase.warmup));
  measuring = true;
  const auto start = Clock::now();
  for (int s = 0; s < phase.seconds; ++s) {
    std::this_thread::sleep_for(1s);
    tick();
  }
  measuring = false;
  return Clock::now() - start;
}

Figures Summarise(long done, Clock::duration elapsed, Latencies& lat) {
  Figures f;
  f.commands = done;
  f.per_second = static_cast<double>(done) / std::chrono::duration<double>(elapsed).count();
  f.p50 = lat.At(0.50);
  f.p99 = lat.At(0.99);
  f.max = lat.At(1.0);
  return f;
}

platform::http::Client LimitClient(const testsupport::HttpsPeer& server) {
  platform::http::ClientOptions options;
  options.tls = server.ClientTls();
  options.http_version = platform::http::HttpVersion::kHttp11;
  auto client = platform::http::Client::New(options);
  if (!client.ok()) {
    std::fprintf(stderr, "roundtrip_bench: no client: %s\n", client.error().Text().c_str());
    std::exit(1);
  }
  return *client;
}

// The small limit: each of `outstanding` clients sends four small mTLS
// requests in a row to a server on common/server, on a kept connection of its own.
Figures Limit(const Phase& phase) {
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
  for (int i = 0; i < phase.outstanding; ++i) {
    clients.emplace_back([&] {
      const auto client = LimitClient(server);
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
          auto r = client.Do(common::Context::Background(), req);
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
  const int handshakes = server.Handshakes();
  const auto elapsed = Measure(phase, measuring, [&] { server.ClearLog(); });
  stop = true;
  for (auto& t : clients) t.join();
  if (server.Handshakes() - handshakes > phase.outstanding) {
    std::printf("note: the small limit's clients opened %d connections\n",
                server.Handshakes() - handshakes);
  }
  return Summarise(done, elapsed, lat);
}

// The bytes of one command on the road, as measured on it.
struct RoadBytes {
  std::size_t event = 0;    // the event on the cloud's stream
  std::size_t forward = 0;  // the command the bridge forwards to the adapter
  std::vector<std::pair<std::size_t, std::size_t>> queries;  // database query and answer
  std::size_t result = 0;  // the result, to the bridge and on to the cloud
  std::size_t result_rows = 0;
  std::size_t answer_rows = 0;
};

// The same-bytes limit: a sender pushes events of the road's size on one
// event stream; a reader hands each to one of `outstanding` workers, which
// makes the road's five HTTPS exchanges in a row with its body sizes. The
// latency runs from the push to the end of the fifth exchange.
Figures SameBytesLimit(const Phase& phase, const RoadBytes& bytes) {
  testsupport::HttpsPeer server;
  auto stream = std::make_shared<testsupport::EventStream>();
  server.Route("GET", "/events").Then(testsupport::Stream(stream));
  struct Hop {
    std::string path;
    std::string request;
    std::string answer;
    int status;
  };
  std::vector<Hop> hops;
  hops.push_back({"/event", std::string(bytes.forward, 'x'), "", 202});
  for (std::size_t i = 0; i < bytes.queries.size(); ++i) {
    hops.push_back({"/query" + std::to_string(i), std::string(bytes.queries[i].first, 'q'),
                    std::string(bytes.queries[i].second, 'a'), 200});
  }
  hops.push_back({"/submit", std::string(bytes.result, 'r'), "", 202});
  hops.push_back({"/cloud", std::string(bytes.result, 'r'), "{}", 200});
  for (const auto& hop : hops) {
    const std::string* answer = &hop.answer;
    const int status = hop.status;
    server.Route("POST", hop.path)
        .Then(testsupport::Handle([answer, status](common::server::RequestContext& c) {
          c.Data(status, "application/json", *answer);
        }));
  }

  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long> done{0};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<long> work;  // ids read from the stream
  std::unordered_map<long, Clock::time_point> sent;
  Latencies lat;
  Slots slots(phase.outstanding);

  // The event's bytes: its id, then padding up to the road's size.
  auto event = [&bytes](long id) {
    std::string e = "event: workload\nid: " + std::to_string(id) + "\ndata: ";
    const std::size_t want = bytes.event > e.size() + 2 ? bytes.event - e.size() - 2 : 1;
    e.append(want, 'e');
    e += "\n\n";
    return e;
  };

  std::thread reader([&] {
    const auto client = LimitClient(server);
    platform::http::Request req;
    req.url = server.Url("/events");
    req.headers = {{"Accept", "text/event-stream"}};
    std::string buffer;
    req.on_body = [&](std::string_view chunk) {
      buffer.append(chunk);
      for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
        const auto at = buffer.find("id: ");
        if (at < end) {
          const long id = std::atol(buffer.c_str() + at + 4);
          {
            std::lock_guard lock(mu);
            work.push_back(id);
          }
          cv.notify_one();
        }
        buffer.erase(0, end + 2);
      }
      return !stop.load();
    };
    static_cast<void>(client.Do(common::Context::Background(), req));
  });
  if (!stream->WaitForClient(10s)) {
    std::fprintf(stderr, "roundtrip_bench: the limit's event stream did not open\n");
    std::exit(1);
  }

  std::vector<std::thread> workers;
  for (int i = 0; i < phase.outstanding; ++i) {
    workers.emplace_back([&] {
      const auto client = LimitClient(server);
      std::vector<platform::http::Request> requests(hops.size());
      for (std::size_t h = 0; h < hops.size(); ++h) {
        requests[h].method = "POST";
        requests[h].url = server.Url(hops[h].path);
        requests[h].headers = {{"Content-Type", "application/json"}};
        requests[h].body = hops[h].request;
      }
      std::vector<Clock::duration> mine;
      for (;;) {
        long id = 0;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return stop || !work.empty(); });
          if (work.empty()) break;
          id = work.front();
          work.pop_front();
        }
        bool ok = true;
        for (const auto& req : requests) {
          auto r = client.Do(common::Context::Background(), req);
          ok = ok && r.ok() && r->status / 100 == 2;
        }
        const auto now = Clock::now();
        Clock::time_point at;
        {
          std::lock_guard lock(mu);
          at = sent[id];
          sent.erase(id);
        }
        if (ok && measuring) {
          mine.push_back(now - at);
          ++done;
        }
        slots.Done();
      }
      std::lock_guard lock(mu);
      lat.all.insert(lat.all.end(), mine.begin(), mine.end());
    });
  }

  std::thread sender([&] {
    long next = 0;
    while (!stop) {
      if (!slots.Acquire(Clock::now() + 100ms)) continue;
      const long id = next++;
      {
        std::lock_guard lock(mu);
        sent[id] = Clock::now();
      }
      stream->Push(event(id));
    }
  });

  const int handshakes = server.Handshakes();
  const auto elapsed = Measure(phase, measuring, [&] { server.ClearLog(); });
  stop = true;
  sender.join();
  cv.notify_all();
  for (auto& t : workers) t.join();
  stream->End();
  reader.join();
  if (server.Handshakes() - handshakes > phase.outstanding + 1) {
    std::printf("note: the same-bytes limit's clients opened %d connections\n",
                server.Handshakes() - handshakes);
  }
  return Summarise(done, elapsed, lat);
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

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What one phase of the road gave.
struct RoadRun {
  Figures figures;
  double bridge_ms = 0, adapter_ms = 0, bench_ms = 0;  // CPU per command
  double cloud_hs = 0, db_hs = 0, all_opens = 0;       // new connections per command
  std::size_t lost = 0;
  testsupport::ProcMemory bridge_load, adapter_load;
};

void PrintRatios(const char* what, const Figures& road, const Figures& small, const Figures& same) {
  auto ratio = [](double a, double b) { return a / std::max(1e-9, b); };
  std::printf("  %-24s %10s %10s %10s %8s %8s\n", what, "road", "small", "same-bytes", "/small",
              "/same");
  std::printf("  %-24s %10.0f %10.0f %10.0f %8.2f %8.2f\n", "commands/s", road.per_second,
              small.per_second, same.per_second, ratio(road.per_second, small.per_second),
              ratio(road.per_second, same.per_second));
  const std::pair<const char*, double Figures::*> rows[] = {{"latency p50 (ms)", &Figures::p50},
                                                            {"latency p99 (ms)", &Figures::p99},
                                                            {"latency max (ms)", &Figures::max}};
  for (const auto& [name, field] : rows) {
    std::printf("  %-24s %10.2f %10.2f %10.2f %8.2f %8.2f\n", name, road.*field, small.*field,
                same.*field, ratio(road.*field, small.*field), ratio(road.*field, same.*field));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  if (auto why = Road::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "roundtrip_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  const bool own_network = PrivateNetwork();

  std::atomic<Results*> current{nullptr};
  std::atomic<std::size_t> last_result_size{0};
  testsupport::RoadOptions options;
  options.log_level = "info";
  options.nodes = static_cast<std::size_t>(args.nodes);
  options.bridge_binary = args.bridge;
  options.adapter_binary = args.adapter;
  options.process_timeout = std::chrono::minutes(30);
  Road road(options);
  std::mutex result_mu;
  std::string a_result;
  road.Cloud().SubmissionAnswers().Then(testsupport::Handle([&](common::server::RequestContext& c) {
    if (last_result_size.exchange(c.Body().size()) == 0) {
      std::lock_guard lock(result_mu);
      a_result = c.Body();
    }
    if (Results* r = current.load()) r->Received(c.Body());
    c.String(200, "{}");
  }));
  if (auto why = road.Start(); !why.empty()) {
    std::fprintf(stderr, "roundtrip_bench: the road does not start: %s\n", why.c_str());
    return 1;
  }
  const pid_t bridge = road.Proc(Road::Service::kBridge)->Pid();
  const pid_t adapter = road.Proc(Road::Service::kAdapter)->Pid();

  long next = 0;
  auto send = [&](Results& results) {
    const std::string id = "rt-" + std::to_string(next++);
    results.Sent(id);
    return road.SendQuery(id);
  };
  // One command first, so that idle means after start-up and first use; it
  // also shows the bytes of a command on the road.
  {
    Slots slots(1);
    Results results(slots);
    current = &results;
    if (!slots.Acquire(Clock::now() + 1s) || !send(results) || !slots.WaitAllFree(1, 60s)) {
      std::fprintf(stderr, "roundtrip_bench: the first command did not come back\n%s\n",
                   road.Dump().c_str());
      return 1;
    }
    current = nullptr;
  }
  RoadBytes bytes;
  {
    const auto payload = Road::DefaultQuery();
    const std::string not_after = testsupport::NotAfter(60s);
    const auto envelope =
        testsupport::Envelope(Road::kAdapterName, not_after, "query_corvanedb", payload);
    bytes.event = std::string("event: workload\nid: rt-0\ndata: \n\n").size() +
                  testsupport::Base64Encode(envelope.dump()).size();
    bytes.forward = nlohmann::ordered_json{{"id", "rt-0"},
                                           {"not_after", not_after},
                                           {"operation", "query_corvanedb"},
                                           {"data", payload}}
                        .dump()
                        .size();
    platform::http::ClientOptions db_options;
    db_options.tls.system_roots = false;
    db_options.tls.roots = platform::http::ParseCertificates(road.Database().CaPem());
    auto db = platform::http::Client::New(db_options);
    for (const auto& q : road.Database().Queries()) {
      platform::http::Request req;
      req.method = "POST";
      req.url = road.Database().BaseUrl() + testsupport::FakeCorvaneDB::kQueryPath;
      req.headers = {{"Content-Type", "application/json"}};
      req.body = q.body;
      auto answer = db.ok() ? db->Do(common::Context::Background(), req)
                            : common::Result<platform::http::Response>(db.error());
      if (!answer.ok()) {
        std::fprintf(stderr, "roundtrip_bench: the database does not answer: %s\n",
                     answer.error().Text().c_str());
        return 1;
      }
      bytes.queries.emplace_back(q.body.size(), answer->body.size());
      bytes.answer_rows += Count(answer->body, R"("certname")");
    }
    std::lock_guard lock(result_mu);
    bytes.result = a_result.size();
    bytes.result_rows = Count(a_result, R"("certname")");
  }
  road.Database().ClearLog();
  std::this_thread::sleep_for(2s);
  const auto bridge_idle = testsupport::Memory(bridge);
  const auto adapter_idle = testsupport::Memory(adapter);

  auto snapshot = [&](Results& results) {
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

  bool send_failed = false;
  std::vector<std::string> lost;
  // The load: the sender keeps `outstanding` commands on the road.
  auto run_road = [&](const Phase& phase) {
    Slots slots(phase.outstanding);
    Results results(slots);
    current = &results;
    std::atomic<bool> stop{false};
    std::atomic<bool> failed_send{false};
    std::thread sender([&] {
      auto last_clear = Clock::now();
      while (!stop) {
        if (!slots.Acquire(Clock::now() + 100ms)) {
          results.Expire(10s);
          continue;
        }
        if (!send(results)) {
          failed_send = true;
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
    std::this_thread::sleep_for(std::chrono::seconds(phase.warmup));
    results.Measure(true);
    const Counters before = snapshot(results);
    RoadRun run;
    for (int s = 0; s < phase.seconds; ++s) {
      std::this_thread::sleep_for(1s);
      if (s == phase.seconds / 2) {
        run.bridge_load = testsupport::Memory(bridge);
        run.adapter_load = testsupport::Memory(adapter);
      }
    }
    const Counters after = snapshot(results);
    results.Measure(false);
    stop = true;
    sender.join();
    // Commands the bridge dropped never come back; they count as lost.
    if (!slots.WaitAllFree(phase.outstanding, 30s)) results.Expire(Clock::duration::zero());
    send_failed = send_failed || failed_send;
    current = nullptr;
    const auto missing = results.Missing();
    lost.insert(lost.end(), missing.begin(), missing.end());
    run.lost = missing.size();

    long failed = 0;
    auto lat = results.TakeLatencies(failed);
    run.figures = Summarise(after.done - before.done, after.at - before.at, lat);
    run.figures.failed = failed;
    const double n = static_cast<double>(std::max(1L, run.figures.commands));
    auto per_command_ms = [&](std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
      return std::chrono::duration<double, std::milli>(b - a).count() / n;
    };
    run.bridge_ms = per_command_ms(before.bridge_cpu, after.bridge_cpu);
    run.adapter_ms = per_command_ms(before.adapter_cpu, after.adapter_cpu);
    run.bench_ms = per_command_ms(before.bench_cpu, after.bench_cpu);
    run.cloud_hs = (after.cloud_handshakes - before.cloud_handshakes) / n;
    run.db_hs = (after.db_handshakes - before.db_handshakes) / n;
    run.all_opens = static_cast<double>(after.opens - before.opens) / n;
    return run;
  };

  const Phase main_phase{args.outstanding, args.seconds, args.warmup};
  const Phase one_phase{1, args.seconds, args.warmup};
  const bool one_too = args.outstanding != 1;
  const RoadRun main_run = run_road(main_phase);
  std::optional<RoadRun> one_run;
  if (one_too) one_run = run_road(one_phase);

  // What the services logged about commands that never came back.
  for (const auto& id : lost) {
    for (auto service : {Road::Service::kBridge, Road::Service::kAdapter}) {
      for (const auto& e : road.Log(service)) {
        if (e.value("event_id", "") == id)
          std::fprintf(stderr, "lost %s: %s\n", id.c_str(), e.dump().c_str());
      }
    }
  }
  // A worker still finishing a command whose result is already back holds
  // its place: the pool may be full with fewer than its 16 commands out.
  const std::size_t dropped =
      road.LogWith(Road::Service::kBridge, "Command pool full, event dropped").size();
  const auto bridge_exit = road.Stop(Road::Service::kBridge);
  const auto adapter_exit = road.Stop(Road::Service::kAdapter);

  const Figures small = Limit(main_phase);
  const Figures same = SameBytesLimit(main_phase, bytes);
  std::optional<Figures> small_one, same_one;
  if (one_too) {
    small_one = Limit(one_phase);
    same_one = SameBytesLimit(one_phase, bytes);
  }

  std::printf(
      "\nround trip of inventory queries: cloud -> hv-bridge -> kx-adapter -> database -> "
      "back; %d nodes; %d s measured after %d s warm-up per phase; on %s\n",
      args.nodes, args.seconds, args.warmup, Cpus().c_str());
  std::printf("bytes of one command: event %zu, forwarded %zu, database", bytes.event,
              bytes.forward);
  for (const auto& [query, answer] : bytes.queries) std::printf(" %zu/%zu", query, answer);
  std::printf(", result %zu (%zu rows of %zu in the answers)\n", bytes.result, bytes.result_rows,
              bytes.answer_rows);
  std::printf("limits: small = four 400-byte mTLS requests in a row through common/server;\n");
  std::printf(
      "        same-bytes = the event on a stream, then five HTTPS exchanges in a row with the\n"
      "        road's body sizes, through common/server and the services' client\n");
  std::printf("goals (2 cores, %d outstanding): >= 1000 commands/s, >= 0.50 of same-bytes;\n",
              main_phase.outstanding);
  std::printf("       one outstanding: p50 <= 2x the same-bytes p50\n");
  auto print_run = [&](const char* title, const RoadRun& run, const Figures& s, const Figures& b) {
    std::printf("\n%s\n", title);
    PrintRatios("", run.figures, s, b);
    std::printf("  commands measured %ld, failed %ld, lost %zu\n", run.figures.commands,
                run.figures.failed, run.lost);
    std::printf(
        "  CPU per command (ms): hv-bridge %.3f, kx-adapter %.3f, this process (fake cloud, "
        "database, load) %.3f\n",
        run.bridge_ms, run.adapter_ms, run.bench_ms);
    std::printf(
        "  kx-adapter %.3f us per inventory row (%zu answer rows); hv-bridge %.2f ns per result "
        "byte\n",
        run.adapter_ms * 1000.0 / static_cast<double>(std::max<std::size_t>(1, bytes.answer_rows)),
        bytes.answer_rows,
        run.bridge_ms * 1e6 / static_cast<double>(std::max<std::size_t>(1, bytes.result)));
    std::printf(
        "  new TLS handshakes per command (goal 0): bridge -> cloud %.4f, adapter -> "
        "database %.4f",
        run.cloud_hs, run.db_hs);
    if (own_network) {
      std::printf(", bridge <-> adapter %.4f, all connections %.4f\n",
                  run.all_opens - run.cloud_hs - run.db_hs, run.all_opens);
    } else {
      std::printf(" (no network namespace of our own: bridge <-> adapter not counted)\n");
    }
  };
  const std::string main_title = std::to_string(main_phase.outstanding) + " outstanding";
  print_run(main_title.c_str(), main_run, small, same);
  if (one_run) print_run("1 outstanding", *one_run, *small_one, *same_one);
  std::printf("\ncommands dropped by the bridge's full command pool: %zu%s\n", dropped,
              send_failed ? "; the event stream went away" : "");
  std::printf("resident memory (goal idle <= 8 MiB per service):\n");
  PrintMemory("idle", "hv-bridge", bridge_idle);
  PrintMemory("idle", "kx-adapter", adapter_idle);
  PrintMemory("load", "hv-bridge", main_run.bridge_load);
  PrintMemory("load", "kx-adapter", main_run.adapter_load);
  const bool clean =
      bridge_exit && bridge_exit->Exited(0) && adapter_exit && adapter_exit->Exited(0);
  if (!clean) std::printf("a service did not stop cleanly on SIGTERM\n");
  std::fflush(stdout);
  return clean && !send_failed && lost.size() == dropped ? 0 : 1;
}
