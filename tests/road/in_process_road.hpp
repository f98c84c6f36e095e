#pragma once

// The whole road in one process: the fake cloud, hv-bridge and kx-adapter
// each run by their programs' own start-up (configuration in memory, logs to
// a spy), with real HTTPS between them on loopback, and the fake inventory
// database. Each service can be stopped (as on SIGTERM: its context ends)
// and started again on the same port, and its time constants are short so
// that faults play out in milliseconds.
//
//   InProcessRoad road;
//   road.StartAdapter();
//   road.StartBridge();
//   ASSERT_TRUE(road.Cloud().WaitForLiveStreams(1, kWait));
//   road.SendQuery("q-1");
//   ASSERT_TRUE(road.Reports().WaitForAccepted("q-1", kWait));

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/config/config.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/result.hpp"
#include "testsupport/fake_cloud.hpp"
#include "testsupport/fake_corvanedb.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/spy_logger.hpp"
#include "testsupport/temp_dir.hpp"

namespace road {

using namespace std::chrono_literals;

// Generous bound for every wait on a condition.
inline constexpr std::chrono::milliseconds kWait = 20s;

// The cloud's side of the submissions: what it answered to each report.
// Every report is answered by a rule of its id and attempt (200 unless the
// test says otherwise); a gate holds the answers until it opens.
class CloudLedger {
 public:
  // The status for the attempt-th report (from 1) of an event id.
  using Rule = std::function<int(const std::string& id, int attempt)>;

  explicit CloudLedger(testsupport::FakeCloud& cloud);

  void SetRule(Rule rule);
  // Holds every answer from now on until the gate opens (or the bridge gives
  // up on the request); nullptr answers at once again.
  void HoldBy(std::shared_ptr<testsupport::Gate> gate);

  // Reports of this id that arrived, whatever the answer.
  [[nodiscard]] int Attempts(const std::string& id) const;
  // Reports of this id answered 200: the cloud took them.
  [[nodiscard]] int Accepted(const std::string& id) const;
  // The last report of the id that the cloud took.
  [[nodiscard]] nlohmann::json Report(const std::string& id) const;
  // Reports taken by id, every id that arrived included.
  [[nodiscard]] std::map<std::string, int> Taken() const;
  bool WaitForAccepted(const std::string& id, std::chrono::milliseconds timeout) const;
  bool WaitForAttempts(const std::string& id, int n, std::chrono::milliseconds timeout) const;
  // Lets held answers go without counting them, before the cloud stops.
  void Close();

 private:
  void Serve(common::server::RequestContext& c);

  mutable std::mutex mu_;
  Rule rule_;
  std::shared_ptr<testsupport::Gate> gate_;
  std::vector<std::shared_ptr<testsupport::Gate>> gates_;
  bool closed_ = false;
  std::map<std::string, int> attempts_;
  std::map<std::string, int> accepted_;
  std::map<std::string, nlohmann::json> reports_;
};

// The short time constants of one road.
struct RoadTiming {
  // Bridge: forwarding and failure/management reports.
  std::vector<common::Duration> bridge_retry_delays =
      std::vector<common::Duration>(9, std::chrono::milliseconds(20));
  int bridge_pool_size = 0;      // 0: the command pool's default (8)
  std::string sse_idle_timeout;  // empty: 60 s
  // Adapter: between execution attempts and between result submissions.
  std::chrono::milliseconds adapter_retry_delay = 10ms;
  std::chrono::milliseconds adapter_submit_delay = 20ms;
  int adapter_pool_size = 0;   // 0: 8
  int adapter_queue_size = 0;  // 0: 200
};

class InProcessRoad {
 public:
  // The adapter's name in the bridge's adapters map.
  static constexpr const char* kAdapterName = "kx";
  // A configured adapter that never answers: nothing listens on its port.
  static constexpr const char* kGoneAdapterName = "gone";
  // A destination the bridge does not know.
  static constexpr const char* kUnknownDestination = "nowhere";

  explicit InProcessRoad(RoadTiming timing = {});
  ~InProcessRoad();
  InProcessRoad(const InProcessRoad&) = delete;
  InProcessRoad& operator=(const InProcessRoad&) = delete;

  [[nodiscard]] testsupport::FakeCloud& Cloud() { return *cloud_; }
  [[nodiscard]] CloudLedger& Reports() { return *ledger_; }
  [[nodiscard]] testsupport::FakeCorvaneDB& Db() { return *db_; }
  [[nodiscard]] testsupport::SpyLogger& BridgeLog() { return *bridge_log_; }
  [[nodiscard]] testsupport::SpyLogger& AdapterLog() { return *adapter_log_; }

  // Each service runs until it is stopped; starting again gives a fresh
  // instance (empty registry and queues) on the same address. Stop returns
  // what the service's run returned.
  void StartBridge();
  common::Status StopBridge();
  void StartAdapter();
  common::Status StopAdapter();

  // A command event on the current stream; false when no stream is open.
  bool SendQuery(const std::string& id, const std::string& destination = kAdapterName);
  bool SendManagement(const std::string& id, const std::string& operation,
                      const nlohmann::ordered_json& payload);

  // Waits until the bridge (or adapter) logged message for this event id.
  bool WaitForBridgeLog(const std::string& message, const std::string& id,
                        std::chrono::milliseconds timeout = kWait) const;
  bool WaitForAdapterLog(const std::string& message, const std::string& id,
                         std::chrono::milliseconds timeout = kWait) const;

 private:
  class Service;

  RoadTiming timing_;
  testsupport::TempDir dir_{"road"};
  testsupport::CertificateAuthority ca_ = testsupport::CertificateAuthority::Create("Road CA");
  testsupport::PemFiles pki_;
  testsupport::PlatformPki platform_;
  std::unique_ptr<testsupport::FakeCloud> cloud_;
  std::unique_ptr<CloudLedger> ledger_;
  std::unique_ptr<testsupport::FakeCorvaneDB> db_;
  std::shared_ptr<testsupport::SpyLogger> bridge_log_ = std::make_shared<testsupport::SpyLogger>();
  std::shared_ptr<testsupport::SpyLogger> adapter_log_ = std::make_shared<testsupport::SpyLogger>();
  common::config::HvBridgeConfig bridge_cfg_;
  common::config::KxAdapterConfig adapter_cfg_;
  std::unique_ptr<Service> bridge_;
  std::unique_ptr<Service> adapter_;
};

// Reports the cloud took, by event id; an id it only refused counts 0.
using TakenReports = std::map<std::string, int>;

// The check every fault test ends with, on the cloud's record: each command
// outside lost was taken exactly once; none of lost was taken (the services
// let them go without a report); nothing else reached the cloud. Returns the
// differences, empty when the road behaved.
[[nodiscard]] std::vector<std::string> CheckReports(const TakenReports& taken,
                                                    const std::vector<std::string>& sent,
                                                    const std::set<std::string>& lost);
[[nodiscard]] std::vector<std::string> CheckLedger(const CloudLedger& ledger,
                                                   const std::vector<std::string>& sent,
                                                   const std::set<std::string>& lost);

}  // namespace road
