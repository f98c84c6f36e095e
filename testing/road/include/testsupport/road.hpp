#pragma once

// The road of a cloud command end to end, for tests and benchmarks: the real
// hv-bridge and kx-adapter, each in a private mount namespace of its own,
// between the in-process fake cloud (registration, event stream, recorded
// submissions) and the fake platform: the inventory database with a few
// hundred generated nodes, answering at once, and the platform status
// service.
//
//   testsupport::Road road;
//   if (auto why = testsupport::Road::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   ASSERT_EQ(road.Start(), "");                     // both serve, the stream is open
//   ASSERT_TRUE(road.SendQuery("q-1"));              // an inventory query with a filter
//   ASSERT_TRUE(road.SendCapabilitiesQuery("c-1"));
//   ASSERT_TRUE(road.WaitForReceived("q-1", 20s));
//   auto got = road.ReceivedFor("q-1");              // every submission with that id
//   EXPECT_TRUE(got[0].success);
//   road.Signal(Road::Service::kAdapter, SIGKILL);
//   road.WaitForExit(Road::Service::kAdapter, 10s);
//   ASSERT_EQ(road.Start(Road::Service::kAdapter), "");   // again, same port and files
//
// Addresses: the cloud and both services listen on 127.0.0.1 (free ports);
// the database and the platform status service on a random address
// 127.x.y.z of their own, the status service on its fixed port 8140 there,
// so that roads of parallel tests never meet. Both services present the one
// shared certificate (Bridge().Shared()), as a setup by kx-bridge-cli does.
//
// Change the configuration before Start through BridgeConfig() and
// AdapterConfig(); script the fakes through Cloud(), Database() and
// PlatformStatus() (answers, gates, dropped streams, 503s). The destructor
// stops both services (SIGTERM, then SIGKILL past 20 seconds). Not safe to
// share between threads, except the fakes, which are.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/adapter_host.hpp"
#include "testsupport/bridge_host.hpp"
#include "testsupport/fake_cloud.hpp"
#include "testsupport/fake_corvanedb.hpp"
#include "testsupport/process.hpp"

namespace testsupport {

struct RoadOptions {
  // The programs; empty: the ones of this build tree.
  std::string bridge_binary;
  std::string adapter_binary;
  // Generated nodes in the database (GenerateInventory).
  std::size_t nodes = 300;
  // log_level of both services.
  std::string log_level = "debug";
  // A service still running past this is killed (SIGKILL) by the runner.
  std::chrono::milliseconds process_timeout = std::chrono::minutes(5);
};

// One submission as the cloud received it: a result or a failure report.
struct CloudRecord {
  std::string id;
  std::string type;  // "response", "management", ...
  std::string operation;
  bool complete = false;
  bool success = false;
  nlohmann::ordered_json data;  // the "data" member as sent
  // Of a failure report (success false): data.error.type and .message.
  std::string error_type;
  std::string error_message;
  std::string body;  // the request body, byte for byte
};

class Road {
 public:
  enum class Service { kBridge, kAdapter };
  // The adapter's name in the bridge's configuration: the destination of
  // commands for the adapter.
  static constexpr const char* kAdapterName = "kx-1";
  // The bridge's own id (destination of management commands for the bridge).
  static constexpr const char* kBridgeId = "bridge-1";

  // Empty when the services can run with their fixed paths moved (root and
  // private mounts); otherwise why not.
  [[nodiscard]] static std::string Unavailable() { return BridgeHost::Unavailable(); }

