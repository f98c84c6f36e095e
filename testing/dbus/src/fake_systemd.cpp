/*
 * Runs a private dbus-daemon and serves a scripted systemd manager on it, which answers start,
 * stop and state requests and logs them. One thread owns the connection while it runs: Impl::Run
 * alternates between posted tasks and incoming messages, which sd-bus hands to OnManager or
 * OnUnit. The public methods may be called from other threads and share the units, the call log,
 * the pending jobs and the handler with that thread under one mutex. A start or stop becomes a
 * pending job, and EndJob removes it, updates the unit when the result is "done" and emits
 * JobRemoved.
 */
#include "testsupport/fake_systemd.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "testsupport/wait.hpp"

namespace testsupport {
namespace {

constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";

std::string FindDaemon() {
  for (const char* p : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon", "/usr/local/bin/dbus-daemon"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// The policy lets any user own any name, so the fake can claim org.freedesktop.systemd1 without
// the rights a real system bus would ask for. @SOCKET@ is replaced by the socket path before the
// file is written.
constexpr const char* kConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";

}  // namespace

std::string PrivateBus::Unavailable() {
  return FindDaemon().empty() ? "dbus-daemon is not installed" : "";
}

PrivateBus::PrivateBus() {
  const std::string daemon = FindDaemon();
  if (daemon.empty()) throw std::runtime_error("dbus-daemon is not installed");
  const std::string socket = (dir_ / "system_bus_socket").string();
  std::string config = kConfig;
  config.replace(config.find("@SOCKET@"), std::strlen("@SOCKET@"), socket);
  const auto config_path = dir_.Write("bus.conf", config);
  ProcessOptions o;
  o.argv = {daemon, "--config-file=" + config_path.string(), "--nofork", "--nopidfile",
            "--print-address=1"};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.timeout = std::chrono::hours(24);
  daemon_ = Process::Start(std::move(o));
  // The daemon prints its address to standard output once it listens, so the first newline means
  // that clients can connect.
  if (!daemon_->WaitForText(OutputStream::kStdout, "\n", std::chrono::seconds(10))) {
    throw std::runtime_error("dbus-daemon did not start: " +
                             daemon_->Output(OutputStream::kStderr));
  }
  address_ = "unix:path=" + socket;
}

PrivateBus::~PrivateBus() = default;

// After the constructor has started the thread, bus and both slots belong to the loop thread until
// the destructor has joined it. No lock guards them.
struct FakeSystemd::Impl {
  struct Unit {
    std::string state;
    bool state_as_number = false;
    // A non-empty name makes OnUnit answer with this D-Bus error, ahead of both state and
    // state_as_number.
    std::string error_name;
    std::string error_message;
  };
  struct Job {
    std::uint32_t id;
    std::string unit;
    // The state the unit takes if the job ends with "done"; other results leave the unit's state
    // as it is.
    std::string state_after;
  };

  sd_bus* bus = nullptr;
  sd_bus_slot* manager_slot = nullptr;
  sd_bus_slot* unit_slot = nullptr;
  // An eventfd polled next to the bus socket; a write to it ends the loop's wait early.
  int wake = -1;
  std::thread loop;

  // Guards every field below except cv. It is not recursive, so it must be free when a handler or
  // a task runs.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stop = false;
  std::map<std::string, Unit> units;
  std::vector<UnitCall> calls;
  JobHandler handler;
  std::uint32_t next_job = 1;
  std::map<std::string, Job> pending;       // path -> job
  std::deque<std::function<void()>> tasks;  // run on the loop thread

  // Wakes WaitForCalls on every call. OnManager and OnUnit record before they answer, so a waiter
  // may wake before the reply is sent or the unit's state has changed.
  void Record(UnitCall c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
    cv.notify_all();
  }

  // The task is queued before the wake-up, so the loop finds it on its next pass. Tasks still
  // queued when stop is seen are dropped.
  void Post(std::function<void()> f) {
    {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(f));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  // Loop thread only.
  void EmitRemoved(const std::string& path, const Job& job, const std::string& result) {
    sd_bus_emit_signal(bus, kManagerPath, kManagerInterface, "JobRemoved", "uoss", job.id,
                       path.c_str(), job.unit.c_str(), result.c_str());
    sd_bus_flush(bus);
  }

  // Must run on the loop thread, because it emits a signal. An unknown or already finished path is
  // ignored, so a job is announced at most once. The lock is released before the signal goes out.
  void EndJob(const std::string& path, const std::string& result) {
    Job job;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(path);
      if (it == pending.end()) return;
      job = it->second;
      pending.erase(it);
      // The count check keeps a unit that was removed during the job from being created again by
      // operator[].
      if (result == "done" && units.count(job.unit) != 0) units[job.unit].state = job.state_after;
    }
    EmitRemoved(path, job, result);
  }

  // Returning 0 leaves a message to sd-bus's further handling, a negative value or a filled
  // ret_error becomes an error reply, and a positive value means it was handled.
  static int OnManager(sd_bus_message* m, void* userdata, sd_bus_error* ret_error) {
    auto* self = static_cast<Impl*>(userdata);
    if (sd_bus_message_is_method_call(m, kManagerInterface, "Subscribe") > 0 ||
        sd_bus_message_is_method_call(m, kManagerInterface, "Unsubscribe") > 0) {
      self->Record({sd_bus_message_get_member(m), "", ""});
      return sd_bus_reply_method_return(m, nullptr);
    }
    const bool start = sd_bus_message_is_method_call(m, kManagerInterface, "StartUnit") > 0;
    const bool stop = sd_bus_message_is_method_call(m, kManagerInterface, "StopUnit") > 0;
    if (!start && !stop) return 0;
    const char* unit = nullptr;
    const char* mode = nullptr;
    if (int r = sd_bus_message_read(m, "ss", &unit, &mode); r < 0) return r;
    UnitCall call{start ? "StartUnit" : "StopUnit", unit, mode};
    // Recorded before the unit is looked up, so that calls for unknown units show in the log too.
    self->Record(call);
    JobHandler handler;
    {
      std::lock_guard lock(self->mu);
      if (self->units.count(call.unit) == 0) {
        return sd_bus_error_setf(ret_error, "org.freedesktop.systemd1.NoSuchUnit",
                                 "Unit %s not found.", unit);
      }
      handler = self->handler;
    }
    // Called on a copy and without the lock: a handler may call SetUnit or wait for another thread
    // that does, which would deadlock with mu held. While it runs, the loop serves no other
    // message.
    JobPlan plan = handler ? handler(call) : JobPlan{};
    if (!plan.error_name.empty()) {
      return sd_bus_error_set(ret_error, plan.error_name.c_str(), plan.error_message.c_str());
    }
    std::string path;
    {
      std::lock_guard lock(self->mu);
      const std::uint32_t id = self->next_job++;
      path = std::string(kManagerPath) + "/job/" + std::to_string(id);
      // Without a state from the plan, StartUnit leads to "active" and StopUnit to "inactive". The
      // first job gets id 1 and the path /org/freedesktop/systemd1/job/1.
      const std::string after =
          !plan.state_after.empty() ? plan.state_after : (start ? "active" : "inactive");
      self->pending[path] = Job{id, call.unit, after};
    }
    // The job stays in pending, with no JobRemoved, until FinishJob names its path.
    if (plan.hang) return sd_bus_reply_method_return(m, "o", path.c_str());
    // Here the signal reaches the client before the reply that tells it the job's path, so a
    // client has to keep early signals to match them later. The usual order, reply first, follows
    // below.
    if (plan.removed_before_reply) {
      self->EndJob(path, plan.result);
      return sd_bus_reply_method_return(m, "o", path.c_str());
    }
    const int r = sd_bus_reply_method_return(m, "o", path.c_str());
    self->EndJob(path, plan.result);
    return r;
  }

  // Serves every object below the unit prefix. The property's name is not looked at: each Get is
  // logged as GetActiveState and answered with the unit's state.
  static int OnUnit(sd_bus_message* m, void* userdata, sd_bus_error* ret_error) {
    auto* self = static_cast<Impl*>(userdata);
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get") <= 0) return 0;
    char* decoded = nullptr;
    // Undoes the escaping of the last path element: hv_2dbridge_2eservice becomes
    // hv-bridge.service. The decoded string is allocated by sd-bus and must be freed here.
    if (sd_bus_path_decode(sd_bus_message_get_path(m), kUnitPrefix, &decoded) <= 0) return 0;
    const std::string unit(decoded);
    std::free(decoded);
    self->Record({"GetActiveState", unit, ""});
    Unit u;
    {
      std::lock_guard lock(self->mu);
      auto it = self->units.find(unit);
      if (it == self->units.end()) {
        return sd_bus_error_setf(ret_error, "org.freedesktop.systemd1.NoSuchUnit",
                                 "Unit %s not loaded.", unit.c_str());
      }
      u = it->second;
    }
    if (!u.error_name.empty()) {
      return sd_bus_error_set(ret_error, u.error_name.c_str(), u.error_message.c_str());
    }
    // The variant holds an unsigned integer instead of a string, so a client that reads a string
    // from it meets a type mismatch.
    if (u.state_as_number) return sd_bus_reply_method_return(m, "v", "u", 7u);
    return sd_bus_reply_method_return(m, "v", "s", u.state.c_str());
  }

  void Run() {
    for (;;) {
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mu);
        if (stop) return;
        todo.swap(tasks);
      }
      // Run from a private list with mu released, since EndJob takes the lock itself.
      for (auto& t : todo) t();
      int r = 0;
      // Handles messages until none is left, because some may already sit in sd-bus's own buffer,
      // where polling the socket would not show them.
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) return;
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                       {wake, POLLIN, 0}};
      ::poll(fds, 2, 1000);
      // Resets the eventfd's counter so that the next poll can block. The descriptor is
      // non-blocking, so the read returns at once when nothing was posted.
      std::uint64_t drained = 0;
      [[maybe_unused]] auto n = ::read(wake, &drained, sizeof drained);
    }
  }
};

