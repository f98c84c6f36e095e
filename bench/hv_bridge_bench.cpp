// hv-bridge figures: the resident memory of an idle bridge that holds its
// event stream open, and the time from SIGTERM to exit while it is busy
// (commands held by a slow adapter, health checks in flight).
//
//   hv_bridge_bench [path/to/hv-bridge]
//
// Runs the bridge on a host of its own (a private mount namespace, so it
// needs root) against the fake cloud.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/bridge_host.hpp"
#include "testsupport/fake_adapter.hpp"
#include "testsupport/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status ("VmRSS", "Threads"), as its number.
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Where the resident memory goes: anonymous and file pages, and the largest
// mappings (smaps), so a figure over the goal can be explained.
void PrintBreakdown(pid_t pid) {
  long pss = -1;
  {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string l;
    while (std::getline(rollup, l)) {
      if (l.rfind("Pss:", 0) == 0) pss = std::stol(l.substr(4));
    }
  }
  std::printf("  RssAnon %ld KiB (private), RssFile %ld KiB (shared libraries), Pss %ld KiB\n",
              StatusField(pid, "RssAnon"), StatusField(pid, "RssFile"), pss);
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> byName;
  std::string line, name;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < 16) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields, name);
      const auto start = name.find_first_not_of(' ');
      name = start == std::string::npos ? "[anon]" : name.substr(start);
      if (name.find('/') != std::string::npos) name = name.substr(name.rfind('/') + 1);
    } else if (line.rfind("Rss:", 0) == 0) {
      byName[name] += std::stol(line.substr(4));
    }
  }
  std::vector<std::pair<long, std::string>> top;
  for (const auto& [n, kb] : byName) top.emplace_back(kb, n);
  std::sort(top.rbegin(), top.rend());
  for (std::size_t i = 0; i < top.size() && i < 12; ++i) {
    std::printf("  %6ld KiB  %s\n", top[i].first, top[i].second.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bin = argc > 1 ? argv[1] : HV_BRIDGE_BIN;
  if (auto why = testsupport::BridgeHost::Unavailable(); !why.empty()) {
    std::cerr << "hv_bridge_bench: skipped: " << why << "\n";
    return 0;
  }
  testsupport::BridgeHost host;

  // An adapter that holds every command until the bridge stops.
  testsupport::FakeAdapterOptions adapterOptions;
  adapterOptions.server_leaf = host.Shared();
  adapterOptions.client_ca_pem = host.Ca().CertPem();
  testsupport::FakeAdapter adapter(adapterOptions);
  auto never = std::make_shared<testsupport::Gate>();
  adapter.Events().Then(testsupport::HeldBy(never, testsupport::Respond(202)));

  auto settings = host.Settings();
  settings.log_level = "info";
  settings.adapters = {{"adapter-1", adapter.EventUrl()}};
  host.WriteConfig(settings);
  auto bridge = host.Start(bin, {}, 120s);
  if (!host.Cloud().WaitForLiveStreams(1, 20s) ||
      !host.WaitForLog("SSE connection established", 20s)) {
    std::cerr << "hv_bridge_bench: no stream: " << bridge->Wait().Describe() << "\n";
    return 1;
  }

  // Idle with the stream open: heartbeats only.
  for (int i = 0; i < 20; ++i) {
    host.Cloud().Heartbeat();
    std::this_thread::sleep_for(100ms);
  }
  const long idleRss = StatusField(bridge->Pid(), "VmRSS");
  const long idleThreads = StatusField(bridge->Pid(), "Threads");
  const long idleHwm = StatusField(bridge->Pid(), "VmHWM");
  std::printf("hv-bridge idle, where the memory goes:\n");
  PrintBreakdown(bridge->Pid());

  // Load: commands that occupy every command worker, and health checks.
  for (int i = 0; i < 24; ++i) {
    host.Cloud().SendCommand(
        "workload", "bench-" + std::to_string(i),
        testsupport::Envelope("adapter-1", testsupport::NotAfter(3600s), "query", {}));
  }
  testsupport::WaitFor([&] { return never->Waiting() >= 8; }, 10s);
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&host, &stop] {
      while (!stop.load()) (void)host.Get("/healthz");
    });
  }
  std::this_thread::sleep_for(500ms);
  const long busyRss = StatusField(bridge->Pid(), "VmRSS");
  const long busyThreads = StatusField(bridge->Pid(), "Threads");
  std::printf("hv-bridge under load, where the memory goes:\n");
  PrintBreakdown(bridge->Pid());

  const auto wall0 = std::chrono::system_clock::now();
  const auto t0 = Clock::now();
  bridge->Signal(SIGTERM);
  auto result = bridge->WaitFor(60s);
  const double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : clients) t.join();
  // The service's own stop ends with its last log line; the process's exit
  // after it also takes down the private mount namespace of the test host.
  double stoppedMs = -1;
  for (const auto& e : host.LogWith("service stopped")) {
    std::tm tm{};
    const std::string t = e.value("time", "");
    if (::strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) continue;
    const double frac = t.size() > 20 ? std::stod("0" + t.substr(19, t.find('Z') - 19)) : 0.0;
    const auto logged = std::chrono::system_clock::from_time_t(::timegm(&tm)) +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(frac));
    stoppedMs = std::chrono::duration<double, std::milli>(logged - wall0).count();
  }
  never->Release();

  std::printf(
      "hv-bridge idle with open stream: VmRSS %ld KiB (%.2f MiB), VmHWM %ld KiB, %ld threads "
      "(goal: 8 MiB or less)\n",
      idleRss, static_cast<double>(idleRss) / 1024.0, idleHwm, idleThreads);
  std::printf(
      "hv-bridge under load: VmRSS %ld KiB, %ld threads, %zu commands held by the adapter\n",
      busyRss, busyThreads, adapter.Log().size());
  std::printf("hv-bridge SIGTERM to \"service stopped\" under load: %.1f ms\n", stoppedMs);
  std::printf(
      "hv-bridge SIGTERM to exit under load: %.1f ms (with the namespace teardown), exit %s\n",
      stopMs, result ? (result->Exited(0) ? "0" : result->Describe().c_str()) : "timed out");
  return result && result->Exited(0) ? 0 : 1;
}
