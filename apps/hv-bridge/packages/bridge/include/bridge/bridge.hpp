#pragma once

// The assembled service: the event registry, the command and response pools,
// the event-stream client and the HTTP router, wired from the configuration;
// and the service's description for the shared run (Describe).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/registration/registration.hpp"
#include "bridge/sse/sse.hpp"
#include "common/config/config.hpp"
#include "common/httpclient/httpclient.hpp"
#include "common/logger/logger.hpp"
#include "common/registry/registry.hpp"
#include "common/server/router.hpp"
#include "common/service/run.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "core/task_group.hpp"

namespace bridge {

inline constexpr const char* kConfigPath = "/etc/halvern/hv-bridge/hv-bridge.yaml";
inline constexpr const char* kEnvPrefix = "HV_BRIDGE";
inline constexpr const char* kServiceName = "hv-bridge";
inline constexpr const char* kLogFileName = "hv-bridge.log";

// The service's fixed files; the real paths unless a test moves them.
struct Layout {
  std::string ConfigPath = kConfigPath;
  std::string HeadersPath = common::config::kHvBridgeHeadersPath;  // when headers_path is empty
  std::string RegistrationTokenPath = registration::kTokenPath;
};

struct Options {
  int PoolSize = 0;                                      // 0: the command pool's own default
  int ResponsePoolSize = 0;                              // 0: the response pool's own default
  std::optional<common::httpclient::Client> HTTPClient;  // submission URL
  std::optional<common::httpclient::Client> AdapterHTTPClient;  // adapters
  std::optional<common::httpclient::Client> SSEClient;          // event stream
  std::string ConfigPath;
  std::function<void()> CancelFunc;  // stops the service
  Layout Paths;
  sse::Timing StreamTiming;  // the stream's hidden constants, for tests
  // Delays between the attempts of forwarding and reports; empty: the
  // command pool's own table.
  std::vector<common::Duration> RetryDelays;
};

using Option = std::function<void(Options&)>;
[[nodiscard]] Option WithHTTPClient(std::optional<common::httpclient::Client> client);
[[nodiscard]] Option WithAdapterHTTPClient(std::optional<common::httpclient::Client> client);
[[nodiscard]] Option WithSSEClient(std::optional<common::httpclient::Client> client);
[[nodiscard]] Option WithConfigPath(std::string path);
[[nodiscard]] Option WithCancelFunc(std::function<void()> cancel);
[[nodiscard]] Option WithLayout(Layout layout);
[[nodiscard]] Option WithStreamTiming(sse::Timing timing);
[[nodiscard]] Option WithRetryDelays(std::vector<common::Duration> delays);
// A size below 1 leaves the pool's own default.
[[nodiscard]] Option WithPoolSize(int size);
[[nodiscard]] Option WithResponsePoolSize(int size);

namespace command {
class Pool;
}
namespace response {
class Pool;
}

class Bridge {
 public:
  [[nodiscard]] std::shared_ptr<const common::server::Router> Router() const { return router_; }
  // Starts the command pool, the response pool and the event stream, in this
  // order, as tasks of the group.
  void StartWithRetry(const common::Context& ctx, common::TaskGroup& group);

 private:
  friend common::Result<std::shared_ptr<Bridge>> NewWithOptions(
      const common::config::HvBridgeConfig&, std::shared_ptr<common::logger::Interface>,
      const std::vector<Option>&);
  Bridge() = default;

  std::shared_ptr<common::registry::Registry> registry_;
  std::shared_ptr<command::Pool> commandPool_;
  std::shared_ptr<response::Pool> responsePool_;
  std::shared_ptr<sse::Client> sseClient_;
  std::shared_ptr<const common::server::Router> router_;
  std::shared_ptr<common::logger::Interface> log_;
  common::config::HvBridgeConfig cfg_;
};

[[nodiscard]] common::Result<std::shared_ptr<Bridge>> NewWithOptions(
    const common::config::HvBridgeConfig& cfg, std::shared_ptr<common::logger::Interface> log,
    const std::vector<Option>& options);

template <class... O>
[[nodiscard]] common::Result<std::shared_ptr<Bridge>> New(
    const common::config::HvBridgeConfig& cfg, std::shared_ptr<common::logger::Interface> log,
    O&&... options) {
  return NewWithOptions(cfg, std::move(log), std::vector<Option>{Option(options)...});
}

// hv-bridge as the shared run takes it: the fixed names, the loader and the
// start-up's own steps (registration, the three clients, the assembly, and
// the pools and event stream when a stream URL is configured). options come
// after the start-up's own, so tests can shorten delays and sizes.
[[nodiscard]] common::service::Description<common::config::HvBridgeConfig> Describe(
    Layout layout = {}, std::vector<Option> options = {});

}  // namespace bridge
