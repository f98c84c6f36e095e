/*
 * Builds the bridge's router: the shared service router supplies the health route and logs, and
 * the submit route is added on top.
 */
#include "bridge/httpserver/router.hpp"

#include "bridge/handlers/handlers.hpp"
#include "common/service/run.hpp"

namespace bridge::httpserver {

common::Result<std::shared_ptr<common::server::Router>> NewRouter(
    const common::config::HvBridgeConfig& config,
    std::shared_ptr<common::registry::Registry> registry, std::shared_ptr<response::Pool> pool,
    std::shared_ptr<common::logger::Interface> log) {
  auto made = common::service::NewServiceRouter(config.Logging, "hv-bridge", handlers::Healthz);
  if (!made) return made.error();
  std::shared_ptr<common::server::Router> router = std::move(*made);
  // Without all three the path is simply not registered, so a POST to it gets 404.
  if (registry && pool && log) {
    auto submit = handlers::NewSubmitHandler(std::move(registry), std::move(pool), std::move(log));
    router->POST("/bridge/v1/submit",
                 [submit](common::server::RequestContext& c) { submit->Submit(c); });
  }
  return router;
}

}  // namespace bridge::httpserver
