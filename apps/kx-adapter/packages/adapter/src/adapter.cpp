/*
 * Turns a loaded configuration into a running adapter. Describe hands the shared run two closures:
 * one loads the configuration, the other calls Assemble, which builds both HTTP clients, passes
 * them to New as options and joins the adapter's registry and pool to the router. The adapter and
 * the router share that registry and pool through shared pointers. The pool gets its task only
 * when the StartBeforeServer hook calls Adapter::Start with a task group. A client or router that
 * can't be built ends the assembly with a logged and wrapped error.
 */
#include "adapter/adapter.hpp"

#include <utility>

#include "adapter/httpserver/httpserver.hpp"
#include "common/tlsconfig/tlsconfig.hpp"

namespace adapter {

namespace {

// Does nothing: the adapter without a deregistration handler.
class NoopDeregistration final : public deregister::Deregistration {
 public:
  common::Status Handle(const std::string&) override { return {}; }
};

std::string HostPort(const common::config::KxAdapterConfig& cfg) {
  return cfg.Server.Host + ":" + std::to_string(cfg.Server.Port);
}

// Takes the TLS result unopened, so both builders can pass their call straight in. A failed result
// comes back wrapped in tlsContext and no client is made.
common::Result<common::httpclient::Client> NewClient(
    const common::Result<common::tlsconfig::ClientConfig>& tls, std::string_view tlsContext) {
  if (!tls.ok()) return common::Wrap(tlsContext, tls.error());
  return common::httpclient::New(*tls, {common::httpclient::WithTimeout(kHTTPClientTimeout)});
}

}  // namespace

Option WithHTTPClient(common::httpclient::Client client) {
  // The lambda owns its copy and copies it again on each call, so one Option can be applied to
  // several Options objects.
  return [client = std::move(client)](Options& o) { o.HTTPClient = client; };
}

Option WithBridgeHTTPClient(common::httpclient::Client client) {
  return [client = std::move(client)](Options& o) { o.BridgeHTTPClient = client; };
}

Option WithWorkerOptions(std::vector<worker::Option> options) {
  return [options = std::move(options)](Options& o) {
    // Appends where the two client options assign: using this twice adds both lists, while a
    // second WithHTTPClient replaces the first client.
    o.WorkerOptions.insert(o.WorkerOptions.end(), options.begin(), options.end());
  };
}

// pool_ stays null through the initialiser list and is set last in the body, because it needs the
// registry, the database client and the logger. The body must read log_ and cfg_, since the
// parameters log and cfg have been moved from.
Adapter::Adapter(std::shared_ptr<common::logger::Interface> log,
                 common::config::KxAdapterConfig cfg, const Options& options)
    : registry_(common::registry::NewInMemoryRegistry()),
      corvanedb_(options.CorvaneDBClient),
      deregistration_(options.Deregistration ? options.Deregistration
                                             : std::make_shared<NoopDeregistration>()),
      log_(std::move(log)),
      cfg_(std::move(cfg)) {
  // A client given in the options wins over the configured URL. With neither, corvanedb_ stays
  // null and the pool is handed that null pointer.
  if (!corvanedb_ && !cfg_.CorvaneDB.empty()) {
    std::vector<corvanedb::Option> db = {corvanedb::WithLogger(log_)};
    if (options.HTTPClient) db.push_back(corvanedb::WithHTTPClient(*options.HTTPClient));
    corvanedb_ = corvanedb::NewHTTPClient(cfg_.CorvaneDB, db);
  }
  std::vector<worker::Option> w = {
      worker::WithPoolSize(cfg_.PoolSize < 1 ? worker::kDefaultPoolSize : cfg_.PoolSize),
      worker::WithQueueSize(cfg_.QueueSize < 1 ? worker::kDefaultQueueSize : cfg_.QueueSize)};
  if (!cfg_.Bridge.SubmitURL.empty()) w.push_back(worker::WithSubmitURL(cfg_.Bridge.SubmitURL));
  if (options.HTTPClient) w.push_back(worker::WithHTTPClient(*options.HTTPClient));
  if (options.BridgeHTTPClient) {
    w.push_back(worker::WithBridgeHTTPClient(*options.BridgeHTTPClient));
  }
  w.push_back(worker::WithAdapterURL("https://" + HostPort(cfg_)));
  w.insert(w.end(), options.WorkerOptions.begin(), options.WorkerOptions.end());
  pool_ = worker::NewPool(log_, registry_, corvanedb_, w);
}

std::shared_ptr<Adapter> New(std::shared_ptr<common::logger::Interface> log,
                             const common::config::KxAdapterConfig& cfg,
                             const std::vector<Option>& options) {
  Options o;
  for (const auto& option : options) {
    // Calling an empty std::function would throw, so an empty option is skipped.
    if (option) option(o);
  }
  return std::make_shared<Adapter>(std::move(log), cfg, o);
}

void Adapter::Start(common::TaskGroup& group) {
  log_->Info("Adapter starting", "adapter", "pool_size", pool_->PoolSize(), "corvanedb_url",
             cfg_.CorvaneDB, "submit_url", cfg_.Bridge.SubmitURL);
  // Captures the pool and not the adapter, so the task keeps the pool alive even if the adapter
  // goes first.
  group.Go([pool = pool_](const common::Context& ctx) { return pool->Start(ctx); });
}

common::Result<common::httpclient::Client> BuildKXHTTPClient(
    const common::config::KxAdapterConfig& cfg) {
  return NewClient(common::tlsconfig::ClientTLSWithRootCA(cfg.CorvaneCA, "", "", false,
                                                          cfg.TLSMinVersion, cfg.CipherSuites),
                   "KX client TLS config");
}

common::Result<common::httpclient::Client> BuildBridgeHTTPClient(
    const common::config::KxAdapterConfig& cfg) {
  return NewClient(common::tlsconfig::ClientTLS(cfg.PKI.CA, cfg.PKI.Cert, cfg.PKI.Key, true,
                                                cfg.TLSMinVersion, cfg.CipherSuites),
                   "bridge client TLS config");
}

namespace {

// The steps run in order of need: the clients before the adapter, the adapter before the router. A
// client failure returns before the signals are watched.
common::Result<common::service::Assembly> Assemble(const common::config::KxAdapterConfig& cfg,
                                                   common::service::Startup& startup,
                                                   const Layout& layout,
                                                   const std::vector<Option>& extra) {
  const auto& log = startup.Log();
  auto kxClient = BuildKXHTTPClient(cfg);
  if (!kxClient.ok()) {
    log->Error("KX HTTP client setup failed", kxClient.error(), "http");
    // The contexts stack up: NewClient adds "KX client TLS config" and this line adds "KX HTTP
    // client setup" in front, so the error reads "KX HTTP client setup: KX client TLS config: "
    // and then the cause.
    return common::Wrap("KX HTTP client setup", kxClient.error());
  }
  auto bridgeClient = BuildBridgeHTTPClient(cfg);
  if (!bridgeClient.ok()) {
    log->Error("Bridge HTTP client setup failed", bridgeClient.error(), "http");
    return common::Wrap("bridge HTTP client setup", bridgeClient.error());
  }
  std::vector<Option> options = {WithHTTPClient(*kxClient), WithBridgeHTTPClient(*bridgeClient)};
  // New applies the options in order, so a client option in extra replaces the one built here.
  options.insert(options.end(), extra.begin(), extra.end());
  auto adapter = New(log, cfg, options);

  (void)startup.WatchSignals();
  deregister::Options dereg;
  dereg.Config = cfg;
  dereg.ConfigPath = startup.ConfigPath();
  dereg.ProtectedCA = layout.ProtectedCA;
  // Holds the logger and the stop function by value, because it is called after this function has
  // returned.
  dereg.Shutdown = [log, stop = startup.StopFunc()] {
    log->Info("Deregister complete, initiating graceful shutdown", "lifecycle");
    stop();
  };
  // Goes to the router directly and not into the adapter's options, so adapter->Deregistration()
  // stays the no-op unless an extra option sets one.
  auto deregistration = deregister::NewHandler(std::move(dereg), log);

  auto router = httpserver::NewRouter(
      cfg, httpserver::RouterDeps{adapter->Registry(), adapter->Pool(), deregistration, log});
  if (!router.ok()) {
    log->Error("router init error", router.error(), "lifecycle");
    return common::Wrap("router init error", router.error());
  }

  common::service::Assembly a;
  a.Router = std::move(router).value();
  a.StartingFields = {"pool_size",         adapter->Pool()->PoolSize(),
                      "queue_size",        adapter->Pool()->QueueSize(),
                      "corvanedb_url",     cfg.CorvaneDB,
                      "corvane_ca",        cfg.CorvaneCA,
                      "bridge_submit_url", cfg.Bridge.SubmitURL};
  // Capturing the shared pointer keeps the adapter alive after the local one is gone.
  a.StartBeforeServer = [adapter](common::TaskGroup& group) { adapter->Start(group); };
  return a;
}

}  // namespace

common::service::Description<common::config::KxAdapterConfig> Describe(
    Layout layout, std::vector<Option> options) {
  common::service::Description<common::config::KxAdapterConfig> d;
  d.Name = kServiceName;
  // The path and prefix must be copied before the Assemble closure below moves layout away.
  d.ConfigPath = layout.ConfigPath;
  d.EnvPrefix = layout.EnvPrefix;
  d.Load = [](const std::string& path, std::string_view prefix) {
    return common::config::LoadKxAdapterConfig(path, prefix);
  };
  d.Assemble = [layout = std::move(layout), options = std::move(options)](
                   const common::config::KxAdapterConfig& cfg, common::service::Startup& startup) {
    return Assemble(cfg, startup, layout, options);
  };
  d.ReportServiceError = true;
  return d;
}

}  // namespace adapter
