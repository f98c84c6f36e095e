#pragma once

// The command pool: takes the commands of the event stream without ever
// blocking the reader, and a fixed set of workers decodes each, registers it
// and routes it to a management operation of the bridge or to an adapter.
// Every failure after decoding is reported to the cloud.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/command/forward.hpp"
#include "bridge/event/event.hpp"
#include "bridge/management/management.hpp"
#include "common/config/config.hpp"
#include "common/logger/logger.hpp"
#include "common/registry/registry.hpp"
#include "common/service/worker_pool.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace bridge::command {

inline constexpr int kDefaultPoolSize = 8;

struct Options {
  std::map<std::string, std::string> adapters;
  std::string bridge_id;
  std::string submission_url;  // empty: failures and results are only logged
  std::string headers_path = common::config::kHvBridgeHeadersPath;
  std::optional<Client> http_client;          // reports; default: httpclient::NewDefault()
  std::optional<Client> adapter_http_client;  // forwarding; default as above
  std::shared_ptr<management::Registry> mgmt_registry;
  int pool_size = kDefaultPoolSize;  // workers and queue capacity
  RetryDelays retry_delays = DefaultRetryDelays();
};

using Option = std::function<void(Options&)>;

[[nodiscard]] Option WithAdapters(std::map<std::string, std::string> adapters);
[[nodiscard]] Option WithBridgeID(std::string id);
[[nodiscard]] Option WithSubmissionURL(std::string url);
[[nodiscard]] Option WithHTTPClient(Client client);
[[nodiscard]] Option WithAdapterHTTPClient(Client client);
[[nodiscard]] Option WithHeadersPath(std::string path);
[[nodiscard]] Option WithManagementRegistry(std::shared_ptr<management::Registry> registry);
// A size below 1 changes nothing.
[[nodiscard]] Option WithPoolSize(int size);
// The delays between attempts of the forwarding and the reports.
[[nodiscard]] Option WithRetryDelays(RetryDelays delays);

class Pool {
 public:
  Pool(std::shared_ptr<common::registry::Registry> registry,
       std::shared_ptr<common::logger::Interface> log, const std::vector<Option>& options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a command without waiting; false when the queue is full or the
  // pool has stopped (the command is then dropped with a warning).
  bool Submit(std::string id, std::string data);

  // Runs the workers until ctx ends, then refuses new commands, lets the
  // workers drop what is queued and waits for them. Always succeeds.
  common::Status Start(const common::Context& ctx);

  [[nodiscard]] int PoolSize() const { return opts_.pool_size; }

 private:
  void ProcessEvent(const common::Context& ctx, int index, const event::Event& ev);
  [[nodiscard]] std::optional<std::string> ResolveAdapterURL(const std::string& destination) const;
  void ProcessManagementEvent(const common::Context& ctx, int index, const event::ParsedEvent& ev);
  void FailEvent(const common::Context& ctx, int index, const event::ParsedEvent& ev,
                 const std::string& kind, const std::string& message);
  void FailManagementEvent(const common::Context& ctx, int index, const event::ParsedEvent& ev,
                           const std::string& operation, const std::string& kind,
                           const std::string& message);
  void SubmitManagementSuccess(const common::Context& ctx, int index, const event::ParsedEvent& ev,
                               const std::string& operation, const RawJSON& result);
  [[nodiscard]] common::Status NoClient() const;

  std::shared_ptr<common::registry::Registry> registry_;
  std::shared_ptr<common::logger::Interface> log_;
  Options opts_;
  common::service::WorkerPool<event::Event> work_;
};

[[nodiscard]] std::shared_ptr<Pool> NewPool(std::shared_ptr<common::registry::Registry> registry,
                                            std::shared_ptr<common::logger::Interface> log,
                                            const std::vector<Option>& options = {});

}  // namespace bridge::command
