/*
 * Takes commands from the event stream into a bounded queue and has workers carry them out. Submit
 * only queues; Start runs the workers, and each command passes through ProcessEvent, which parses
 * it, records it in the registry and routes it to a management handler or an adapter. A failure on
 * either route removes the registry entry and then reports to the cloud. The workers share the
 * options, which stay unchanged after construction. Sending and its retry waits happen on the
 * worker, so a slow destination keeps that worker busy.
 */
#include "bridge/command/pool.hpp"

#include "core/strings.hpp"

namespace bridge::command {

namespace {

constexpr std::string_view kModule = "command";
// A command with this destination belongs to the bridge itself, whatever bridge id is configured.
constexpr std::string_view kBridgeService = "hv-bridge";
// Matched to the fields of PoolTexts by position, so the order here must follow that type.
constexpr common::service::PoolTexts kTexts = {
    kModule,
    "Command pool starting",
    "Command pool shutting down, draining workers",
    "Command pool stopped",
    "Worker started",
    "Worker stopped",
};
using Offer = common::service::WorkerPool<event::Event>::Offer;

// Options run in the order given, so a later one overrides an earlier one, and empty functions are
// skipped. Default clients are built last, only where no option supplied one. If that fails the
// client stays unset, and the pool still starts; sends then fail through NoClient.
Options Apply(const std::vector<Option>& options) {
  Options opts;
  for (const auto& option : options) {
    if (option) option(opts);
  }
  if (!opts.http_client) {
    if (auto c = common::httpclient::NewDefault()) opts.http_client = *c;
  }
  if (!opts.adapter_http_client) {
    if (auto c = common::httpclient::NewDefault()) opts.adapter_http_client = *c;
  }
  return opts;
}

// Serves the log only; the adapter receives the deadline in the numeric-offset format used in
// forward.cpp.
std::string NotAfterText(const common::timeutil::Time& t) {
  return common::timeutil::FormatRFC3339(t);
}

}  // namespace

// The captured map is copied into the options, not moved, so one Option can be applied to several
// pools. The other value-carrying options below work the same way.
Option WithAdapters(std::map<std::string, std::string> adapters) {
  return [a = std::move(adapters)](Options& o) { o.adapters = a; };
}
Option WithBridgeID(std::string id) {
  return [v = std::move(id)](Options& o) { o.bridge_id = v; };
}
Option WithSubmissionURL(std::string url) {
  return [v = std::move(url)](Options& o) { o.submission_url = v; };
}
Option WithHTTPClient(Client client) {
  return [c = std::move(client)](Options& o) { o.http_client = c; };
}
Option WithAdapterHTTPClient(Client client) {
  return [c = std::move(client)](Options& o) { o.adapter_http_client = c; };
}
Option WithHeadersPath(std::string path) {
  return [v = std::move(path)](Options& o) { o.headers_path = v; };
}
Option WithManagementRegistry(std::shared_ptr<management::Registry> registry) {
  return [r = std::move(registry)](Options& o) { o.mgmt_registry = r; };
}
Option WithPoolSize(int size) {
  return [size](Options& o) {
    if (size > 0) o.pool_size = size;
  };
}
Option WithRetryDelays(RetryDelays delays) {
  return [d = std::move(delays)](Options& o) { o.retry_delays = d; };
}

// The initialisers rely on the declaration order: work_ comes last because it reads log_ and
// opts_, and the log parameter is already moved from by then. With the default size, eight
// commands can be in work while eight more wait.
Pool::Pool(std::shared_ptr<common::registry::Registry> registry,
           std::shared_ptr<common::logger::Interface> log, const std::vector<Option>& options)
    : registry_(std::move(registry)),
      log_(std::move(log)),
      opts_(Apply(options)),
      work_(log_, kTexts, opts_.pool_size, static_cast<std::size_t>(opts_.pool_size)) {}

std::shared_ptr<Pool> NewPool(std::shared_ptr<common::registry::Registry> registry,
                              std::shared_ptr<common::logger::Interface> log,
                              const std::vector<Option>& options) {
  return std::make_shared<Pool>(std::move(registry), std::move(log), options);
}

bool Pool::Submit(std::string id, std::string data) {
  // The id is copied into the event because the warnings below still need it; the data can be
  // moved.
  switch (work_.TryPush(event::Event{id, std::move(data)})) {
    case Offer::kAccepted:
      return true;
    case Offer::kClosed:
      log_->Warn("Command pool stopped, event dropped", kModule, "event_id", id);
      return false;
    case Offer::kFull:
      break;
  }
  log_->Warn("Command pool full, event dropped", kModule, "event_id", id);
  return false;
}

common::Status Pool::Start(const common::Context& ctx) {
  // The lambda holds this pool by plain pointer, so the pool must stay alive until Run returns.
  work_.Run(ctx, [this](const common::Context& c, int index, const event::Event& ev) {
    ProcessEvent(c, index, ev);
  });
  return {};
}

void Pool::ProcessEvent(const common::Context& ctx, int index, const event::Event& raw) {
  // Commands still queued at shutdown end here, before they are registered, so they leave no
  // registry entry and produce no report.
  if (ctx.Done()) return;
  auto parsed = event::ParseEvent(raw.ID, raw.Data);
  // Without a parsed event there is no registry entry to remove yet, so logging is all that
  // happens.
  if (!parsed) {
    log_->Error("Failed to parse event", parsed.error(), kModule, "worker_id", index, "event_id",
                raw.ID);
    return;
  }
  const event::ParsedEvent& ev = *parsed;
  // Registered before routing so that every later path finds the entry. Failures and finished
  // management operations delete it; a command accepted by an adapter leaves it in place when this
  // method returns.
  registry_->Register({ev.ID, ev.NotAfter.instant, ""});
  log_->Debug("Event registered", kModule, "worker_id", index, "event_id", ev.ID, "destination",
              ev.Destination, "not_after", NotAfterText(ev.NotAfter));

  // Tested before the adapter table, so an adapter configured under the bridge's id or service
  // name would not be reached.
  if (ev.Destination == opts_.bridge_id || ev.Destination == kBridgeService) {
    ProcessManagementEvent(ctx, index, ev);
    return;
  }
  auto url = ResolveAdapterURL(ev.Destination);
  if (!url) {
    log_->Error("Unknown destination", std::nullopt, kModule, "worker_id", index, "event_id", ev.ID,
                "destination", ev.Destination);
    FailEvent(ctx, index, ev, "UnknownDestination",
              "destination " + common::Quote(ev.Destination) + " is not a registered adapter");
    return;
  }
  // May hold this worker for many attempts and waits. A missing client yields an ordinary error
  // status, so it takes the same failure path as a send that went wrong.
  common::Status sent =
      opts_.adapter_http_client
          ? SubmitToAdapterWithRetry(ctx, *opts_.adapter_http_client, *url, ev.Payload, ev.NotAfter,
                                     *log_, ev.ID, ev.Operation, opts_.retry_delays)
          : NoClient();
  if (!sent) {
    log_->Error("Adapter submission failed", sent.error(), kModule, "worker_id", index, "event_id",
                ev.ID, "adapter_url", *url);
    FailEvent(ctx, index, ev, "AdapterSubmissionError", sent.error().Text());
    return;
  }
  log_->Debug("Command submitted to adapter", kModule, "worker_id", index, "event_id", ev.ID,
              "adapter_url", *url);
}

// The name is tried first, then the destination may itself be one of the configured URLs. That
// match is exact: a URL differing only by a trailing slash is unknown. The result therefore comes
// from the configured table, and a command cannot direct the bridge to another address.
std::optional<std::string> Pool::ResolveAdapterURL(const std::string& destination) const {
  if (auto it = opts_.adapters.find(destination); it != opts_.adapters.end()) return it->second;
  for (const auto& [name, url] : opts_.adapters) {
    if (url == destination) return url;
  }
  return std::nullopt;
}

// Checks run in a fixed order: operation present, payload parsed, registry configured, handler
// found. The first that fails picks the error kind sent to the cloud and ends the work, so the
// handler runs only when all have passed.
void Pool::ProcessManagementEvent(const common::Context& ctx, int index,
                                  const event::ParsedEvent& ev) {
  const std::string& operation = ev.Operation;
  log_->Debug("Processing management event", kModule, "worker_id", index, "event_id", ev.ID,
              "operation", operation);
  if (operation.empty()) {
    log_->Error("Management event missing operation", std::nullopt, kModule, "worker_id", index,
                "event_id", ev.ID);
    FailManagementEvent(ctx, index, ev, "", "ParseError", "management event missing operation");
    return;
  }
  auto request = management::Parse(ev.Payload);
  if (!request) {
    log_->Error("Failed to parse management payload", request.error(), kModule, "worker_id", index,
                "event_id", ev.ID, "operation", operation);
    FailManagementEvent(ctx, index, ev, operation, "ParseError", request.error().Text());
    return;
  }
  if (!opts_.mgmt_registry) {
    log_->Error("Management registry not configured", std::nullopt, kModule, "worker_id", index,
                "event_id", ev.ID);
    FailManagementEvent(ctx, index, ev, operation, "ConfigurationError",
                        "management registry not configured");
    return;
  }
  auto handler = opts_.mgmt_registry->Get(operation);
  if (!handler) {
    log_->Error("Unknown management operation", std::nullopt, kModule, "worker_id", index,
                "event_id", ev.ID, "operation", operation);
    FailManagementEvent(ctx, index, ev, operation, "UnknownOperation",
                        "no handler for operation: " + operation);
    return;
  }
  // Runs on the worker's own thread, so a long operation takes one worker out of service until it
  // returns.
  auto result = handler->Handle(ctx, ev, request->Parameters);
  if (!result) {
    log_->Error("Management operation failed", result.error(), kModule, "worker_id", index,
                "event_id", ev.ID, "operation", operation);
    FailManagementEvent(ctx, index, ev, operation, "ExecutionError", result.error().Text());
    return;
  }
  if (handler->ReportsOwnSuccess()) {
    // Already reported before the operation stopped the service; a second
    // report would only race the shutdown.
    registry_->Delete(ev.ID);
  } else {
    SubmitManagementSuccess(ctx, index, ev, operation, *result);
  }
  // Also reached when the success report could not be delivered: SubmitManagementSuccess logs that
  // itself and returns nothing, as the operation has been carried out all the same.
  log_->Info("Management event processed successfully", kModule, "worker_id", index, "event_id",
             ev.ID, "operation", operation);
}

// The registry entry goes first, so it is gone even when no URL is configured or the report fails.
// A failed report is logged and not passed on, since the worker can do nothing more for the
// command.
void Pool::FailEvent(const common::Context& ctx, int index, const event::ParsedEvent& ev,
                     const std::string& kind, const std::string& message) {
  registry_->Delete(ev.ID);
  log_->Info("Event failed, removed from registry", kModule, "worker_id", index, "event_id", ev.ID,
             "error_type", kind);
  if (opts_.submission_url.empty()) {
    log_->Warn("No submission URL configured, skipping failure report", kModule, "event_id", ev.ID);
    return;
  }
  common::Status sent =
      opts_.http_client
          ? SubmitFailureToCloud(ctx, *opts_.http_client, opts_.submission_url, ev.ID, kind,
                                 message, opts_.headers_path, *log_, opts_.retry_delays)
          : NoClient();
  if (!sent) {
    log_->Error("Failed to report failure to cloud", sent.error(), kModule, "worker_id", index,
                "event_id", ev.ID);
    return;
  }
  log_->Info("Failure reported to cloud", kModule, "worker_id", index, "event_id", ev.ID);
}

// Same order as FailEvent, but the cloud gets a "management" report that names the operation. That
// name is empty when the command carried none.
void Pool::FailManagementEvent(const common::Context& ctx, int index, const event::ParsedEvent& ev,
                               const std::string& operation, const std::string& kind,
                               const std::string& message) {
  registry_->Delete(ev.ID);
  log_->Info("Management event failed, removed from registry", kModule, "worker_id", index,
             "event_id", ev.ID, "error_type", kind);
  if (opts_.submission_url.empty()) {
    log_->Warn("No submission URL configured, skipping management failure report", kModule,
               "event_id", ev.ID);
    return;
  }
  // The empty result is ignored because success is false; the kind and message become the report's
  // data.
  common::Status sent = opts_.http_client
                            ? SubmitManagementToCloud(ctx, *opts_.http_client, opts_.submission_url,
                                                      ev.ID, operation, false, {}, kind, message,
                                                      opts_.headers_path, *log_, opts_.retry_delays)
                            : NoClient();
  if (!sent) {
    log_->Error("Failed to report management failure to cloud", sent.error(), kModule, "worker_id",
                index, "event_id", ev.ID);
    return;
  }
  log_->Info("Management failure reported to cloud", kModule, "worker_id", index, "event_id",
             ev.ID);
}

// Deletes the entry before reporting, so callers must not delete it again. The empty error texts
// are unused when success is true.
void Pool::SubmitManagementSuccess(const common::Context& ctx, int index,
                                   const event::ParsedEvent& ev, const std::string& operation,
                                   const RawJSON& result) {
  registry_->Delete(ev.ID);
  if (opts_.submission_url.empty()) {
    log_->Warn("No submission URL configured, skipping management success report", kModule,
               "event_id", ev.ID);
    return;
  }
  common::Status sent = opts_.http_client
                            ? SubmitManagementToCloud(ctx, *opts_.http_client, opts_.submission_url,
                                                      ev.ID, operation, true, result, "", "",
                                                      opts_.headers_path, *log_, opts_.retry_delays)
                            : NoClient();
  if (!sent) {
    log_->Error("Failed to report management success to cloud", sent.error(), kModule, "worker_id",
                index, "event_id", ev.ID);
    return;
  }
  log_->Debug("Management success reported to cloud", kModule, "worker_id", index, "event_id",
              ev.ID);
}

// Stands in for a send when Apply could not build a default client, so callers handle one kind of
// status.
common::Status Pool::NoClient() const { return common::Error("no HTTP client available"); }

}  // namespace bridge::command
