#include "bridge/httpserver/router.hpp"

#include "bridge/handlers/handlers.hpp"
#include "common/httplog/httplog.hpp"

namespace bridge::httpserver {

common::Result<std::shared_ptr<common::server::Router>> NewRouter(
    const common::config::HvBridgeConfig& config,
    std::shared_ptr<common::registry::Registry> registry, std::shared_ptr<response::Pool> pool,
    std::shared_ptr<common::logger::Interface> log) {
  auto loggers =
      common::httplog::NewFileLoggers(config.Logging.Level, "hv-bridge", config.Logging.Dir);
  if (!loggers) return loggers.error();
  common::httplog::Options options;
  options.RequestIDHeader = "X-Request-Id";
  options.LogQuery = false;

  auto router = std::make_shared<common::server::Router>();
  router->Use(common::httplog::PanicHandler(loggers->Error, options));
  router->Use(common::httplog::AccessHandler(loggers->Access, loggers->Error, options));
  router->GET("/healthz", handlers::Healthz);
  if (registry && pool && log) {
    auto submit = handlers::NewSubmitHandler(std::move(registry), std::move(pool), std::move(log));
    router->POST("/bridge/v1/submit",
                 [submit](common::server::RequestContext& c) { submit->Submit(c); });
  }
  return router;
}

}  // namespace bridge::httpserver
