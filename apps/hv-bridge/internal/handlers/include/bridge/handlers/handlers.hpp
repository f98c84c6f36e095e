#pragma once

// The handlers of the bridge's HTTPS server: health, and the intake of the
// results that adapters post.

#include <memory>

#include "bridge/response/pool.hpp"
#include "common/logger/logger.hpp"
#include "common/registry/registry.hpp"
#include "common/server/router.hpp"

namespace bridge::handlers {

// GET /healthz: 200 {"ok":true}.
void Healthz(common::server::RequestContext& c);

// POST /bridge/v1/submit: accepts an AdapterResponse for an event that is
// still registered and not past its deadline, and queues it for the cloud.
// Every answer has an empty body: 202 queued, 400 refused, 503 (with
// Retry-After) when the response pool cannot take it.
class SubmitHandler {
 public:
  SubmitHandler(std::shared_ptr<common::registry::Registry> registry,
                std::shared_ptr<response::Pool> pool,
                std::shared_ptr<common::logger::Interface> log);

  void Submit(common::server::RequestContext& c) const;

 private:
  std::shared_ptr<common::registry::Registry> registry_;
  std::shared_ptr<response::Pool> pool_;
  std::shared_ptr<common::logger::Interface> log_;
};

[[nodiscard]] std::shared_ptr<SubmitHandler> NewSubmitHandler(
    std::shared_ptr<common::registry::Registry> registry, std::shared_ptr<response::Pool> pool,
    std::shared_ptr<common::logger::Interface> log);

}  // namespace bridge::handlers
