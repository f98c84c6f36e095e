#pragma once

// Assembly of kx-adapter: the adapter's parts (event registry, database
// client, worker pool), the outbound HTTP clients, and the service's
// description for the shared run (Describe).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/corvanedb/corvanedb.hpp"
#include "adapter/deregister/deregister.hpp"
#include "adapter/worker/pool.hpp"
#include "common/config/config.hpp"
#include "common/httpclient/httpclient.hpp"
#include "common/logger/logger.hpp"
#include "common/registry/registry.hpp"
#include "common/service/run.hpp"
#include "common/utils/pki_cleanup.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "core/task_group.hpp"

namespace adapter {

inline constexpr const char* kServiceName = "kx-adapter";
inline constexpr std::chrono::seconds kHTTPClientTimeout{30};

// Where the service finds its files; the real paths by default.
struct Layout {
  std::string ConfigPath = "/etc/halvern/kx-adapter/kx-adapter.yaml";
  std::string EnvPrefix = "KX_ADAPTER";
  // The platform's shared CA, which a deregistration never removes.
  std::string ProtectedCA = std::string(common::utils::kCorvaneCAPath);
};

struct Options {
  std::optional<common::httpclient::Client> HTTPClient;
  std::optional<common::httpclient::Client> BridgeHTTPClient;
  std::shared_ptr<corvanedb::Client> CorvaneDBClient;
  std::shared_ptr<deregister::Deregistration> Deregistration;
  // After those of the configuration: tests shorten the pool's delays.
  std::vector<worker::Option> WorkerOptions;
};

using Option = std::function<void(Options&)>;

[[nodiscard]] Option WithHTTPClient(common::httpclient::Client client);
[[nodiscard]] Option WithBridgeHTTPClient(common::httpclient::Client client);
[[nodiscard]] Option WithWorkerOptions(std::vector<worker::Option> options);

class Adapter {
 public:
  Adapter(std::shared_ptr<common::logger::Interface> log, common::config::KxAdapterConfig cfg,
          const Options& options);

  [[nodiscard]] const std::shared_ptr<common::registry::Registry>& Registry() const {
    return registry_;
  }
  [[nodiscard]] const std::shared_ptr<worker::Pool>& Pool() const { return pool_; }
  [[nodiscard]] const std::shared_ptr<corvanedb::Client>& CorvaneDB() const { return corvanedb_; }
  [[nodiscard]] const std::shared_ptr<deregister::Deregistration>& Deregistration() const {
    return deregistration_;
  }

  // Logs the start and runs the worker pool as a task of the group.
  void Start(common::TaskGroup& group);

 private:
  std::shared_ptr<common::registry::Registry> registry_;
  std::shared_ptr<worker::Pool> pool_;
  std::shared_ptr<corvanedb::Client> corvanedb_;
  std::shared_ptr<deregister::Deregistration> deregistration_;
  std::shared_ptr<common::logger::Interface> log_;
  common::config::KxAdapterConfig cfg_;
};

[[nodiscard]] std::shared_ptr<Adapter> New(std::shared_ptr<common::logger::Interface> log,
                                           const common::config::KxAdapterConfig& cfg,
                                           const std::vector<Option>& options = {});

// The client of the database and the platform server: the system's roots
// plus the corvane_ca file, no client certificate, 30-second time-out.
[[nodiscard]] common::Result<common::httpclient::Client> BuildKXHTTPClient(
    const common::config::KxAdapterConfig& cfg);
// The client of the bridge: the system's roots plus pki.ca, presenting
// pki.cert and pki.key, 30-second time-out.
[[nodiscard]] common::Result<common::httpclient::Client> BuildBridgeHTTPClient(
    const common::config::KxAdapterConfig& cfg);

// kx-adapter as the shared run takes it: the fixed names, the loader and the
// start-up's own steps (the two clients and the adapter, then the signals,
// the deregistration and the router). options come after the start-up's
// own, so tests can shorten the pool's delays.
[[nodiscard]] common::service::Description<common::config::KxAdapterConfig> Describe(
    Layout layout = {}, std::vector<Option> options = {});

}  // namespace adapter
