/*
 * Builds the adapter's router: the shared service router brings the health check and the log
 * files, and the event route is added only when its collaborators are complete.
 */
#include "adapter/httpserver/httpserver.hpp"

#include <utility>

#include "adapter/handlers/handlers.hpp"
#include "common/service/run.hpp"

namespace adapter::httpserver {

common::Result<std::shared_ptr<common::server::Router>> NewRouter(
    const common::config::KxAdapterConfig& cfg, const std::optional<RouterDeps>& deps) {
  auto made = common::service::NewServiceRouter(cfg.Logging, kServiceName, handlers::Healthz);
  if (!made.ok()) return made.error();
  std::shared_ptr<common::server::Router> router = std::move(made).value();
  if (deps && deps->Registry && deps->Pool && deps->Deregistration && deps->Log) {
    auto events =
        handlers::NewEventHandler(deps->Registry, deps->Pool, deps->Deregistration, deps->Log);
    // Captured by value, because the route is called long after this function has returned.
    router->POST(kEventPath, [events](common::server::RequestContext& c) { events->Event(c); });
  }
  return router;
}

}  // namespace adapter::httpserver
