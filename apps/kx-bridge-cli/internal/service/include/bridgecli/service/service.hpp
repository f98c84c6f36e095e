#pragma once

// Checks, starts and stops the two services through systemd's manager on
// D-Bus.

#include <chrono>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/result.hpp"

namespace bridgecli::service {

inline constexpr std::chrono::seconds kDefaultJobLimit{30};

// What the flows need of systemd; service names are bare ("hv-bridge").
class Manager {
 public:
  virtual ~Manager() = default;
  virtual void Close() = 0;
  [[nodiscard]] virtual common::Status Connect(const common::Context& ctx) = 0;
  [[nodiscard]] virtual common::Result<bool> IsRunning(const common::Context& ctx,
                                                       const std::string& name) = 0;
  [[nodiscard]] virtual common::Status Start(const common::Context& ctx,
                                             const std::string& name) = 0;
  [[nodiscard]] virtual common::Status Stop(const common::Context& ctx,
                                            const std::string& name) = 0;
};

// The error of a failed D-Bus call keeps the error's name.
struct BusErrorDetail {
  std::string name;
};

class SystemdManager : public Manager {
 public:
  // job_limit bounds a start or stop whose context has no deadline.
  explicit SystemdManager(std::chrono::milliseconds job_limit = kDefaultJobLimit);
  ~SystemdManager() override;
  SystemdManager(const SystemdManager&) = delete;
  SystemdManager& operator=(const SystemdManager&) = delete;

  void Close() override;
  // The system bus (DBUS_SYSTEM_BUS_ADDRESS when set); as root, systemd's
  // private socket when the bus cannot be reached.
  [[nodiscard]] common::Status Connect(const common::Context& ctx) override;
  [[nodiscard]] common::Result<bool> IsRunning(const common::Context& ctx,
                                               const std::string& name) override;
  [[nodiscard]] common::Status Start(const common::Context& ctx, const std::string& name) override;
  [[nodiscard]] common::Status Stop(const common::Context& ctx, const std::string& name) override;

  struct Bus;

 private:
  [[nodiscard]] common::Status RunJob(const common::Context& ctx, const std::string& name,
                                      const char* method, const std::string& verb);

  std::chrono::milliseconds job_limit_;
  std::unique_ptr<Bus> bus_;
};

// Not-installed units: a D-Bus error named like NoSuchUnit, or a text that
// says the unit is not loaded or not found.
[[nodiscard]] bool IsNoSuchUnit(const common::Error& error);

}  // namespace bridgecli::service
