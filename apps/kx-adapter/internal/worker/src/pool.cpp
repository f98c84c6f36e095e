/*
 * Queues events and lets workers run the matching handler for each, with retries bounded by the
 * event's deadline, then sends the outcome through the submitter and deletes the event from the
 * registry. Submit does not process anything itself: when the queue is full it hands a "Busy"
 * report to a separate small executor, and its error tells the caller whether that report was
 * taken on. The busy reports share one context owned by the pool, which is cancelled at shutdown
 * before their threads are joined.
 */
#include "adapter/worker/pool.hpp"

#include <type_traits>
#include <utility>

#include "common/service/retry.hpp"
#include "common/timeutil/timeutil.hpp"
#include "core/duration.hpp"

namespace adapter::worker {

namespace {

constexpr std::string_view kModule = "worker";
constexpr common::service::PoolTexts kTexts = {
    kModule,
    "Worker pool starting",
    "Worker pool shutting down, draining workers",
    "Worker pool stopped",
    "Worker started",
    "Worker stopped",
};
using Offer = common::service::WorkerPool<Event>::Offer;

std::string RFC3339(TimePoint t) {
  return common::timeutil::FormatRFC3339(common::timeutil::Local(t));
}

// The steady-clock point at which the wall-clock deadline passes.
common::Clock::time_point SteadyDeadline(TimePoint notAfter) {
  // The time left on the wall clock is added to the steady clock's now, so a later change of the
  // system clock does not move the deadline. With notAfter 300 ms ahead the result is steady now
  // plus 300 ms; a notAfter already past gives a point in the past.
  return common::Clock::now() + std::chrono::duration_cast<common::Clock::duration>(
                                    notAfter - std::chrono::system_clock::now());
}

// Options run in list order, so a later one overrides an earlier one. Empty function objects are
// skipped.
Options Apply(const std::vector<Option>& options) {
  Options o;
  for (const auto& option : options) {
    if (option) option(o);
  }
  return o;
}

// Counts an event as being processed for as long as it lives.
class Active {
 public:
  explicit Active(std::atomic<std::int64_t>& n) : n_(n) { ++n_; }
  ~Active() { --n_; }
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;

