/*
 * Runs the two services as processes between the fakes and turns what the cloud recorded into
 * CloudRecords. Commands leave through Send on the cloud's event stream, and results are read back
 * from its list of submissions, which the Received methods parse anew at each call. The bridge's
 * process is held here and the adapter's by its AdapterHost, so the methods that take a Service
 * branch between them. The waits for logs and for single ids poll until the condition holds or
 * time runs out.
 */
#include "testsupport/road.hpp"

#include <csignal>
#include <sstream>

#include "testsupport/wait.hpp"

namespace testsupport {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

constexpr auto kStartTimeout = 20s;

// The raw body is always kept. If it is not a JSON object the other members keep their defaults,
// so the record has an empty id but still appears in Received().
CloudRecord ToRecord(const RecordedRequest& r) {
  CloudRecord out;
  out.body = r.body;
  // The false turns parse exceptions off: bad input gives a discarded value, which the next line
  // catches as not being an object.
  const auto j = Json::parse(r.body, nullptr, false);
  if (!j.is_object()) return out;
  out.id = j.value("id", "");
  out.type = j.value("type", "");
  out.operation = j.value("operation", "");
  out.complete = j.value("complete", false);
  out.success = j.value("success", false);
  if (j.contains("data")) out.data = j["data"];
  // A missing "success" counts as false, so an error object is picked up in that case too.
  if (!out.success && out.data.is_object() && out.data.contains("error") &&
      out.data["error"].is_object()) {
    out.error_type = out.data["error"].value("type", "");
    out.error_message = out.data["error"].value("message", "");
  }
  return out;
}

}  // namespace

// Members are built in the order of their declaration. platform_ must precede db_ and status_,
// which are given its address.
Road::Road(RoadOptions options)
    : options_(std::move(options)),
      platform_(RandomLoopbackHost()),
      db_({.pki = &platform_}),
      status_({.pki = &platform_, .port = FakePlatformStatus::kDefaultPort}) {
  if (options_.bridge_binary.empty()) options_.bridge_binary = ROAD_HV_BRIDGE_BIN;
  if (options_.adapter_binary.empty()) options_.adapter_binary = ROAD_KX_ADAPTER_BIN;
  db_.SetNodes(GenerateInventory(options_.nodes));
  // The two services refer to each other: the adapter needs the bridge's submit URL and the bridge
  // needs the adapter's event URL. Both addresses are therefore taken from the hosts here, before
  // either process runs.
  adapter_ = std::make_unique<AdapterHost>(
      AdapterHostOptions{.pki = bridge_.Pki(),
                         .client = bridge_.ClientOptions(),
                         .corvanedb_url = db_.BaseUrl(),
                         .corvane_ca_pem = platform_.CaPem(),
                         .submit_url = bridge_.BaseUrl() + "/bridge/v1/submit",
                         .log_level = options_.log_level});
  bridge_config_ = bridge_.Settings();
  bridge_config_.bridge_id = kBridgeId;
  bridge_config_.log_level = options_.log_level;
  bridge_config_.adapters = {{kAdapterName, adapter_->EventUrl()}};
}

Road::~Road() {
  // The bridge first, so that it stops forwarding to an adapter that is gone.
  (void)Stop(Service::kBridge);
  adapter_.reset();
}

// The adapter comes first, so that it already answers when the bridge opens its event stream and
// commands can flow. If it fails, the bridge is not started.
std::string Road::Start() {
  if (auto why = Start(Service::kAdapter); !why.empty()) return why;
  return Start(Service::kBridge);
}

std::string Road::Start(Service service) {
  return service == Service::kBridge ? StartBridge() : StartAdapter();
}

std::string Road::StartAdapter() {
  return adapter_->Start(options_.adapter_binary, options_.process_timeout);
}

std::string Road::StartBridge() {
  bridge_.WriteConfig(bridge_config_);
  // Counted before the start, because a stream from an earlier run may still be open. With 1
  // counted here, the bridge is up only when there are 2.
  const auto streams = Cloud().LiveStreams();
  bridge_process_ = bridge_.Start(options_.bridge_binary, {}, options_.process_timeout);
  bool ended = false;
  // Also stops when the process has ended, so a bridge that dies at startup is reported without
  // waiting out the 20 seconds. The three waits run in turn, each with that limit of its own.
  const bool up = WaitFor(
                      [&] {
                        ended = bridge_process_->WaitFor(0ms).has_value();
                        return ended || Cloud().LiveStreams() > streams;
                      },
                      kStartTimeout, 20ms) &&
                  !ended && Cloud().WaitForLiveStreams(streams + 1, kStartTimeout) &&
                  bridge_.WaitForServing(kStartTimeout);
  if (up) return {};
  // The process object is kept after a failure, as its stderr is needed for this message.
  return "hv-bridge does not serve with a live event stream\n" + Dump() + "hv-bridge stderr:\n" +
         bridge_process_->Output(OutputStream::kStderr);
}

