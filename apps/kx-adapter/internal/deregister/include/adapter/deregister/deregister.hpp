#pragma once

// Deregistration of the adapter: removes its key material, data directory
// and configuration file, leaves a marker that the host was deregistered and
// asks the service to stop. Every step is tried; failures are only logged.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/config/config.hpp"
#include "common/logger/logger.hpp"
#include "common/utils/pki_cleanup.hpp"
#include "core/result.hpp"

namespace adapter::deregister {

// Mode of the data directory made again for the marker.
inline constexpr mode_t kMarkerDirMode = 0755;

// What the intake calls when an event asks for deregistration.
class Deregistration {
 public:
  virtual ~Deregistration() = default;
  [[nodiscard]] virtual common::Status Handle(const std::string& eventID) = 0;
};

struct Options {
  common::config::KxAdapterConfig Config;
  std::string ConfigPath;          // empty: no file is removed
  std::function<void()> Shutdown;  // unset: the service keeps running
  // The platform's shared CA, never removed.
  std::string ProtectedCA = std::string(common::utils::kCorvaneCAPath);
  // Time written into the marker; unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> Clock;
};

class Handler final : public Deregistration {
 public:
  Handler(Options options, std::shared_ptr<common::logger::Interface> log);
  // Always succeeds.
  [[nodiscard]] common::Status Handle(const std::string& eventID) override;

 private:
  Options options_;
  std::shared_ptr<common::logger::Interface> log_;
};

[[nodiscard]] std::shared_ptr<Handler> NewHandler(Options options,
                                                  std::shared_ptr<common::logger::Interface> log);

// True for event data whose operation, at the top level or inside an object
// member "payload", is exactly "deregister". Keys match as in the wire
// records: regardless of case, an exactly named key first.
[[nodiscard]] bool IsDeregisterEvent(std::string_view data);

}  // namespace adapter::deregister
