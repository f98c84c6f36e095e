#pragma once

// A private D-Bus system bus and a fake systemd manager on it, for tests of
// code that checks, starts and stops units.
//
//   testsupport::PrivateBus bus;                  // own dbus-daemon, temp socket
//   testsupport::FakeSystemd systemd(bus.Address());
//   systemd.SetUnit("hv-bridge.service", "inactive");
//   systemd.OnJob([](const testsupport::UnitCall& c) {
//     return testsupport::JobPlan{.result = "failed"};
//   });
//   ... point the code at bus.Address() (DBUS_SYSTEM_BUS_ADDRESS) ...
//   auto calls = systemd.Calls();                // every call, in order
//
// The manager answers StartUnit and StopUnit with a job and announces the
// job's end with JobRemoved; Subscribe and the units' ActiveState property
// (org.freedesktop.DBus.Properties.Get) are answered too. Unknown units fail
// with org.freedesktop.systemd1.NoSuchUnit, as systemd does for units that
// are not loaded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/process.hpp"
#include "testsupport/temp_dir.hpp"

namespace testsupport {

// A dbus-daemon with a minimal configuration (no service directories, every
// user allowed) listening on a socket in a temporary directory.
class PrivateBus {
 public:
  // Throws std::runtime_error when the daemon cannot be started.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=<socket>", for DBUS_SYSTEM_BUS_ADDRESS.
  [[nodiscard]] const std::string& Address() const { return address_; }

  // Empty when a private bus can be started here; otherwise why not.
  static std::string Unavailable();

 private:
  TempDir dir_{"private-bus"};
  std::string address_;
  std::unique_ptr<Process> daemon_;
};

// One call the manager received.
struct UnitCall {
  std::string method;  // "StartUnit", "StopUnit", "Subscribe", "GetActiveState"
  std::string unit;    // empty for Subscribe
  std::string mode;    // the job mode of StartUnit and StopUnit
};

// How the manager handles one StartUnit or StopUnit.
struct JobPlan {
  // Non-empty: the call fails with this D-Bus error instead of making a job.
  std::string error_name;
  std::string error_message;
  // The result announced by JobRemoved ("done", "failed", "canceled", ...).
  std::string result = "done";
  // The job never ends by itself; FinishJob ends it.
  bool hang = false;
  // Announce the job's end before answering the call.
  bool removed_before_reply = false;
  // The unit's ActiveState once a job ends "done"; empty: "active" after a
  // start, "inactive" after a stop.
  std::string state_after;
};

using JobHandler = std::function<JobPlan(const UnitCall& call)>;

class FakeSystemd {
 public:
  // Connects to the bus and owns org.freedesktop.systemd1; throws
  // std::runtime_error when that fails.
  explicit FakeSystemd(const std::string& bus_address);
  ~FakeSystemd();
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;

  // Installs a unit (full name, "hv-bridge.service") in a state.
  void SetUnit(const std::string& unit, const std::string& active_state);
  void RemoveUnit(const std::string& unit);
  // ActiveState of the unit is answered as a number, not a text.
  void AnswerStateAsNumber(const std::string& unit);
  // Reading the unit's properties fails with this D-Bus error.
  void FailStateQuery(const std::string& unit, const std::string& error_name,
                      const std::string& message);
  [[nodiscard]] std::string ActiveState(const std::string& unit) const;

  // Called on the manager's thread for each StartUnit and StopUnit of an
  // installed unit (unknown units fail before). Default: a plan of "done".
  void OnJob(JobHandler handler);

  // Ends a hanging job (by its object path) with the result.
  void FinishJob(const std::string& job_path, const std::string& result);
  // Object paths of jobs that have not ended.
  [[nodiscard]] std::vector<std::string> PendingJobs() const;

  [[nodiscard]] std::vector<UnitCall> Calls() const;
  // Only the StartUnit and StopUnit calls, as "StartUnit hv-bridge.service".
  [[nodiscard]] std::vector<std::string> JobCalls() const;
  // True once at least n calls of method arrived.
  bool WaitForCalls(const std::string& method, std::size_t n,
                    std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A private bus with the fake manager on it, made this process's system bus
// (DBUS_SYSTEM_BUS_ADDRESS, which sd-bus reads).
struct PrivateSystemd {
  PrivateBus bus;
  FakeSystemd systemd{bus.Address()};

  [[nodiscard]] static std::unique_ptr<PrivateSystemd> Start();
};

}  // namespace testsupport
