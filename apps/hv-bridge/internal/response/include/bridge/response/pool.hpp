#pragma once

// The response pool: takes the final results that adapters post to the
// submit endpoint without making them wait, and its workers send each to the
// cloud once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/httpclient/httpclient.hpp"
#include "common/logger/logger.hpp"
#include "common/protocol/protocol.hpp"
#include "common/registry/registry.hpp"
#include "common/service/worker_pool.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace bridge::response {

using common::httpclient::Client;
using common::protocol::AdapterResponse;

inline constexpr int kDefaultPoolSize = 8;

struct Options {
  std::shared_ptr<common::registry::Registry> registry;  // none: nothing is deleted
  std::string submission_url;                            // empty: nothing is sent
  std::string headers_path;                              // empty: no extra headers
  std::optional<Client> http_client;                     // default: system roots, 30 s per request
};

using Option = std::function<void(Options&)>;

[[nodiscard]] Option WithRegistry(std::shared_ptr<common::registry::Registry> registry);
[[nodiscard]] Option WithSubmissionURL(std::string url);
[[nodiscard]] Option WithHTTPClient(Client client);
[[nodiscard]] Option WithHeadersPath(std::string path);

class Pool {
 public:
  // A size below 1 means kDefaultPoolSize workers, and as many queued results.
  Pool(std::shared_ptr<common::logger::Interface> log, int size,
       const std::vector<Option>& options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a result without waiting; false when full or stopped.
  bool Submit(AdapterResponse response);

  // Runs the workers until ctx ends, then refuses new results, lets the
  // workers drop what is queued and waits for them. Always succeeds.
  common::Status Start(const common::Context& ctx);

  [[nodiscard]] int PoolSize() const { return size_; }

 private:
  void ProcessResponse(const common::Context& ctx, int index, const AdapterResponse& response);
  void HandleComplete(const common::Context& ctx, int index, const AdapterResponse& response);
  [[nodiscard]] common::Status SubmitToCloud(const common::Context& ctx,
                                             const AdapterResponse& response);

  std::shared_ptr<common::logger::Interface> log_;
  int size_;
  Options opts_;
  common::service::WorkerPool<AdapterResponse> work_;
};

[[nodiscard]] std::shared_ptr<Pool> NewPool(std::shared_ptr<common::logger::Interface> log,
                                            int size, const std::vector<Option>& options = {});

}  // namespace bridge::response
