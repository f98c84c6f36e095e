#pragma once

// The adapter's worker pool: a bounded queue between the intake and a fixed
// number of workers, each of which checks an event's deadline, parses its
// capability request, runs the capability with retries inside the deadline
// and reports the outcome to the bridge through the result submitter.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/capability/capabilities_query.hpp"
#include "adapter/capability/capability.hpp"
#include "adapter/corvanedb/corvanedb.hpp"
#include "adapter/submitter/submitter.hpp"
#include "adapter/worker/executor.hpp"
#include "common/httpclient/httpclient.hpp"
#include "common/logger/logger.hpp"
#include "common/protocol/protocol.hpp"
#include "common/registry/registry.hpp"
#include "common/service/worker_pool.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace adapter::worker {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr int kDefaultPoolSize = 8;
inline constexpr int kDefaultQueueSize = 200;
inline constexpr int kMaxAttempts = 3;
inline constexpr std::chrono::nanoseconds kDefaultRetryDelay = std::chrono::seconds(10);
// "Busy" reports that may be under way at once; past it the intake refuses
// the event itself.
inline constexpr std::size_t kDefaultBusyReporters = 16;

// "work queue is full": refused, and a "Busy" report is on its way.
[[nodiscard]] const common::Error& ErrQueueFull();
// "worker pool is shutting down".
[[nodiscard]] const common::Error& ErrPoolShuttingDown();
// The queue is full and every "Busy" reporter is taken, so no report will be
// sent; wraps ErrQueueFull.
[[nodiscard]] const common::Error& ErrQueueFullUnreported();

// One queued command.
struct Event {
  std::string ID;
  TimePoint NotAfter;
  std::string Operation;
  common::protocol::RawJSON Data;
};

struct Options {
  int PoolSize = kDefaultPoolSize;
  int QueueSize = kDefaultQueueSize;
  std::string SubmitURL;
  std::string AdapterURL;
  std::optional<common::httpclient::Client> HTTPClient;
  std::optional<common::httpclient::Client> BridgeHTTPClient;

  // Time constants and collaborators that tests replace.
  std::chrono::nanoseconds RetryDelay = kDefaultRetryDelay;  // between execution attempts
  std::chrono::nanoseconds SubmitRetryDelay{0};              // 0: the submitter's default
  std::size_t BusyReporters = kDefaultBusyReporters;
  std::shared_ptr<const capability::Registry> Capabilities;  // unset: the default registry
};

using Option = std::function<void(Options&)>;

// Non-positive sizes change nothing.
[[nodiscard]] Option WithPoolSize(int n);
[[nodiscard]] Option WithQueueSize(int n);
[[nodiscard]] Option WithSubmitURL(std::string url);
[[nodiscard]] Option WithHTTPClient(common::httpclient::Client client);
[[nodiscard]] Option WithBridgeHTTPClient(common::httpclient::Client client);
[[nodiscard]] Option WithAdapterURL(std::string url);
// Non-positive delays change nothing.
[[nodiscard]] Option WithRetryDelay(std::chrono::nanoseconds delay);
[[nodiscard]] Option WithSubmitRetryDelay(std::chrono::nanoseconds delay);
[[nodiscard]] Option WithBusyReporters(std::size_t n);
[[nodiscard]] Option WithCapabilities(std::shared_ptr<const capability::Registry> registry);

class Pool {
 public:
  Pool(std::shared_ptr<common::logger::Interface> log,
       std::shared_ptr<common::registry::Registry> registry,
       std::shared_ptr<corvanedb::Client> corvanedb, const std::vector<Option>& options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs the workers until ctx ends, then stops the pool and joins them;
  // always succeeds. Runs once.
  common::Status Start(const common::Context& ctx);

  // Never waits: ErrQueueFull (or ErrQueueFullUnreported) when the queue is
  // full, ErrPoolShuttingDown once the pool stopped.
  [[nodiscard]] common::Status Submit(const std::string& id, TimePoint notAfter,
                                      const std::string& operation, common::protocol::RawJSON data);

  [[nodiscard]] int PoolSize() const { return options_.PoolSize; }
  [[nodiscard]] int QueueSize() const { return options_.QueueSize; }
  [[nodiscard]] bool HasSubmitter() const { return submitter_ != nullptr; }

 private:
  enum class Kind { kResponse, kManagement };

  void ProcessEvent(const common::Context& ctx, int index, const Event& event);
  void ProcessManagementEvent(const common::Context& ctx, const common::Context& deadline,
                              int index, const Event& event, const capability::Request& request);
  template <class H>
  auto ExecuteWithRetry(const common::Context& ctx, H& handler,
                        const std::vector<common::protocol::RawJSON>& parameters, int index,
                        const std::string& id, std::string_view retrying,
                        std::string_view attemptFailed);

  void ReportSuccess(const common::Context& ctx, Kind kind, const Event& event,
                     common::protocol::RawJSON data);
  void ReportFailure(const common::Context& ctx, Kind kind, const Event& event,
                     std::string_view errorType, std::string_view message);
  void Finish(const Event& event);

  std::shared_ptr<common::logger::Interface> log_;
  std::shared_ptr<common::registry::Registry> registry_;
  std::shared_ptr<corvanedb::Client> corvanedb_;
  Options options_;
  std::shared_ptr<const capability::Registry> capabilities_;
  std::shared_ptr<submitter::Submitter> submitter_;
  common::service::WorkerPool<Event> queue_;
  std::atomic<std::int64_t> activeWorkers_{0};

  // The context of the "Busy" reports: its own root, not the service's.
  std::pair<common::Context, common::Canceller> async_ =
      common::WithCancel(common::Context::Background());
  BoundedExecutor busyReporters_;
};

[[nodiscard]] std::shared_ptr<Pool> NewPool(std::shared_ptr<common::logger::Interface> log,
                                            std::shared_ptr<common::registry::Registry> registry,
                                            std::shared_ptr<corvanedb::Client> corvanedb,
                                            const std::vector<Option>& options = {});

}  // namespace adapter::worker