 private:
  std::atomic<std::int64_t>& n_;
};

}  // namespace

// Built on first use and returned by reference, so callers share the same error object.
const common::Error& ErrQueueFull() {
  static const common::Error e("work queue is full");
  return e;
}

const common::Error& ErrPoolShuttingDown() {
  static const common::Error e("worker pool is shutting down");
  return e;
}

// Wraps ErrQueueFull, so a check for the plain full-queue error matches this one too. A caller
// that must tell the two apart has to test for this one.
const common::Error& ErrQueueFullUnreported() {
  static const common::Error e("work queue is full, no report possible", ErrQueueFull());
  return e;
}

// Zero and negative sizes are ignored, which leaves the default in place.
Option WithPoolSize(int n) {
  return [n](Options& o) {
    if (n > 0) o.PoolSize = n;
  };
}
Option WithQueueSize(int n) {
  return [n](Options& o) {
    // A negative size must not get through: the constructor casts QueueSize to size_t, which would
    // turn -1 into the largest possible value.
    if (n > 0) o.QueueSize = n;
  };
}
// An empty URL is stored as it is and means that the constructor creates no submitter.
Option WithSubmitURL(std::string url) {
  return [url = std::move(url)](Options& o) { o.SubmitURL = url; };
}
Option WithHTTPClient(common::httpclient::Client client) {
  return [client = std::move(client)](Options& o) { o.HTTPClient = client; };
}
Option WithBridgeHTTPClient(common::httpclient::Client client) {
  return [client = std::move(client)](Options& o) { o.BridgeHTTPClient = client; };
}
Option WithAdapterURL(std::string url) {
  return [url = std::move(url)](Options& o) { o.AdapterURL = url; };
}
Option WithRetryDelay(std::chrono::nanoseconds delay) {
  return [delay](Options& o) {
    // Zero is ignored as well, so a delay cannot be switched off this way, only made very short.
    if (delay > std::chrono::nanoseconds::zero()) o.RetryDelay = delay;
  };
}
Option WithSubmitRetryDelay(std::chrono::nanoseconds delay) {
  return [delay](Options& o) {
    if (delay > std::chrono::nanoseconds::zero()) o.SubmitRetryDelay = delay;
  };
}
Option WithBusyReporters(std::size_t n) {
  return [n](Options& o) {
    if (n > 0) o.BusyReporters = n;
  };
}
// A registry given here is used instead of the default one, not merged with it.
Option WithCapabilities(std::shared_ptr<const capability::Registry> registry) {
  return [registry = std::move(registry)](Options& o) { o.Capabilities = registry; };
}

// Members are initialised in the order of their declaration in the class, not of this list.
// options_ has to come before queue_ and busyReporters_, which take their sizes from it, and log_
// before queue_.
Pool::Pool(std::shared_ptr<common::logger::Interface> log,
           std::shared_ptr<common::registry::Registry> registry,
           std::shared_ptr<corvanedb::Client> corvanedb, const std::vector<Option>& options)
    : log_(std::move(log)),
      registry_(std::move(registry)),
      corvanedb_(std::move(corvanedb)),
      options_(Apply(options)),
      queue_(log_, kTexts, options_.PoolSize, static_cast<std::size_t>(options_.QueueSize)),
      busyReporters_(options_.BusyReporters) {
  // Settled before the default registry and the submitter are built, since both may take their
  // client from this option.
  if (!options_.HTTPClient) {
    if (auto c = common::httpclient::NewDefault(); c.ok())
      options_.HTTPClient = std::move(c).value();
  }
  capabilities_ = options_.Capabilities;
  if (!capabilities_) {
    capabilities_ =
        capability::NewDefaultRegistry(corvanedb_, options_.HTTPClient, options_.AdapterURL);
  }
  // Without a URL submitter_ stays empty, and the report methods then only log a warning.
  if (!options_.SubmitURL.empty()) {
    submitter::Config c;
    c.URL = options_.SubmitURL;
    // Posts to the bridge use their own client if one was given, otherwise the general one.
    c.HTTPClient = options_.BridgeHTTPClient ? options_.BridgeHTTPClient : options_.HTTPClient;
    c.RetryCount = submitter::kDefaultRetryCount;
    c.RetryDelay = options_.SubmitRetryDelay;
    submitter_ = submitter::New(std::move(c), log_);
  }
}

// The cancel comes first so that a report still being sent can give up; Stop then joins the
// reporter threads, whose tasks use this pool. Both may have run already through the hooks in
// Start, in which case Stop finds no threads left to join.
Pool::~Pool() {
  async_.second();
  busyReporters_.Stop();
}

std::shared_ptr<Pool> NewPool(std::shared_ptr<common::logger::Interface> log,
                              std::shared_ptr<common::registry::Registry> registry,
                              std::shared_ptr<corvanedb::Client> corvanedb,
                              const std::vector<Option>& options) {
  return std::make_shared<Pool>(std::move(log), std::move(registry), std::move(corvanedb), options);
}

// The callback and the hooks capture this, so the pool has to stay alive while the queue runs. The
// returned status is ok in every case.
common::Status Pool::Start(const common::Context& ctx) {
  common::service::PoolHooks hooks;
  hooks.start_fields = {"queue_size", options_.QueueSize};
  hooks.stopping = [this] { async_.second(); };  // outstanding "Busy" reports give up
  // Stop waits for the reports already taken on, so it relies on the stopping hook having
  // cancelled their context.
  hooks.drained = [this] { busyReporters_.Stop(); };
  queue_.Run(
      ctx,
      [this](const common::Context& c, int index, const Event& event) {
        ProcessEvent(c, index, event);
      },
      hooks);
  return {};
}

common::Status Pool::Submit(const std::string& id, TimePoint notAfter, const std::string& operation,
                            common::protocol::RawJSON data) {
  // Set inside the callback below, which works on locals by reference and so depends on running
  // before TryPush returns.
  bool reported = false;
  const Offer offer = queue_.TryPush(Event{id, notAfter, operation, std::move(data)}, [&] {
    // The report needs only the id and the operation.
    reported = busyReporters_.TrySubmit([this, event = Event{id, notAfter, operation, {}}] {
      ReportFailure(async_.first, Kind::kResponse, event, "Busy", "queue is full");
    });
  });
  switch (offer) {
    case Offer::kAccepted:
      log_->Debug("Event queued", kModule, "event_id", id, "queue_depth", queue_.Depth(),
                  "queue_capacity", options_.QueueSize, "active_workers", activeWorkers_.load(),
                  "pool_size", options_.PoolSize);
      return {};
    case Offer::kClosed:
      return ErrPoolShuttingDown();
    case Offer::kFull:
      break;
  }
  // The report is refused when all busy reporters are taken. With one reporter still sending, a
  // second refused event yields ErrQueueFullUnreported, and telling the bridge is then up to the
  // caller.
  return reported ? ErrQueueFull() : ErrQueueFullUnreported();
}

// Shared by capability and management handlers, whose Handle methods may return different value
// types; the two texts are the only other difference between the callers. The result holds the
// handler's value or the error that ended the loop.
template <class H>
auto Pool::ExecuteWithRetry(const common::Context& ctx, H& handler,
                            const std::vector<common::protocol::RawJSON>& parameters, int index,
                            const std::string& id, std::string_view retrying,
                            std::string_view attemptFailed) {
  using T = std::remove_cvref_t<decltype(handler.Handle(ctx, parameters).value())>;
  // Every failure is worth another attempt while the deadline allows.
  common::service::RetryLoop<T> loop;
  loop.attempt = [&](int attempt) -> common::service::Attempt<T> {
    auto result = handler.Handle(ctx, parameters);
    if (!result.ok()) {
      log_->Warn(attemptFailed, kModule, "worker_id", index, "event_id", id, "attempt", attempt,
                 "error", result.error().Text());
    }
    return {std::move(result), true};
  };
  // kMaxAttempts includes the first call, so there is one delay fewer: three attempts have two
  // waits between them.
  loop.schedule = common::service::FixedDelay(options_.RetryDelay, kMaxAttempts - 1);
  loop.before_wait = [&](int attempt, const common::Error&,
                         common::Duration) -> std::optional<common::Error> {
    // Once the context has ended, its error is handed back in place of the handler's, and no
    // further attempt is announced.
    if (auto err = ctx.Err()) return *err;
    // Attempts count from zero and this names the coming one: after attempt 0 has failed, the log
    // says 1.
    log_->Debug(retrying, kModule, "worker_id", index, "event_id", id, "attempt", attempt + 1);
    return std::nullopt;
  };
  return common::service::Retry(ctx, loop);
}

void Pool::ProcessEvent(const common::Context& ctx, int index, const Event& event) {
  // The destructor lowers the count again on each of the returns below.
  Active active(activeWorkers_);
  // After a stop the event is left as it is: it is not reported, and its registry entry stays.
  if (ctx.Done()) return;

  if (std::chrono::system_clock::now() > event.NotAfter) {
    log_->Warn("Event expired, skipping", kModule, "worker_id", index, "event_id", event.ID,
               "not_after", RFC3339(event.NotAfter));
    // The payload has not been parsed yet, so the report goes out as a plain response whatever the
    // operation is.
    ReportFailure(ctx, Kind::kResponse, event, "Expired", "event deadline has passed");
    Finish(event);
    return;
  }

  // This deadline bounds the handler only. Reports are sent on ctx, so the failure of a handler
  // that was cut off by the deadline can still reach the bridge.
  auto [deadline, release] = common::WithDeadline(ctx, SteadyDeadline(event.NotAfter));
  // Cancels the deadline context on whichever return is taken, so it does not live on until the
  // deadline.
  struct Release {
    common::Canceller cancel;
    ~Release() { cancel(); }
  } released{release};
  log_->Debug("Processing event", kModule, "worker_id", index, "event_id", event.ID, "not_after",
              RFC3339(event.NotAfter), "remaining",
              common::FormatDuration(event.NotAfter - std::chrono::system_clock::now()),
              "queue_depth", queue_.Depth(), "active_workers", activeWorkers_.load());

  // The event's operation is passed in separately and takes precedence over one named in the
  // payload.
  auto request = capability::Parse(event.Operation, event.Data);
  if (!request.ok()) {
    log_->Error("Failed to parse capability request", request.error(), kModule, "worker_id", index,
                "event_id", event.ID);
    ReportFailure(ctx, Kind::kResponse, event, "ParseError", request.error().Text());
    Finish(event);
    return;
  }
  log_->Debug("Parsed capability request", kModule, "worker_id", index, "event_id", event.ID,
              "operation", request->Operation, "version", request->Version);

  // Branches off before the capability lookup, because management operations have a lookup and a
  // report kind of their own. The called method also does the Finish.
  if (capability::IsManagementOperation(request->Operation)) {
    ProcessManagementEvent(ctx, deadline, index, event, *request);
    return;
  }

  auto handler = capabilities_->Get(request->Operation);
  if (!handler) {
    log_->Error("Unknown capability", std::nullopt, kModule, "worker_id", index, "event_id",
                event.ID, "operation", request->Operation);
    ReportFailure(ctx, Kind::kResponse, event, "UnknownCapability",
                  "no handler for operation: " + request->Operation);
    Finish(event);
    return;
  }
  auto result =
      ExecuteWithRetry(deadline, *handler, request->Parameters, index, event.ID,
                       "Retrying capability execution", "Capability execution attempt failed");
  // When all attempts fail, this is the error of the last one; when the deadline ends the wait
  // between attempts, it is the context's error.
  if (!result.ok()) {
    log_->Error("Capability execution failed", result.error(), kModule, "worker_id", index,
                "event_id", event.ID, "operation", request->Operation);
    ReportFailure(ctx, Kind::kResponse, event, "ExecutionError", result.error().Text());
    Finish(event);
    return;
  }
  // The registry entry is kept until sending is over. A failed send is only logged, so the event
  // is deleted either way.
  ReportSuccess(ctx, Kind::kResponse, event, capability::Marshal(*result));
  Finish(event);
  log_->Info("Event processed successfully", kModule, "worker_id", index, "event_id", event.ID);
}

// Takes both contexts for the same reason as its caller: deadline limits the handler, ctx carries
// the reports.
void Pool::ProcessManagementEvent(const common::Context& ctx, const common::Context& deadline,
                                  int index, const Event& event,
                                  const capability::Request& request) {
  auto handler = capabilities_->GetManagement(request.Operation);
  if (!handler) {
    log_->Error("Unknown management operation", std::nullopt, kModule, "worker_id", index,
                "event_id", event.ID, "operation", request.Operation);
    ReportFailure(ctx, Kind::kManagement, event, "UnknownOperation",
                  "no handler for management operation: " + request.Operation);
    Finish(event);
    return;
  }
  auto result =
      ExecuteWithRetry(deadline, *handler, request.Parameters, index, event.ID,
                       "Retrying management operation", "Management operation attempt failed");
  if (!result.ok()) {
    log_->Error("Management operation failed", result.error(), kModule, "worker_id", index,
                "event_id", event.ID, "operation", request.Operation);
    ReportFailure(ctx, Kind::kManagement, event, "ExecutionError", result.error().Text());
    Finish(event);
    return;
  }
  ReportSuccess(ctx, Kind::kManagement, event, capability::Marshal(*result));
  Finish(event);
  log_->Info("Management event processed successfully", kModule, "worker_id", index, "event_id",
             event.ID, "operation", request.Operation);
}

// Has no return value: a missing submitter or a failed send ends in the log, and the caller goes
// on to Finish.
void Pool::ReportSuccess(const common::Context& ctx, Kind kind, const Event& event,
                         common::protocol::RawJSON data) {
  const bool management = kind == Kind::kManagement;
  if (!submitter_) {
    log_->Warn(management ? "Submitter not configured, skipping management submission"
                          : "Submitter not configured, skipping response submission",
               kModule, "event_id", event.ID);
    return;
  }
  auto sent = management ? submitter_->SubmitManagement(ctx, event.ID, event.Operation, data)
                         : submitter_->SubmitSuccess(ctx, event.ID, event.Operation, data);
  if (!sent.ok()) {
    log_->Error(
        management ? "Failed to submit management response" : "Failed to submit success response",
        sent.error(), kModule, "event_id", event.ID);
  }
}

// Runs on worker threads and, for "Busy" reports, on reporter threads at the same time, so
// whatever it uses must allow concurrent calls.
void Pool::ReportFailure(const common::Context& ctx, Kind kind, const Event& event,
                         std::string_view errorType, std::string_view message) {
  const bool management = kind == Kind::kManagement;
  if (!submitter_) {
    log_->Warn(management ? "Submitter not configured, skipping management failure submission"
                          : "Submitter not configured, skipping failure submission",
               kModule, "event_id", event.ID);
    return;
  }
  auto sent =
      management
          ? submitter_->SubmitManagementFailure(ctx, event.ID, event.Operation, errorType, message)
          : submitter_->SubmitFailure(ctx, event.ID, event.Operation, errorType, message);
  if (!sent.ok()) {
    log_->Error(management ? "Failed to submit management failure response"
                           : "Failed to submit failure response",
                sent.error(), kModule, "event_id", event.ID);
  }
}

// Submit does not call this for an event it refuses, so such an event keeps its registry entry.
void Pool::Finish(const Event& event) { registry_->Delete(event.ID); }

}  // namespace adapter::worker
