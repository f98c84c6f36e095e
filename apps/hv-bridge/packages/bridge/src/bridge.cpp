/*
 * Assembles a bridge from a configuration, a logger and a list of options, and then starts its
 * long-running parts. The options are functions run in order over one Options value, and defaults
 * fill in the clients and the stop function they left unset. One in-memory registry is shared by
 * the command pool, the response pool and the router, so a result posted by an adapter can be
 * matched with the event it answers. Events flow from the stream client into the command pool, and
 * posted results go through the router into the response pool. NewWithOptions has to succeed
 * before StartWithRetry can hand the pools and the stream client to a task group.
 */
#include "bridge/bridge.hpp"

#include <utility>

#include "bridge/command/forward.hpp"
#include "bridge/command/pool.hpp"
#include "bridge/httpserver/router.hpp"
#include "bridge/management/management.hpp"
#include "bridge/response/pool.hpp"

namespace bridge {

namespace {

constexpr std::string_view kModule = "bridge";

}  // namespace

// The lambda is not mutable, so its capture is const and the assignment copies it. The same option
// can therefore be applied more than once; the other options work alike.
Option WithHTTPClient(std::optional<common::httpclient::Client> client) {
  return [client = std::move(client)](Options& o) { o.HTTPClient = client; };
}
Option WithAdapterHTTPClient(std::optional<common::httpclient::Client> client) {
  return [client = std::move(client)](Options& o) { o.AdapterHTTPClient = client; };
}
Option WithSSEClient(std::optional<common::httpclient::Client> client) {
  return [client = std::move(client)](Options& o) { o.SSEClient = client; };
}
Option WithConfigPath(std::string path) {
  return [path = std::move(path)](Options& o) { o.ConfigPath = path; };
}
Option WithCancelFunc(std::function<void()> cancel) {
  return [cancel = std::move(cancel)](Options& o) { o.CancelFunc = cancel; };
}
Option WithLayout(Layout layout) {
  return [layout = std::move(layout)](Options& o) { o.Paths = layout; };
}
Option WithStreamTiming(sse::Timing timing) {
  return [timing = std::move(timing)](Options& o) { o.StreamTiming = timing; };
}
Option WithRetryDelays(std::vector<common::Duration> delays) {
  return [delays = std::move(delays)](Options& o) { o.RetryDelays = delays; };
}
Option WithPoolSize(int size) {
  return [size](Options& o) { o.PoolSize = size; };
}
Option WithResponsePoolSize(int size) {
  return [size](Options& o) { o.ResponsePoolSize = size; };
}

namespace {

// Missing clients become the default client, a missing stop does nothing.
// Without a stream client the event stream keeps its own default, which has
// no overall time limit.
common::Status ApplyDefaults(Options& o) {
  for (auto* c : {&o.HTTPClient, &o.AdapterHTTPClient}) {
    if (*c) continue;
    auto made = common::httpclient::NewDefault();
    if (!made) return made.error();
    *c = std::move(*made);
  }
  // The shutdown callback calls this without a check, and calling an empty std::function throws.
  if (!o.CancelFunc) o.CancelFunc = [] {};
  return {};
}

}  // namespace

common::Result<std::shared_ptr<Bridge>> NewWithOptions(
    const common::config::HvBridgeConfig& cfg, std::shared_ptr<common::logger::Interface> log,
    const std::vector<Option>& options) {
  auto b = std::shared_ptr<Bridge>(new Bridge());
  b->cfg_ = cfg;
  b->log_ = log;
  Options o;
  // A later option overwrites an earlier one. Describe's extra options come after the service's
  // own and so win over them.
  for (const auto& opt : options) opt(o);
  // From here on both optional clients hold a value, which the dereferences below depend on.
  if (auto st = ApplyDefaults(o); !st) return st.error();

  b->registry_ = common::registry::NewInMemoryRegistry();
  // Resolved once and handed to the management operations and both pools, so that all of them work
  // with the same header file.
  const std::string headersPath = common::config::HeadersFile(cfg, o.Paths.HeadersPath);

  management::DeregisterOptions dereg;
  dereg.Config = cfg;
  dereg.ConfigPath = o.ConfigPath;
  dereg.HeadersPath = headersPath;
  dereg.RegistrationTokenPath = o.Paths.RegistrationTokenPath;
  // Captures copies, because the callback runs long after the local Options value is gone.
  dereg.Shutdown = [log, cancel = o.CancelFunc] {
    log->Info("Deregister initiated shutdown", "lifecycle");
    cancel();
  };
  // An empty list counts as unset. The same delays serve the workload commands and the forwarding
  // of a deregistration.
  const command::RetryDelays delays =
      o.RetryDelays.empty() ? command::DefaultRetryDelays() : o.RetryDelays;
  dereg.Forward = [log, adapterClient = *o.AdapterHTTPClient, delays](
                      const common::Context& ctx, const std::string& adapterURL,
                      const event::ParsedEvent& ev) {
    return command::SubmitToAdapterWithRetry(ctx, adapterClient, adapterURL, ev.RawEnvelope,
                                             ev.NotAfter, *log, ev.ID, "deregister", delays);
  };
  // The deregistration's success reaches the cloud before the service stops,
  // with the header file as it was before the removal.
  dereg.Report = command::NewManagementSuccessReporter(*o.HTTPClient, cfg.URLs.SubmissionURL, log);
  auto mgmt = management::NewDefaultRegistry(headersPath, dereg, log);

  std::vector<command::Option> poolOptions = {
      command::WithAdapters(cfg.Adapters),
      command::WithBridgeID(cfg.BridgeID),
      command::WithSubmissionURL(cfg.URLs.SubmissionURL),
      command::WithHTTPClient(*o.HTTPClient),
      command::WithAdapterHTTPClient(*o.AdapterHTTPClient),
      command::WithHeadersPath(headersPath),
      command::WithManagementRegistry(mgmt),
      command::WithRetryDelays(delays),
  };
  // Zero or a negative size leaves the pool's own default in place.
  if (o.PoolSize > 0) poolOptions.push_back(command::WithPoolSize(o.PoolSize));
  b->commandPool_ = command::NewPool(b->registry_, log, poolOptions);

  // The handler captures the pool and not b: b owns the stream client, which holds the handler, so
  // capturing b would be a cycle that is never freed.
  auto pool = b->commandPool_;
  b->sseClient_ = sse::NewClient(
      cfg, log, o.SSEClient,
      {sse::WithTiming(o.StreamTiming), sse::WithEventHandler([pool, log](const sse::Event& e) {
         // Just these two types are commands; an event with an empty type ends in the debug line
         // too.
         if (e.Type == "workload" || e.Type == "management") {
           (void)pool->Submit(e.ID, e.Data);
           return;
         }
         log->Debug("Ignoring non-command SSE event", kModule, "event_type", e.Type, "event_id",
                    e.ID);
       })});

  b->responsePool_ = response::NewPool(
      log, o.ResponsePoolSize,
      {response::WithRegistry(b->registry_), response::WithSubmissionURL(cfg.URLs.SubmissionURL),
       response::WithHTTPClient(*o.HTTPClient), response::WithHeadersPath(headersPath)});

  auto router = httpserver::NewRouter(cfg, b->registry_, b->responsePool_, log);
  if (!router) return router.error();
  b->router_ = std::move(*router);
  return b;
}

void Bridge::StartWithRetry(const common::Context& ctx, common::TaskGroup& group) {
  log_->Info("SSE subsystem starting", kModule, "sse_url", cfg_.URLs.SSEURL, "command_pool_size",
             commandPool_->PoolSize(), "response_pool_size", responsePool_->PoolSize());
  (void)ctx;  // each task gets the group's context
  // The tasks capture shared pointers, so each part lives as long as its task, even if the Bridge
  // is released earlier.
  group.Go([pool = commandPool_](const common::Context& c) { return pool->Start(c); });
  group.Go([pool = responsePool_](const common::Context& c) { return pool->Start(c); });
  group.Go([client = sseClient_](const common::Context& c) { return client->ConnectWithRetry(c); });
}

}  // namespace bridge
