// fake-systemd: a stand-in systemd manager on a private bus whose units run
// real programs, for the demo and black-box tests of the installed units.
//
//   fake-systemd --units DIR [--root DIR]
//
// Starts a private dbus-daemon with the fake manager on it and installs every
// DIR/*.service that it can run as an inactive unit. StartUnit checks the unit's
// ConditionPathExists= (an unmet one skips the start: the job is done and the
// unit stays inactive, as with systemd) and runs the unit's ExecStart (looked
// up below --root when given, as in a staged installation) with a clean
// environment in the sandbox that can be had without a real init: a private
// mount namespace for ProtectSystem=, ReadWritePaths=, PrivateTmp= and
// ProtectHome=, then NoNewPrivileges=, User= and Group=. StopUnit sends
// SIGTERM and waits for the end. A service that ends by itself leaves its
// unit inactive (status 0) or failed. What else the unit asks for (restart,
// system-call filter, capabilities, device and kernel protections) is not
// carried out; the manager names it when it loads the unit.
//
// Prints "bus_address ADDRESS" and "ready", then one line per change
// ("started UNIT pid N as USER", "skipped UNIT: unmet ConditionPathExists=...",
// "exited UNIT status N" followed by what the service wrote to standard
// error), until standard input ends or reads "quit"; then stops whatever
// still runs.
//
// Each service starts as `fake-systemd --exec-unit FILE --root DIR`, which
// sets up the unit's sandbox in that fresh process and then executes the
// program in its place.

#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "testsupport/fake_systemd.hpp"
#include "testsupport/tool_output.hpp"
#include "testsupport/unit_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int Usage() {
  std::cerr << "usage: fake-systemd --units DIR [--root DIR]\n";
  return 2;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

class Manager {
 public:
  Manager(const fs::path& units, fs::path root, fs::path self)
      : root_(std::move(root)), self_(std::move(self)) {
    for (const auto& e : fs::directory_iterator(units)) {
      if (e.path().extension() != ".service") continue;
      const std::string name = e.path().filename().string();
      try {
        units_.emplace(name, Loaded{e.path(), testsupport::ReadUnitFile(e.path())});
      } catch (const std::exception& error) {
        // Left unloaded: a start of it fails as for a unit that does not exist.
        testsupport::PrintLine("ignored " + name + ": " + error.what());
        continue;
      }
      const auto& unit = units_.at(name).unit;
      testsupport::PrintLine("loaded " + name +
                             (unit.applied.empty() ? "" : " applying " + Join(unit.applied)));
      if (!unit.not_applied.empty()) {
        testsupport::PrintLine("  " + name + " not carried out: " + Join(unit.not_applied));
      }
      systemd_.SetUnit(name, "inactive");
    }
    systemd_.OnJob([this](const testsupport::UnitCall& call) { return OnJob(call); });
  }

  ~Manager() {
    std::unique_lock lock(mu_);
    for (auto& [name, service] : running_) service.process->Signal(SIGTERM);
    cv_.wait_for(lock, 30s, [this] { return running_.empty(); });
    for (auto& [name, service] : running_) service.process->Signal(SIGKILL);
    cv_.wait(lock, [this] { return running_.empty(); });
    lock.unlock();
    for (auto& t : watchers_) t.join();
  }

  [[nodiscard]] const std::string& Address() const { return bus_.Address(); }

 private:
  struct Loaded {
    fs::path file;
    testsupport::UnitFile unit;
  };
  struct Running {
    std::unique_ptr<testsupport::Process> process;
  };

  testsupport::JobPlan OnJob(const testsupport::UnitCall& call) {
    if (call.method == "StartUnit") return Start(call.unit);
    return Stop(call.unit);
  }

  testsupport::JobPlan Start(const std::string& name) {
    std::lock_guard lock(mu_);
    if (running_.count(name) != 0) return {};
    const Loaded& loaded = units_.at(name);
    // systemd checks conditions when the job runs; an unmet one is no failure.
    if (auto unmet = testsupport::UnmetCondition(loaded.unit); !unmet.empty()) {
      testsupport::PrintLine("skipped " + name + ": unmet " + unmet);
      testsupport::JobPlan plan;
      plan.state_after = "inactive";
      return plan;
    }
    testsupport::ProcessOptions o;
    o.argv = {self_.string(), "--exec-unit", loaded.file.string(), "--root", root_.string()};
    o.env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
             {"LANG", "C.UTF-8"}};
    o.timeout = std::chrono::hours(24);
    try {
      running_[name].process = testsupport::Process::Start(std::move(o));
    } catch (const std::exception& e) {
      running_.erase(name);
      testsupport::PrintLine("failed " + name + ": " + e.what());
      testsupport::JobPlan plan;
      plan.result = "failed";
      return plan;
    }
    testsupport::Process* process = running_[name].process.get();
    const std::string user = loaded.unit.user.empty() ? "root" : loaded.unit.user;
    testsupport::PrintLine("started " + name + " pid " + std::to_string(process->Pid()) + " as " +
                           user);
    watchers_.emplace_back([this, name, process] { Watch(name, process); });
    return {};
  }

  testsupport::JobPlan Stop(const std::string& unit) {
    std::unique_lock lock(mu_);
    auto it = running_.find(unit);
    if (it == running_.end()) return {};
    it->second.process->Signal(SIGTERM);
    if (!cv_.wait_for(lock, 30s, [this, &unit] { return running_.count(unit) == 0; })) {
      testsupport::JobPlan plan;
      plan.result = "timeout";
      plan.state_after = "active";
      return plan;
    }
    return {};
  }

  void Watch(const std::string& unit, testsupport::Process* process) {
    const auto r = process->Wait();
    std::string how = r.exit_code ? "status " + std::to_string(*r.exit_code)
                                  : "signal " + std::to_string(r.term_signal.value_or(0));
    testsupport::PrintLine("exited " + unit + " " + how);
    std::istringstream err(r.stderr_text);
    for (std::string line; std::getline(err, line);)
      testsupport::PrintLine("  " + unit + ": " + line);
    systemd_.SetUnit(unit, r.Exited(0) ? "inactive" : "failed");
    std::lock_guard lock(mu_);
    running_.erase(unit);
    cv_.notify_all();
  }

  fs::path root_;
  fs::path self_;
  testsupport::PrivateBus bus_;
  testsupport::FakeSystemd systemd_{bus_.Address()};
  std::map<std::string, Loaded> units_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Running> running_;
  std::vector<std::thread> watchers_;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path units;
  fs::path root = "/";
  fs::path exec_unit;
  const bool parsed = testsupport::ParseFlags(argc, argv,
                                              {{"--units", testsupport::Store(units)},
                                               {"--root", testsupport::Store(root)},
                                               {"--exec-unit", testsupport::Store(exec_unit)}});
  if (!parsed || units.empty() == exec_unit.empty()) return Usage();
  try {
    if (!exec_unit.empty())
      return testsupport::ExecUnit(testsupport::ReadUnitFile(exec_unit), root);
    Manager manager(units, root, fs::read_symlink("/proc/self/exe"));
    testsupport::PrintLine("bus_address " + manager.Address());
    testsupport::PrintLine("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-systemd: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