// Each step runs only if the ones before it succeeded, so r keeps the first error. The thread
// starts last, once the name is owned and both objects are registered. Flags of 0 make the name
// request fail if another connection already owns it.
FakeSystemd::FakeSystemd(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int r = sd_bus_new(&s.bus);
  if (r >= 0) r = sd_bus_set_address(s.bus, bus_address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(s.bus, 1);
  if (r >= 0) r = sd_bus_start(s.bus);
  if (r >= 0) r = sd_bus_request_name(s.bus, "org.freedesktop.systemd1", 0);
  if (r >= 0) r = sd_bus_add_object(s.bus, &s.manager_slot, kManagerPath, Impl::OnManager, &s);
  if (r >= 0) r = sd_bus_add_fallback(s.bus, &s.unit_slot, kUnitPrefix, Impl::OnUnit, &s);
  if (r < 0) {
    const std::string reason = std::strerror(-r);
    sd_bus_flush_close_unref(s.bus);
    ::close(s.wake);
    throw std::runtime_error("fake systemd cannot serve on " + bus_address + ": " + reason);
  }
  s.loop = std::thread([&s] { s.Run(); });
}

FakeSystemd::~FakeSystemd() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.stop = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(s.wake, &one, sizeof one);
  // The slots and the bus may be released only after the join, as the loop uses them until then.
  s.loop.join();
  sd_bus_slot_unref(s.manager_slot);
  sd_bus_slot_unref(s.unit_slot);
  sd_bus_flush_close_unref(s.bus);
  ::close(s.wake);
}

