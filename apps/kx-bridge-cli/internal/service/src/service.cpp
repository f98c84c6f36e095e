/*
 * Asks systemd about units and starts or stops them over D-Bus, driving an sd-bus connection on
 * the caller's thread. Connect must succeed first; before that, and after Close, the other
 * operations return the not-connected error. Each request goes out asynchronously, then Pump
 * dispatches traffic until a callback has filled in a state struct on the caller's stack or the
 * context ends, so a wait can be cancelled from another thread. Start and Stop share RunJob, which
 * watches for job removals, queues the job and waits for its result.
 */
#include "bridgecli/service/service.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>

#include "core/free_with.hpp"
#include "core/os_error.hpp"

namespace bridgecli::service {

using common::Context;
using common::Error;
using common::Result;
using common::Status;

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";
constexpr const char* kPrivateSocket = "unix:path=/run/systemd/private";

Error NotConnected() { return Error("not connected to systemd"); }

// Takes the text from the bus message, else the error name, else errno. The name also travels in
// the detail, so IsNoSuchUnit can match it whatever the message says.
Error BusError(const sd_bus_error* e, int r) {
  std::string name = e != nullptr && e->name != nullptr ? e->name : "";
  std::string text;
  if (e != nullptr && e->message != nullptr && e->message[0] != '\0') {
    text = e->message;
  } else if (!name.empty()) {
    text = name;
  } else {
    // Accepts either sign: sd-bus returns negative errno values, while callers here pass a
    // positive EIO as the fallback.
    text = common::ErrnoText(r < 0 ? -r : r);
  }
  return Error::WithDetail(text, BusErrorDetail{name});
}

using MessagePtr = std::unique_ptr<sd_bus_message, common::FreeWith<sd_bus_message_unref>>;
using SlotPtr = std::unique_ptr<sd_bus_slot, common::FreeWith<sd_bus_slot_unref>>;

// OnReply writes here through a raw pointer, so this must outlive the slot that holds the
// callback.
struct CallState {
  bool done = false;
  MessagePtr reply;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its compound literal
  ~CallState() { sd_bus_error_free(&error); }
};

int OnReply(sd_bus_message* m, void* userdata, sd_bus_error* /*unused*/) {
  auto* state = static_cast<CallState*>(userdata);
  state->done = true;
  if (sd_bus_message_is_method_error(m, nullptr) != 0) {
    sd_bus_error_copy(&state->error, sd_bus_message_get_error(m));
  } else {
    // The message is only lent for the length of the callback; the extra reference keeps it alive
    // for the caller.
    state->reply.reset(sd_bus_message_ref(m));
  }
  return 0;
}

// The job-removal signals seen since the match was installed.
struct JobWatch {
  bool installed = false;
  bool install_failed = false;
  sd_bus_error error{};                        // SD_BUS_ERROR_NULL, without its compound literal
  std::map<std::string, std::string> results;  // job path -> result
  ~JobWatch() { sd_bus_error_free(&error); }
};

int OnJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error* /*unused*/) {
  auto* watch = static_cast<JobWatch*>(userdata);
  std::uint32_t id = 0;
  const char* path = nullptr;
  const char* unit = nullptr;
  const char* result = nullptr;
  if (sd_bus_message_read(m, "uoss", &id, &path, &unit, &result) >= 0) {
    // Signals for other jobs arrive too. All are kept by path, because the wanted path is unknown
    // until the job request is answered.
    watch->results[path] = result;
  }
  return 0;
}

int OnMatchInstalled(sd_bus_message* m, void* userdata, sd_bus_error* /*unused*/) {
  auto* watch = static_cast<JobWatch*>(userdata);
  if (sd_bus_message_is_method_error(m, nullptr) != 0) {
    watch->install_failed = true;
    sd_bus_error_copy(&watch->error, sd_bus_message_get_error(m));
  } else {
    watch->installed = true;
  }
  return 0;
}

std::string UnitName(const std::string& name) { return name + ".service"; }

}  // namespace

struct SystemdManager::Bus {
  sd_bus* bus = nullptr;
  int wake = -1;

