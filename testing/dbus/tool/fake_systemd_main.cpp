// fake-systemd: a stand-in systemd manager on a private bus whose units run
// real programs, for the demo and manual runs.
//
//   fake-systemd --units DIR [--root DIR]
//
// Starts a private dbus-daemon with the fake manager on it and installs every
// DIR/*.service as an inactive unit. StartUnit runs the unit's ExecStart (a
// program without arguments, looked up below --root when given, as in a
// staged installation) as its User and Group through setpriv, with a clean
// environment; StopUnit sends SIGTERM and waits for the end. A service that
// ends by itself leaves its unit inactive (status 0) or failed. Nothing else
// of the unit (restart, sandboxing) is carried out.
//
// Prints "bus_address ADDRESS" and "ready", then one line per change
// ("started UNIT pid N", "exited UNIT status N" followed by what the service
// wrote to standard error), until standard input ends or reads "quit"; then
// stops whatever still runs.

#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "testsupport/fake_systemd.hpp"
#include "testsupport/tool_output.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int Usage() {
  std::cerr << "usage: fake-systemd --units DIR [--root DIR]\n";
  return 2;
}

// What the manager needs of a unit file: the [Service] keys below.
struct UnitSpec {
  std::string user;
  std::string group;
  std::string exec_start;
};

UnitSpec ReadUnit(const fs::path& file) {
  UnitSpec spec;
  std::ifstream in(file);
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    if (section != "[Service]") continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "User") spec.user = value;
    if (key == "Group") spec.group = value;
    if (key == "ExecStart") spec.exec_start = value;
  }
  return spec;
}

class Manager {
 public:
  Manager(const fs::path& units, fs::path root) : root_(std::move(root)) {
    for (const auto& e : fs::directory_iterator(units)) {
      if (e.path().extension() != ".service") continue;
      const std::string name = e.path().filename().string();
      specs_[name] = ReadUnit(e.path());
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
  struct Running {
    std::unique_ptr<testsupport::Process> process;
  };

  testsupport::JobPlan OnJob(const testsupport::UnitCall& call) {
    if (call.method == "StartUnit") return Start(call.unit);
    return Stop(call.unit);
  }

  testsupport::JobPlan Start(const std::string& unit) {
    std::lock_guard lock(mu_);
    if (running_.count(unit) != 0) return {};
    const UnitSpec& spec = specs_[unit];
    testsupport::ProcessOptions o;
    o.argv = {"setpriv",
              "--reuid=" + spec.user,
              "--regid=" + spec.group,
              "--init-groups",
              "--no-new-privs",
              "--",
              (root_ / fs::path(spec.exec_start).relative_path()).string()};
    o.env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
             {"LANG", "C.UTF-8"}};
    o.timeout = std::chrono::hours(24);
    try {
      running_[unit].process = testsupport::Process::Start(std::move(o));
    } catch (const std::exception& e) {
      running_.erase(unit);
      testsupport::PrintLine("failed " + unit + ": " + e.what());
      testsupport::JobPlan plan;
      plan.result = "failed";
      return plan;
    }
    testsupport::Process* process = running_[unit].process.get();
    testsupport::PrintLine("started " + unit + " pid " + std::to_string(process->Pid()) + " as " +
                           spec.user);
    watchers_.emplace_back([this, unit, process] { Watch(unit, process); });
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
  testsupport::PrivateBus bus_;
  testsupport::FakeSystemd systemd_{bus_.Address()};
  std::map<std::string, UnitSpec> specs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Running> running_;
  std::vector<std::thread> watchers_;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path units;
  fs::path root = "/";
  const bool parsed = testsupport::ParseFlags(
      argc, argv, {{"--units", testsupport::Store(units)}, {"--root", testsupport::Store(root)}});
  if (!parsed || units.empty()) return Usage();
  try {
    Manager manager(units, root);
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
