/*
 * Runs a fake cloud, a fake database and the bridge and adapter services inside one process, so
 * that a test can break, stop and restart parts of the path. A query leaves through the fake
 * cloud's stream, and the reports posted back land in the ledger, which counts arrivals and
 * accepted reports under one mutex. Each service runs on its own thread, under a context whose
 * cancellation ends it. The road fixes ports, certificates and configuration at construction, so a
 * restarted service finds its peers unchanged. The check functions then compare the ledger's
 * counts with the ids a test sent.
 */
#include "in_process_road.hpp"

#include <condition_variable>
#include <stdexcept>
#include <utility>

#include "adapter/adapter.hpp"
#include "bridge/bridge.hpp"
#include "common/service/run.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/wait.hpp"

namespace road {

namespace {

using Json = nlohmann::ordered_json;

// The capability request of one inventory query.
Json QueryPayload() {
  return Json::parse(R"({"version":"v1","parameters":[{"query_elements":["nodes.x"]}]})");
}

}  // namespace

// ---- CloudLedger

CloudLedger::CloudLedger(testsupport::FakeCloud& cloud) {
  // The handler captures this, so the ledger has to outlive the cloud's server; the road's
  // destructor keeps that order.
  cloud.SubmissionAnswers().Clear().Then(
      testsupport::Handle([this](common::server::RequestContext& c) { Serve(c); }));
}

void CloudLedger::SetRule(Rule rule) {
  std::lock_guard lock(mu_);
  rule_ = std::move(rule);
}

void CloudLedger::HoldBy(std::shared_ptr<testsupport::Gate> gate) {
  std::lock_guard lock(mu_);
  // Earlier gates stay in gates_ after being replaced, because requests may still be waiting on
  // them and Close has to release those too. Passing nullptr clears only gate_: reports already
  // held stay with the gate they picked up.
  if (gate) gates_.push_back(gate);
  gate_ = std::move(gate);
}

void CloudLedger::Close() {
  std::vector<std::shared_ptr<testsupport::Gate>> gates;
  {
    std::lock_guard lock(mu_);
    // Set before any gate is released, so a handler woken by Close finds closed_ true and drops
    // its connection instead of counting the report.
    closed_ = true;
    gates.swap(gates_);
  }
  // Released after mu_ is dropped, since the woken handlers need that mutex themselves.
  for (const auto& g : gates) g->Release();
}

void CloudLedger::Serve(common::server::RequestContext& c) {
  // With exceptions turned off, a malformed body parses to a discarded value, which is not an
  // object. Such a report, like one without a string id, is counted under the empty id.
  const auto body = nlohmann::json::parse(c.Body(), nullptr, false);
  const std::string id = body.is_object() && body.contains("id") && body["id"].is_string()
                             ? body["id"].get<std::string>()
                             : std::string();
  int status = 200;
  std::shared_ptr<testsupport::Gate> gate;
  {
    std::lock_guard lock(mu_);
    // Counted before the gate, so WaitForAttempts can see a report whose answer is still held.
    // With a rule giving 503 on attempt 1 and 200 afterwards, two reports of one id leave Attempts
    // at 2 and Accepted at 1.
    const int attempt = ++attempts_[id];
    // The rule runs with mu_ held, so it must not call back into the ledger: the mutex is not
    // recursive. The status is settled here, and a later SetRule does not alter a report already
    // waiting at a gate.
    if (rule_) status = rule_(id, attempt);
    gate = gate_;
  }
  // Waits without mu_, so that tests can read counts and change the rule or gate meanwhile. A
  // failed Pass closes the connection and leaves the report as an attempt only.
  if (gate && !gate->Pass(c.Ctx())) {
    c.CloseConnection();
    return;
  }
  if (status == 200) {
    std::lock_guard lock(mu_);
    if (closed_) {
      c.CloseConnection();
      return;
    }
    // Recorded before the answer is sent, so a test may see the report as accepted slightly before
    // the bridge receives its 200.
    ++accepted_[id];
    reports_[id] = body;
  }
  c.JSON(status, Json::object());
}

int CloudLedger::Attempts(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(id);
  return it == attempts_.end() ? 0 : it->second;
}

int CloudLedger::Accepted(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = accepted_.find(id);
  return it == accepted_.end() ? 0 : it->second;
}

nlohmann::json CloudLedger::Report(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = reports_.find(id);
  // Null JSON stands for an id with no accepted report; refused reports are not stored.
  return it == reports_.end() ? nlohmann::json() : it->second;
}

std::map<std::string, int> CloudLedger::Taken() const {
  std::lock_guard lock(mu_);
  std::map<std::string, int> taken;
  // Walks attempts_ rather than accepted_, so refused ids are kept with 0. Attempts {a: 3, b: 1}
  // and accepted {a: 1} give {a: 1, b: 0}.
  for (const auto& [id, n] : attempts_) {
    auto it = accepted_.find(id);
    taken[id] = it == accepted_.end() ? 0 : it->second;
  }
  return taken;
}

bool CloudLedger::WaitForAccepted(const std::string& id, std::chrono::milliseconds timeout) const {
  // Each poll takes and releases mu_ inside Accepted, so handlers can make progress during the
  // wait.
  return testsupport::WaitFor([&] { return Accepted(id) > 0; }, timeout);
}

bool CloudLedger::WaitForAttempts(const std::string& id, int n,
                                  std::chrono::milliseconds timeout) const {
  return testsupport::WaitFor([&] { return Attempts(id) >= n; }, timeout);
}

// For sent {q-1, q-2, q-3}, lost {q-3} and taken {q-1: 1, q-2: 2, q-4: 0}, the faults are "q-2:
// reported 2 times" and "q-4: reported but never sent". An id listed twice in sent is checked
// twice.
std::vector<std::string> CheckReports(const TakenReports& taken,
                                      const std::vector<std::string>& sent,
                                      const std::set<std::string>& lost) {
  std::vector<std::string> faults;
  const std::set<std::string> known(sent.begin(), sent.end());
  for (const auto& id : sent) {
    auto it = taken.find(id);
    const int n = it == taken.end() ? 0 : it->second;
    if (lost.count(id) != 0) {
      if (n != 0) faults.push_back(id + ": expected lost, reported " + std::to_string(n));
    } else if (n != 1) {
      faults.push_back(id + ": reported " + std::to_string(n) + " times");
    }
  }
  for (const auto& [id, n] : taken) {
    // The count is not looked at: an unknown id is a fault even if the cloud refused it. An id
    // named in lost but missing from sent also ends up here if it arrived.
    if (known.count(id) == 0) faults.push_back(id + ": reported but never sent");
  }
  return faults;
}

std::vector<std::string> CheckLedger(const CloudLedger& ledger,
                                     const std::vector<std::string>& sent,
                                     const std::set<std::string>& lost) {
  return CheckReports(ledger.Taken(), sent, lost);
}

// ---- one service: its real run on a thread of its own

class InProcessRoad::Service {
 public:
  // Runs the description with the road's logger, its configuration in place
  // of the file, and a server that waits for its port; returns once the
  // server listens.
  template <class Config>
  Service(common::service::Description<Config> d, Config cfg,
          std::shared_ptr<testsupport::SpyLogger> log) {
    auto [ctx, cancel] = common::WithCancel(common::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // Ignores the path it is given and returns a copy of the captured configuration, so no
    // configuration file has to exist.
    d.Load = [cfg = std::move(cfg)](const std::string&, std::string_view) {
      return common::Result<Config>(cfg);
    };
    d.Hooks.OpenLogger = [log](const common::config::LoggingConfig&, std::string_view,
                               const std::string&) {
      return common::Result<std::shared_ptr<common::logger::Interface>>(log);
    };
    d.Hooks.PrepareServer = [this](common::server::HTTPServer& server) -> common::Status {
      server.io_threads = 2;
      // A restarted service binds the port its predecessor has just released.
      const bool bound = testsupport::WaitFor([&] { return server.Listen().ok(); }, kWait, 20ms);
      if (!bound) return common::Error("cannot listen on " + server.Address());
      // Reached only once the port is bound; this is what lets the constructor return.
      Mark(true);
      return {};
    };
    runner_ = std::thread([this, d = std::move(d)] {
      // Stored before Mark(false), so whoever sees ended_ or joins the thread can read the
      // finished result.
      result_ = common::service::Run(ctx_, d);
      Mark(false);
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return listening_ || ended_; });
    // Tests listening_, not ended_: a service that listened and has already ended counts as
    // started, and Stop hands out its result.
    if (!listening_) {
      lock.unlock();
      // A throwing constructor skips the destructor, and destroying a joinable std::thread
      // terminates the process, so the join has to happen here.
      runner_.join();
      throw std::runtime_error("service did not start: " + result_.error().Text());
    }
  }
  ~Service() { (void)Stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // May be called again, as the destructor does after StopBridge or StopAdapter: the join is
  // skipped and the same result returned. Reading result_ needs no lock once the thread is joined.
  common::Status Stop() {
    cancel_();
    if (runner_.joinable()) runner_.join();
    return result_;
  }

 private:
  // Both flags only ever go from false to true; ending does not clear listening_.
  void Mark(bool listening) {
    {
      std::lock_guard lock(mu_);
      (listening ? listening_ : ended_) = true;
    }
    changed_.notify_all();
  }

  common::Context ctx_ = common::Context::Background();
  common::Canceller cancel_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool listening_ = false;
  bool ended_ = false;
  common::Status result_;
  std::thread runner_;
};

// ---- the road

InProcessRoad::InProcessRoad(RoadTiming timing)
    : timing_(std::move(timing)), platform_(testsupport::RandomLoopbackHost()) {
  std::filesystem::create_directories(dir_ / "pki");
  pki_ = ca_.Issue().WritePemFiles(dir_ / "pki", "shared");
  testsupport::FakeCloudOptions cloud_options;
  // The services present certificates issued by ca_, so the cloud is given that authority to check
  // its clients against.
  cloud_options.client_ca_pem = ca_.CertPem();
  cloud_ = std::make_unique<testsupport::FakeCloud>(cloud_options);
  ledger_ = std::make_unique<CloudLedger>(*cloud_);
  testsupport::FakeServiceOptions db_options;
  db_options.pki = &platform_;
  db_ = std::make_unique<testsupport::FakeCorvaneDB>(db_options);
  db_->SetNodes(testsupport::GenerateInventory(5));

  // Both ports are chosen before either configuration is filled in, because each service's
  // configuration holds the other's address.
  const std::uint16_t bridge_port = testsupport::FreeLoopbackPort();
  const std::uint16_t adapter_port = testsupport::FreeLoopbackPort();
  const std::string cloud_certs = dir_.Write("cloud-roots.pem", cloud_->CaPem()).string();
  const std::string corvane_ca = dir_.Write("corvane-ca.pem", platform_.CaPem()).string();

  for (common::config::CommonConfig* c :
       {static_cast<common::config::CommonConfig*>(&bridge_cfg_),
        static_cast<common::config::CommonConfig*>(&adapter_cfg_)}) {
    c->Server.Host = "127.0.0.1";
    c->PKI = {pki_.ca.string(), pki_.cert.string(), pki_.key.string()};
    c->Logging.Level = "debug";
  }
  bridge_cfg_.Server.Port = bridge_port;
  bridge_cfg_.Logging.Dir = (dir_ / "bridge-log").string();
  bridge_cfg_.DataDir = (dir_ / "bridge-data").string();
  bridge_cfg_.BridgeID = "bridge-1";
  bridge_cfg_.URLs.SSEURL = cloud_->SseUrl();
  bridge_cfg_.URLs.SubmissionURL = cloud_->SubmissionUrl();
  bridge_cfg_.CloudCerts = cloud_certs;
  bridge_cfg_.HeadersPath = (dir_ / "headers.yaml").string();
  bridge_cfg_.Adapters = {
      {kAdapterName, "https://127.0.0.1:" + std::to_string(adapter_port) + "/bridge/v1/event"},
      {kGoneAdapterName, "https://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) +
                             "/bridge/v1/event"}};
  bridge_cfg_.SSETimeout = "1h";
  bridge_cfg_.SSEIdleTimeout = timing_.sse_idle_timeout;

  adapter_cfg_.Server.Port = adapter_port;
  adapter_cfg_.Logging.Dir = (dir_ / "adapter-log").string();
  adapter_cfg_.DataDir = (dir_ / "adapter-data").string();
  adapter_cfg_.CorvaneDB = db_->BaseUrl();
  adapter_cfg_.CorvaneCA = corvane_ca;
  adapter_cfg_.Bridge.SubmitURL =
      "https://127.0.0.1:" + std::to_string(bridge_port) + "/bridge/v1/submit";
  adapter_cfg_.PoolSize = timing_.adapter_pool_size;
  adapter_cfg_.QueueSize = timing_.adapter_queue_size;
  std::filesystem::create_directories(bridge_cfg_.Logging.Dir);
  std::filesystem::create_directories(adapter_cfg_.Logging.Dir);
}

InProcessRoad::~InProcessRoad() {
  // The bridge first, so that no stream client reconnects to a closing cloud.
  bridge_.reset();
  adapter_.reset();
  // The cloud's handlers use the ledger until its server has stopped.
  ledger_->Close();
  // Reset explicitly because ledger_ is declared after cloud_ and would otherwise be destroyed
  // first, while handlers could still call it.
  cloud_.reset();
}

void InProcessRoad::StartBridge() {
  // The old instance must be gone before the new one is built. Assignment alone would construct
  // the new service first, and it would wait in vain for a port its predecessor still holds.
  bridge_.reset();
  bridge::sse::Timing stream;
  stream.initial_delay = 20ms;
  stream.max_delay = 100ms;
  bridge::Layout layout;
  layout.ConfigPath = (dir_ / "hv-bridge.yaml").string();
  layout.HeadersPath = bridge_cfg_.HeadersPath;
  layout.RegistrationTokenPath = (dir_ / "registration-token").string();
  bridge_ = std::make_unique<Service>(
      bridge::Describe(layout, {bridge::WithRetryDelays(timing_.bridge_retry_delays),
                                bridge::WithStreamTiming(stream),
                                bridge::WithPoolSize(timing_.bridge_pool_size)}),
      bridge_cfg_, bridge_log_);
}

common::Status InProcessRoad::StopBridge() {
  if (!bridge_) return {};
  auto st = bridge_->Stop();
  bridge_.reset();
  return st;
}

void InProcessRoad::StartAdapter() {
  // Frees the adapter's port before the new instance tries to bind it, as in StartBridge.
  adapter_.reset();
  adapter::Layout layout;
  layout.ConfigPath = (dir_ / "kx-adapter.yaml").string();
  adapter_ = std::make_unique<Service>(
      adapter::Describe(
          layout, {adapter::WithWorkerOptions(
                      {adapter::worker::WithRetryDelay(timing_.adapter_retry_delay),
                       adapter::worker::WithSubmitRetryDelay(timing_.adapter_submit_delay)})}),
      adapter_cfg_, adapter_log_);
}

common::Status InProcessRoad::StopAdapter() {
  if (!adapter_) return {};
  auto st = adapter_->Stop();
  adapter_.reset();
  return st;
}

bool InProcessRoad::SendQuery(const std::string& id, const std::string& destination) {
  return cloud_->SendCommand("workload", id,
                             testsupport::Envelope(destination, testsupport::NotAfter(600s),
                                                   "query_corvanedb", QueryPayload()));
}

bool InProcessRoad::SendManagement(const std::string& id, const std::string& operation,
                                   const nlohmann::ordered_json& payload) {
  return cloud_->SendCommand(
      "management", id,
      testsupport::Envelope(bridge_cfg_.BridgeID, testsupport::NotAfter(600s), operation, payload));
}

namespace {

bool WaitForEventLog(const testsupport::SpyLogger& log, const std::string& message,
                     const std::string& id, std::chrono::milliseconds timeout) {
  return log
      .WaitFor(
          [&](const testsupport::LogEntry& e) {
            // The field's presence is checked first because the entry is const, and indexing a
            // const JSON object by a missing key is not allowed.
            return e.message == message && e.fields.contains("event_id") &&
                   e.fields["event_id"] == id;
          },
          timeout)
      .has_value();
}

}  // namespace

bool InProcessRoad::WaitForBridgeLog(const std::string& message, const std::string& id,
                                     std::chrono::milliseconds timeout) const {
  // The same spy is handed to each new bridge instance, so entries from before and after a restart
  // share one log.
  return WaitForEventLog(*bridge_log_, message, id, timeout);
}

bool InProcessRoad::WaitForAdapterLog(const std::string& message, const std::string& id,
                                      std::chrono::milliseconds timeout) const {
  return WaitForEventLog(*adapter_log_, message, id, timeout);
}

}  // namespace road
