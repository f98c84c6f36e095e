#pragma once

// The adapter's HTTP face towards the bridge: the event intake, which
// answers at once and hands each accepted event to the worker pool, and the
// health check.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "adapter/deregister/deregister.hpp"
#include "adapter/worker/executor.hpp"
#include "adapter/worker/pool.hpp"
#include "common/logger/logger.hpp"
#include "common/registry/registry.hpp"
#include "common/server/router.hpp"

namespace adapter::handlers {

using deregister::Deregistration;

// Deregistrations that may run at once; another one is refused with 503.
inline constexpr std::size_t kDeregistrationTasks = 2;

// GET /healthz: 200 {"ok":true}, checking nothing.
void Healthz(common::server::RequestContext& c);

// The lower-case hexadecimal SHA-256 of the data bytes as received.
[[nodiscard]] std::string ChecksumPayload(std::string_view data);

class EventHandler {
 public:
  EventHandler(std::shared_ptr<common::registry::Registry> registry,
               std::shared_ptr<worker::Pool> pool, std::shared_ptr<Deregistration> deregistration,
               std::shared_ptr<common::logger::Interface> log);
  // Waits for deregistrations under way.
  ~EventHandler();
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  // POST /bridge/v1/event.
  void Event(common::server::RequestContext& c);

 private:
  std::shared_ptr<common::registry::Registry> registry_;
  std::shared_ptr<worker::Pool> pool_;
  std::shared_ptr<Deregistration> deregistration_;
  std::shared_ptr<common::logger::Interface> log_;
  worker::BoundedExecutor deregistrations_{kDeregistrationTasks};
};

[[nodiscard]] std::shared_ptr<EventHandler> NewEventHandler(
    std::shared_ptr<common::registry::Registry> registry, std::shared_ptr<worker::Pool> pool,
    std::shared_ptr<Deregistration> deregistration, std::shared_ptr<common::logger::Interface> log);

}  // namespace adapter::handlers
