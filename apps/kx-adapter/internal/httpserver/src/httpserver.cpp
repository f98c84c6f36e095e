#include "adapter/httpserver/httpserver.hpp"

#include <utility>

#include "adapter/handlers/handlers.hpp"
#include "common/httplog/httplog.hpp"

namespace adapter::httpserver {

common::Result<std::shared_ptr<common::server::Router>> NewRouter(
    const common::config::KxAdapterConfig& cfg, const std::optional<RouterDeps>& deps) {
  auto router = std::make_shared<common::server::Router>();
  auto loggers = common::httplog::NewFileLoggers(cfg.Logging.Level, kServiceName, cfg.Logging.Dir);
  if (!loggers.ok()) return loggers.error();
  common::httplog::Options options;
  options.RequestIDHeader = "X-Request-Id";
  options.LogQuery = false;
  router->Use(common::httplog::PanicHandler(loggers->Error, options));
  router->Use(common::httplog::AccessHandler(loggers->Access, loggers->Error, options));
  router->GET(kHealthzPath, handlers::Healthz);
  if (deps && deps->Registry && deps->Pool && deps->Deregistration && deps->Log) {
    auto events =
        handlers::NewEventHandler(deps->Registry, deps->Pool, deps->Deregistration, deps->Log);
    router->POST(kEventPath, [events](common::server::RequestContext& c) { events->Event(c); });
  }
  return router;
}

}  // namespace adapter::httpserver
