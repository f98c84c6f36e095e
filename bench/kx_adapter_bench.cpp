// Inventory queries per second through a running kx-adapter, between the
// fake bridge and a fake inventory database that answers at once, at 1, 8
// and 64 events in flight; and the adapter's resident memory when idle.
//
// Each client keeps one event in flight: it posts the event and waits until
// the adapter's result for it reaches the bridge. The adapter runs with its
// defaults (8 workers, 200 queue slots) in a private mount namespace when
// that is possible, else configured through its environment only.

#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/httpclient/httpclient.hpp"
#include "common/protocol/protocol.hpp"
#include "common/tlsconfig/tlsconfig.hpp"
#include "testsupport/fake_bridge.hpp"
#include "testsupport/fake_corvanedb.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/sandbox.hpp"
#include "testsupport/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Results as the bridge receives them, by event id.
class Arrivals {
 public:
  // Records a result and wakes the waiters. Every client sleeps on the one condition variable with
  // an id of its own, so notify_one could wake a client whose id has not come and leave the right
  // one asleep until its timeout.
  void Add(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      done_.insert(id);
    }
    cv_.notify_all();
  }
  // Waits until `id` has been added, and returns false on timeout. A result that arrives before
  // its client starts waiting is not missed, because the set remembers it and the predicate is
  // tested before the first sleep.
  bool Wait(const std::string& id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const bool ok = cv_.wait_for(lock, timeout, [&] { return done_.count(id) > 0; });
    // Taking the id out on both paths keeps the set from growing with the number of queries. A
    // result that comes after its timeout stays behind, which does no harm as ids are not reused.
    done_.erase(id);
    return ok;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> done_;
};

// Reads the status file into a map of texts, units included: a line "VmRSS:\t  5120 kB" becomes
// the entry "VmRSS" with "5120 kB". If the process has gone the map is empty, and operator[] then
// prints as an empty text.
std::map<std::string, std::string> ProcStatus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    out[line.substr(0, colon)] = value;
  }
  return out;
}

}  // namespace

