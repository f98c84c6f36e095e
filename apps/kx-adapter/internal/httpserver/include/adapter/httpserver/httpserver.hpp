#pragma once

#include <memory>
#include <optional>

#include "adapter/deregister/deregister.hpp"
#include "adapter/worker/pool.hpp"
#include "common/config/config.hpp"
#include "common/logger/logger.hpp"
#include "common/registry/registry.hpp"
#include "common/server/router.hpp"
#include "core/result.hpp"

namespace adapter::httpserver {

inline constexpr const char* kServiceName = "kx-adapter";
inline constexpr const char* kEventPath = "/bridge/v1/event";

// What the event route needs; without all four there is no event route.
struct RouterDeps {
  std::shared_ptr<common::registry::Registry> Registry;
  std::shared_ptr<worker::Pool> Pool;
  std::shared_ptr<deregister::Deregistration> Deregistration;
  std::shared_ptr<common::logger::Interface> Log;
};

// The adapter's routes behind the panic and access-log middleware, whose
// files lie in log_dir. Fails when those logs cannot be opened.
[[nodiscard]] common::Result<std::shared_ptr<common::server::Router>> NewRouter(
    const common::config::KxAdapterConfig& cfg, const std::optional<RouterDeps>& deps);

}  // namespace adapter::httpserver