Process* Road::Proc(Service service) const {
  return service == Service::kBridge ? bridge_process_.get() : adapter_->Process();
}

bool Road::Signal(Service service, int sig) {
  auto* p = Proc(service);
  return p != nullptr && p->Signal(sig);
}

// A process is forgotten only once it has ended. After a timeout it stays, so the caller can send
// a stronger signal and wait again.
std::optional<ProcessResult> Road::WaitForExit(Service service, std::chrono::milliseconds timeout) {
  auto* p = Proc(service);
  if (p == nullptr) return std::nullopt;
  auto r = p->WaitFor(timeout);
  if (!r) return r;
  if (service == Service::kBridge) {
    bridge_process_.reset();
  } else {
    (void)adapter_->Release();
  }
  return r;
}

// The result of Signal can be ignored: for a service that was not started, WaitForExit returns
// nullopt by itself. No SIGKILL follows here when the timeout passes.
std::optional<ProcessResult> Road::Stop(Service service, std::chrono::milliseconds timeout) {
  Signal(service, SIGTERM);
  return WaitForExit(service, timeout);
}

std::vector<nlohmann::json> Road::Log(Service service) const {
  if (service == Service::kBridge) return bridge_.Log();
  std::vector<nlohmann::json> out;
  std::istringstream in(adapter_->Log());
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Lines that do not parse are skipped, such as a last line read while it is still being
    // written.
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> Road::LogWith(Service service, const std::string& message) const {
  std::vector<nlohmann::json> out;
  for (auto& e : Log(service)) {
    // The check for an object comes first because value() throws on other JSON types.
    if (e.is_object() && e.value("message", "") == message) out.push_back(std::move(e));
  }
  return out;
}

// Reads the whole log again every 20 ms. Entries written before the call count too, so to wait for
// another one, pass a count above the number already there.
bool Road::WaitForLog(Service service, const std::string& message,
                      std::chrono::milliseconds timeout, std::size_t count) const {
  return WaitFor([&] { return LogWith(service, message).size() >= count; }, timeout, 20ms);
}

std::string Road::Dump() const {
  std::string out = "--- hv-bridge.log\n";
  for (const auto& e : bridge_.Log()) out += e.dump() + "\n";
  return out + "--- kx-adapter.log\n" + adapter_->Log();
}

Json Road::QueryPayload(const std::vector<std::string>& elements, std::optional<Json> filter) {
  Json parameters = {{"query_elements", elements}};
  if (filter) parameters["filter"] = std::move(*filter);
  // The parameters are an array holding one object:
  // {"version":"v1","parameters":[{"query_elements":[...],"filter":{...}}]}. The filter member is
  // left out when none is given.
  return {{"version", "v1"}, {"parameters", Json::array({parameters})}};
}

Json Road::DefaultQuery() {
  return QueryPayload({"inventory.facts.os.release.major", "nodes.latest_report_status"},
                      Json{{"fact_path", "os.family"},
                           {"match", "in"},
                           {"values", {"RedHat"}},
                           {"label", "family"}});
}

bool Road::Send(const std::string& type, const std::string& id, const Json& envelope) {
  return Cloud().SendCommand(type, id, envelope);
}

bool Road::SendQuery(const std::string& id, const Json& payload, const std::string& not_after) {
  return Send("workload", id, Envelope(kAdapterName, not_after, "query_corvanedb", payload));
}

bool Road::SendCapabilitiesQuery(const std::string& id, const std::string& not_after) {
  return Send("management", id,
              Envelope(kAdapterName, not_after, "capabilities_query",
                       Json{{"version", "v1"}, {"parameters", Json::array()}}));
}

std::vector<CloudRecord> Road::Received() const {
  std::vector<CloudRecord> out;
  for (const auto& r : bridge_.Cloud().Submissions()) out.push_back(ToRecord(r));
  return out;
}

std::vector<CloudRecord> Road::ReceivedFor(const std::string& id) const {
  std::vector<CloudRecord> out;
  for (auto& r : Received()) {
    if (r.id == id) out.push_back(std::move(r));
  }
  return out;
}

std::map<std::string, std::vector<CloudRecord>> Road::ReceivedById() const {
  std::map<std::string, std::vector<CloudRecord>> out;
  // The map copies the id as its key before push_back moves the record. Submissions without a
  // readable id gather under the empty string.
  for (auto& r : Received()) out[r.id].push_back(std::move(r));
  return out;
}

// Any submission with the id ends the wait, a failure report included, so callers still have to
// look at success.
bool Road::WaitForReceived(const std::string& id, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return !ReceivedFor(id).empty(); }, timeout, 10ms);
}

// Counts submissions as the cloud recorded them, so bodies that do not parse are included.
bool Road::WaitForReceivedCount(std::size_t n, std::chrono::milliseconds timeout) const {
  return bridge_.Cloud().WaitForSubmissions(n, timeout);
}

}  // namespace testsupport