  // Non-blocking, so that the draining read in Pump returns at once when nothing was written. A
  // failed eventfd leaves -1, which Connect checks.
  Bus() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Bus() {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    if (wake >= 0) ::close(wake);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Dispatches bus traffic on this thread until done() holds or ctx ends;
  // the context's end wakes the wait at once.
  Status Pump(const Context& ctx, const std::function<bool()>& done) const {
    const int wake_fd = wake;
    auto on_done = ctx.OnDone([wake_fd] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    });
    for (;;) {
      // One sd_bus_process call handles at most one item, so this repeats until it returns 0;
      // polling earlier could sleep while messages already read wait in the queue. Items left when
      // done() holds stay for the next Pump.
      for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) return Error("bus connection failed: " + common::ErrnoText(-r));
        if (done()) return {};
        if (r == 0) break;
      }
      // Tested after the queue is drained, so a reply that has already arrived wins over an ended
      // context.
      if (auto err = ctx.Err()) return *err;
      std::uint64_t until = 0;
      int timeout_ms = -1;
      // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds. UINT64_MAX means no timeout
      // and leaves -1, an endless poll.
      if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                     static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
        // Rounds up to whole milliseconds: 1500 us left gives 2 ms. Rounding down would turn 400
        // us into 0 and spin until the time came.
        timeout_ms = until <= now_us ? 0 : static_cast<int>((until - now_us + 999) / 1000);
      }
      const int events = sd_bus_get_events(bus);
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events < 0 ? 0 : events), 0},
                       {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
        return Error("bus wait failed: " + common::ErrnoText(errno));
      }
      // Resets the counter, or the next poll would return at once. A wake left over from an
      // earlier Pump costs one extra turn.
      std::uint64_t drained = 0;
      [[maybe_unused]] auto n = ::read(wake_fd, &drained, sizeof drained);
    }
  }

  // One method call; the reply or the call's error, or the context's.
  Result<MessagePtr> Call(const Context& ctx, const char* path, const char* interface,
                          const char* member,
                          const std::function<int(sd_bus_message*)>& append) const {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, kDestination, path, interface, member);
    MessagePtr m(raw);
    if (r >= 0 && append) r = append(m.get());
    if (r < 0) return BusError(nullptr, r);
    CallState state;
    // Declared after state, so the slot is released first. That drops the pending call, and a late
    // reply cannot write to a dead state when Pump ends early.
    sd_bus_slot* slot_raw = nullptr;
    r = sd_bus_call_async(bus, &slot_raw, m.get(), OnReply, &state, 0);
    SlotPtr slot(slot_raw);
    if (r < 0) return BusError(nullptr, r);
    if (auto st = Pump(ctx, [&state] { return state.done; }); !st) return st.error();
    // Done without a reply means OnReply saw a method error; EIO serves only if that error has
    // neither name nor message.
    if (!state.reply) return BusError(&state.error, EIO);
    return std::move(state.reply);
  }
};

// Tries the error name first, then known phrases in the text, for errors that carry no detail.
bool IsNoSuchUnit(const Error& error) {
  if (const auto* d = error.As<BusErrorDetail>(); d != nullptr) {
    if (d->name.find("NoSuchUnit") != std::string::npos) return true;
  }
  const std::string& t = error.Text();
  return t.find("not loaded") != std::string::npos || t.find("No such unit") != std::string::npos ||
         t.find("not found") != std::string::npos;
}

SystemdManager::SystemdManager(std::chrono::milliseconds job_limit) : job_limit_(job_limit) {}

SystemdManager::~SystemdManager() = default;

void SystemdManager::Close() { bus_.reset(); }

// Drops the old connection first, so a failed Connect leaves the manager unconnected.
Status SystemdManager::Connect(const Context& ctx) {
  Close();
  auto attempt = [&ctx](bool private_socket) -> Result<std::unique_ptr<Bus>> {
    auto b = std::make_unique<Bus>();
    if (b->wake < 0) return Error(common::ErrnoText(errno));
    int r = 0;
    // The private socket reaches systemd without the bus daemon, so it can work where the system
    // bus does not.
    if (private_socket) {
      r = sd_bus_new(&b->bus);
      if (r >= 0) r = sd_bus_set_address(b->bus, kPrivateSocket);
      if (r >= 0) r = sd_bus_start(b->bus);
    } else {
      r = sd_bus_open_system(&b->bus);
    }
    if (r < 0) return BusError(nullptr, r);
    sd_bus* bus = b->bus;
    // Authentication (and the bus's greeting) completes asynchronously.
    if (auto st = b->Pump(ctx, [bus] { return sd_bus_is_ready(bus) > 0; }); !st) {
      return st.error();
    }
    return b;
  };
  auto b = attempt(false);
  // Only root tries the private socket, and the error reported is then that of this second
  // attempt.
  if (!b && ::geteuid() == 0) b = attempt(true);
  if (!b) return common::Wrap("failed to connect to systemd", b.error());
  bus_ = std::move(*b);
  return {};
}

