#pragma once

#include <memory>

#include "bridge/response/pool.hpp"
#include "common/config/config.hpp"
#include "common/logger/logger.hpp"
#include "common/registry/registry.hpp"
#include "common/server/router.hpp"
#include "core/result.hpp"

namespace bridge::httpserver {

// The bridge's routes behind the panic and access middleware, whose logs go
// to hv-bridge-access.log and hv-bridge-error.log in the configured log_dir:
// GET /healthz, and POST /bridge/v1/submit when registry, pool and log are
// all given. Fails when those logs cannot be opened.
[[nodiscard]] common::Result<std::shared_ptr<common::server::Router>> NewRouter(
    const common::config::HvBridgeConfig& config,
    std::shared_ptr<common::registry::Registry> registry, std::shared_ptr<response::Pool> pool,
    std::shared_ptr<common::logger::Interface> log);

}  // namespace bridge::httpserver