int main() {
  testsupport::FakeBridge bridge;
  Arrivals arrivals;
  bridge.Submits().Clear().Then(testsupport::Handle([&](common::server::RequestContext& c) {
    // The result is handed over before the 202 is written, so a client may post its next event
    // while the adapter still waits for this answer. A body that does not parse is also answered
    // with 202, and its client then runs into its timeout.
    if (auto r = common::protocol::UnmarshalAdapterResponse(c.Body()); r.ok()) {
      arrivals.Add(r->ID);
    }
    c.Status(202);
    c.WriteHeaderNow();
  }));
  testsupport::PlatformPki platform;
  testsupport::FakeCorvaneDB db({.pki = &platform});
  db.AnswerEveryQuery(testsupport::RespondJSON(
      200, nlohmann::ordered_json::parse(
               R"([{"certname":"node-1","report_timestamp":"2024-01-01T00:00:00Z"},)"
               R"({"certname":"node-2","report_timestamp":"2024-01-01T00:00:01Z"}])")));

  testsupport::Sandbox box;
  const auto pki = bridge.WritePki(box.Dir() / "pki");
  const auto corvane_ca = box.Dir().Write("corvane/ca.pem", platform.CaPem());
  std::filesystem::create_directories(box.Dir() / "log");
  const std::uint16_t port = testsupport::FreeLoopbackPort();
  auto options = box.Options(KX_ADAPTER_BIN, {});
  // The environment alone configures it: no file is needed.
  options.env["KX_ADAPTER_SERVER_HOST"] = "127.0.0.1";
  options.env["KX_ADAPTER_SERVER_PORT"] = std::to_string(port);
  options.env["KX_ADAPTER_PKI_CA"] = pki.ca.string();
  options.env["KX_ADAPTER_PKI_CERT"] = pki.cert.string();
  options.env["KX_ADAPTER_PKI_KEY"] = pki.key.string();
  options.env["KX_ADAPTER_LOG_DIR"] = (box.Dir() / "log").string();
  options.env["KX_ADAPTER_LOG_LEVEL"] = "info";
  options.env["KX_ADAPTER_CORVANEDB"] = db.BaseUrl();
  options.env["KX_ADAPTER_CORVANE_CA"] = corvane_ca.string();
  options.env["KX_ADAPTER_BRIDGE_SUBMIT_URL"] = bridge.SubmitUrl();
  options.timeout = std::chrono::minutes(10);
  auto adapter = testsupport::Process::Start(options);

  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/bridge/v1/event";
  auto tls = common::tlsconfig::ClientTLS(pki.ca.string(), pki.cert.string(), pki.key.string(),
                                          true, 0, {});
  if (!tls.ok()) {
    std::fprintf(stderr, "bench: %s\n", tls.error().Text().c_str());
    return 1;
  }
  // An HTTP answer of whatever status shows that the adapter is listening; the empty object is
  // only there to have something to post.
  const bool up = testsupport::WaitFor(
      [&] {
        auto r = bridge.PostEvent(url, "{}", 1s);
        return r.ok();
      },
      20s, 20ms);
  if (!up) {
    std::fprintf(stderr, "bench: kx-adapter did not start:\n%s\n",
                 adapter->Output(testsupport::OutputStream::kStderr).c_str());
    return 1;
  }

  // Idle memory: after start-up and one request, before any load.
  std::this_thread::sleep_for(1s);
  auto idle = ProcStatus(adapter->Pid());
  std::printf("kx-adapter idle: VmRSS %s, VmHWM %s, threads %s (goal: RSS <= 8 MiB)\n",
              idle["VmRSS"].c_str(), idle["VmHWM"].c_str(), idle["Threads"].c_str());
  std::fflush(stdout);

  const std::string data = R"({"version":"v1","parameters":[{"credentials":{"token":"t"},)"
                           R"("query_elements":["nodes.report_timestamp"]}]})";
  // Shared by all rounds, so an id never repeats and a late result from one round cannot satisfy a
  // client of the next.
  std::atomic<long> next{0};
  for (int concurrency : {1, 8, 64}) {
    const auto duration = 5s;
    std::atomic<long> completed{0};
    std::atomic<long> failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < concurrency; ++i) {
      clients.emplace_back([&] {
        auto client = common::httpclient::New(*tls, {common::httpclient::WithTimeout(30s)});
        if (!client.ok()) return;
        // The time is checked only before a post, so an event in flight when the five seconds end
        // is still waited for and counted.
        while (Clock::now() - start < duration) {
          const std::string id = "bench-" + std::to_string(next++);
          common::httpclient::Request req;
          req.method = "POST";
          req.url = url;
          req.headers = {{"Content-Type", "application/json"}};
          req.body = testsupport::FakeBridge::EventBody(id, "query_corvanedb", data);
          auto r = client->Do(common::Context::Background(), req);
          // The tests run in this order so that only an accepted event is waited for; a refused
          // one fails at once instead of costing 30 seconds.
          if (!r.ok() || r->status != 202 || !arrivals.Wait(id, 30s)) {
            ++failed;
            continue;
          }
          ++completed;
        }
      });
    }
    for (auto& t : clients) t.join();
    // Taken after the joins, because the last events finish past the nominal duration: 52,000
    // queries in 5.2 s are 10,000 per second, where dividing by 5 would give 10,400.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Read once the clients have finished, so this is the memory the adapter keeps after the
    // round, not a sample from the middle of it.
    auto busy = ProcStatus(adapter->Pid());
    std::printf(
        "kx-adapter inventory queries: %2d in flight: %8.0f queries/s (%ld done, %ld failed); "
        "VmRSS %s, threads %s\n",
        concurrency, static_cast<double>(completed) / secs, completed.load(), failed.load(),
        busy["VmRSS"].c_str(), busy["Threads"].c_str());
    std::fflush(stdout);
    // Emptied between rounds so that the records of one round do not pile up in this process
    // during the next.
    bridge.Peer().ClearLog();
    db.ClearLog();
  }
  adapter->Signal(SIGTERM);
  auto end = adapter->Wait();
  // Only the adapter's exit decides the status here; failed queries show up in the printed figures
  // alone.
  if (!end.Exited(0)) {
    std::fprintf(stderr, "bench: kx-adapter ended badly: %s\n", end.Describe().c_str());
    return 1;
  }
  return 0;
}