Result<bool> SystemdManager::IsRunning(const Context& ctx, const std::string& name) {
  if (!bus_) return NotConnected();
  char* path_raw = nullptr;
  // Escapes characters that object paths forbid: hv-bridge.service becomes hv_2dbridge_2eservice
  // below the unit prefix. The result is malloc'ed, hence the free after the copy.
  if (int r = sd_bus_path_encode(kUnitPrefix, UnitName(name).c_str(), &path_raw); r < 0) {
    return common::Wrap("failed to query service " + name, BusError(nullptr, r));
  }
  const std::string path(path_raw);
  ::free(path_raw);
  auto reply = bus_->Call(
      ctx, path.c_str(), "org.freedesktop.DBus.Properties", "Get", [](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", "org.freedesktop.systemd1.Unit", "ActiveState");
      });
  if (!reply) {
    // A unit systemd does not know counts as not running, not as a failure.
    if (IsNoSuchUnit(reply.error())) return false;
    return common::Wrap("failed to query service " + name, reply.error());
  }
  const char* contents = nullptr;
  char type = 0;
  sd_bus_message* m = reply->get();
  // Looks inside the variant before reading, so a value that is not a string gives a plain type
  // error.
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != SD_BUS_TYPE_VARIANT ||
      contents == nullptr || std::string(contents) != "s") {
    return Error("unexpected type for ActiveState");
  }
  const char* state = nullptr;
  if (sd_bus_message_read(m, "v", "s", &state) < 0 || state == nullptr) {
    return Error("unexpected type for ActiveState");
  }
  return std::string(state) == "active";
}

Status SystemdManager::Start(const Context& ctx, const std::string& name) {
  return RunJob(ctx, name, "StartUnit", "start");
}

Status SystemdManager::Stop(const Context& ctx, const std::string& name) {
  return RunJob(ctx, name, "StopUnit", "stop");
}

// The steps must keep their order: install the match, subscribe, request the job, then wait for
// its path to appear in the watch.
Status SystemdManager::RunJob(const Context& parent, const std::string& name, const char* method,
                              const std::string& verb) {
  if (!bus_) return NotConnected();
  const std::string failure = "failed to " + verb + " service " + name;
  Context ctx = parent;
  common::Canceller cancel;
  // The manager's limit applies only if the caller set no deadline; a caller's deadline stands
  // even if it is longer.
  if (!parent.Deadline()) std::tie(ctx, cancel) = common::WithTimeout(parent, job_limit_);
  struct Release {
    common::Canceller& c;
    ~Release() { c(); }
  } release{cancel};

  // Listen for the job's end before asking for the job, so that a job that
  // ends at once is not missed.
  JobWatch watch;
  // Declared after watch, so the match is gone before the struct its callbacks write to.
  sd_bus_slot* match_raw = nullptr;
  int r = sd_bus_match_signal_async(bus_->bus, &match_raw, kDestination, kManagerPath,
                                    kManagerInterface, "JobRemoved", OnJobRemoved, OnMatchInstalled,
                                    &watch);
  SlotPtr match(match_raw);
  if (r < 0) return common::Wrap(failure, BusError(nullptr, r));
  if (auto st = bus_->Pump(ctx, [&watch] { return watch.installed || watch.install_failed; });
      !st) {
    return common::Wrap(failure, st.error());
  }
  if (watch.install_failed) return common::Wrap(failure, BusError(&watch.error, EIO));
  // The manager sends job signals only while a client is subscribed; a
  // refusal (already subscribed) changes nothing.
  (void)bus_->Call(ctx, kManagerPath, kManagerInterface, "Subscribe", nullptr);

  const std::string unit = UnitName(name);
  auto reply = bus_->Call(ctx, kManagerPath, kManagerInterface, method, [&unit](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", unit.c_str(), "replace");
  });
  if (!reply) return common::Wrap(failure, reply.error());
  const char* job_raw = nullptr;
  if (int rr = sd_bus_message_read(reply->get(), "o", &job_raw); rr < 0) {
    return common::Wrap(failure, BusError(nullptr, rr));
  }
  // Copied because job_raw points into the reply message.
  const std::string job(job_raw);
  if (auto st = bus_->Pump(ctx, [&watch, &job] { return watch.results.count(job) > 0; }); !st) {
    return common::Wrap(failure, st.error());
  }
  const std::string& result = watch.results[job];
  // Any result but "done" is an error carrying the result, as in "failed to start service
  // hv-bridge: failed".
  if (result != "done") return Error(failure + ": " + result);
  return {};
}

}  // namespace bridgecli::service