  // Starts the fakes; the services start with Start().
  explicit Road(RoadOptions options = {});
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // ---- the pieces
  [[nodiscard]] FakeCloud& Cloud() { return bridge_.Cloud(); }
  [[nodiscard]] FakeCorvaneDB& Database() { return db_; }
  [[nodiscard]] FakePlatformStatus& PlatformStatus() { return status_; }
  // Directories, PKI and requests of each host (Bridge().Post("/bridge/v1/submit", ...)).
  [[nodiscard]] BridgeHost& Bridge() { return bridge_; }
  [[nodiscard]] AdapterHost& Adapter() { return *adapter_; }
  // Written at each start of the service. The bridge's names the adapter as
  // kAdapterName; the adapter's posts to the bridge's submit endpoint.
  [[nodiscard]] BridgeSettings& BridgeConfig() { return bridge_config_; }
  [[nodiscard]] nlohmann::ordered_json& AdapterConfig() { return adapter_->Config(); }

  // ---- the services
  // Starts the adapter, then the bridge; empty once the adapter answers, the
  // bridge answers and its event stream is live; otherwise what went wrong
  // (with the logs).
  [[nodiscard]] std::string Start();
  // Starts (or starts again) one service and waits as above.
  [[nodiscard]] std::string Start(Service service);
  // The running service's process (its pid is the program's own), or null.
  [[nodiscard]] Process* Proc(Service service) const;
  // Sends a signal to the service; false when it is not running.
  bool Signal(Service service, int sig);
  // Waits until the service has ended and forgets its process; nullopt when
  // it still runs after timeout (or was not started).
  std::optional<ProcessResult> WaitForExit(Service service, std::chrono::milliseconds timeout);
  // SIGTERM, then WaitForExit.
  std::optional<ProcessResult> Stop(Service service,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The service's main log (hv-bridge.log, kx-adapter.log): every entry, and
  // the entries with one message.
  [[nodiscard]] std::vector<nlohmann::json> Log(Service service) const;
  [[nodiscard]] std::vector<nlohmann::json> LogWith(Service service,
                                                    const std::string& message) const;
  bool WaitForLog(Service service, const std::string& message, std::chrono::milliseconds timeout,
                  std::size_t count = 1) const;
  // Both logs as text, for failure messages.
  [[nodiscard]] std::string Dump() const;

  // ---- commands from the cloud
  // The payload of an inventory query: these elements, and the filter when
  // given ({"fact_path": ..., "match": ..., "values": [...], "label": ...}).
  [[nodiscard]] static nlohmann::ordered_json QueryPayload(
      const std::vector<std::string>& elements,
      std::optional<nlohmann::ordered_json> filter = std::nullopt);
  // os.release.major and latest_report_status of the RedHat nodes.
  [[nodiscard]] static nlohmann::ordered_json DefaultQuery();
  // Sends one command event on the live stream (false when none is open).
  bool Send(const std::string& type, const std::string& id, const nlohmann::ordered_json& envelope);
  // A "workload" event: query_corvanedb for the adapter.
  bool SendQuery(const std::string& id, const nlohmann::ordered_json& payload = DefaultQuery(),
                 const std::string& not_after = NotAfter(std::chrono::seconds(60)));
  // A "management" event: capabilities_query for the adapter.
  bool SendCapabilitiesQuery(const std::string& id,
                             const std::string& not_after = NotAfter(std::chrono::seconds(60)));

  // ---- what the cloud received, in arrival order (refused ones included:
  // a submission is recorded before the cloud answers it)
  [[nodiscard]] std::vector<CloudRecord> Received() const;
  [[nodiscard]] std::vector<CloudRecord> ReceivedFor(const std::string& id) const;
  [[nodiscard]] std::map<std::string, std::vector<CloudRecord>> ReceivedById() const;
  bool WaitForReceived(const std::string& id, std::chrono::milliseconds timeout) const;
  bool WaitForReceivedCount(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  [[nodiscard]] std::string StartAdapter();
  [[nodiscard]] std::string StartBridge();

  RoadOptions options_;
  BridgeHost bridge_;
  PlatformPki platform_;
  FakeCorvaneDB db_;
  FakePlatformStatus status_;
  std::unique_ptr<AdapterHost> adapter_;
  BridgeSettings bridge_config_;
  std::unique_ptr<Process> bridge_process_;
};

}  // namespace testsupport