// Creates the unit if needed. An error or number answer set earlier stays in force; RemoveUnit
// clears it.
void FakeSystemd::SetUnit(const std::string& unit, const std::string& active_state) {
  std::lock_guard lock(impl_->mu);
  impl_->units[unit].state = active_state;
}

void FakeSystemd::RemoveUnit(const std::string& unit) {
  std::lock_guard lock(impl_->mu);
  impl_->units.erase(unit);
}

void FakeSystemd::AnswerStateAsNumber(const std::string& unit) {
  std::lock_guard lock(impl_->mu);
  impl_->units[unit].state_as_number = true;
}

void FakeSystemd::FailStateQuery(const std::string& unit, const std::string& error_name,
                                 const std::string& message) {
  std::lock_guard lock(impl_->mu);
  impl_->units[unit].error_name = error_name;
  impl_->units[unit].error_message = message;
}

std::string FakeSystemd::ActiveState(const std::string& unit) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->units.find(unit);
  return it == impl_->units.end() ? "" : it->second.state;
}

void FakeSystemd::OnJob(JobHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

// Callable from any thread and returns before the job has ended, since the work is done later on
// the loop thread.
void FakeSystemd::FinishJob(const std::string& job_path, const std::string& result) {
  Impl* s = impl_.get();
  s->Post([s, job_path, result] { s->EndJob(job_path, result); });
}

// Sorted by path as text, not by age: job/10 comes before job/2.
std::vector<std::string> FakeSystemd::PendingJobs() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [path, job] : impl_->pending) out.push_back(path);
  return out;
}

std::vector<UnitCall> FakeSystemd::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<std::string> FakeSystemd::JobCalls() const {
  std::vector<std::string> out;
  // Calls() returns a copy and releases the lock, so the loop here needs none.
  for (const auto& c : Calls()) {
    if (c.method == "StartUnit" || c.method == "StopUnit") out.push_back(c.method + " " + c.unit);
  }
  return out;
}

// Counts from the start of the log, so calls made before the wait count as well. Returns false if
// fewer than n have arrived by the timeout.
bool FakeSystemd::WaitForCalls(const std::string& method, std::size_t n,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(impl_->calls.begin(), impl_->calls.end(),
                             [&](const UnitCall& c) { return c.method == method; })) >= n;
  });
}

std::unique_ptr<PrivateSystemd> PrivateSystemd::Start() {
  auto s = std::make_unique<PrivateSystemd>();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", s->bus.Address().c_str(), 1);
  return s;
}

}  // namespace testsupport
