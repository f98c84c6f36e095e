#include "adapter/adapter.hpp"

#include <unistd.h>

#include <filesystem>
#include <utility>

#include "adapter/httpserver/httpserver.hpp"
#include "common/server/server.hpp"
#include "common/timeutil/timeutil.hpp"
#include "common/tlsconfig/tlsconfig.hpp"
#include "core/signal_context.hpp"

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

common::Result<common::httpclient::Client> NewClient(
    const common::Result<common::tlsconfig::ClientConfig>& tls, std::string_view tlsContext) {
  if (!tls.ok()) return common::Wrap(tlsContext, tls.error());
  return common::httpclient::New(*tls, {common::httpclient::WithTimeout(kHTTPClientTimeout)});
}

void LogServerCertificate(common::logger::Interface& log, const std::string& path) {
  auto info = common::tlsconfig::ParseCertFile(path);
  if (!info.ok()) return;
  const long days = info->DaysUntilExpiry();
  const std::string expires =
      common::timeutil::FormatRFC3339(common::timeutil::UTC(info->NotAfter));
  if (days > kCertWarningDays) {
    log.Info("Server certificate loaded", "tls", "cert_path", path, "subject", info->Subject,
             "expires", expires, "days_until_expiry", days);
  } else {
    log.Warn("Server certificate expiring soon", "tls", "cert_path", path, "subject", info->Subject,
             "expires", expires, "days_until_expiry", days);
  }
}

}  // namespace

Option WithHTTPClient(common::httpclient::Client client) {
  return [client = std::move(client)](Options& o) { o.HTTPClient = client; };
}

Option WithBridgeHTTPClient(common::httpclient::Client client) {
  return [client = std::move(client)](Options& o) { o.BridgeHTTPClient = client; };
}

Adapter::Adapter(std::shared_ptr<common::logger::Interface> log,
                 common::config::KxAdapterConfig cfg, const Options& options,
                 const std::vector<worker::Option>& workerOptions)
    : registry_(common::registry::NewInMemoryRegistry()),
      corvanedb_(options.CorvaneDBClient),
      deregistration_(options.Deregistration ? options.Deregistration
                                             : std::make_shared<NoopDeregistration>()),
      log_(std::move(log)),
      cfg_(std::move(cfg)) {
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
  w.insert(w.end(), workerOptions.begin(), workerOptions.end());
  pool_ = worker::NewPool(log_, registry_, corvanedb_, w);
}

std::shared_ptr<Adapter> New(std::shared_ptr<common::logger::Interface> log,
                             const common::config::KxAdapterConfig& cfg,
                             const std::vector<Option>& options,
                             const std::vector<worker::Option>& workerOptions) {
  Options o;
  for (const auto& option : options) {
    if (option) option(o);
  }
  return std::make_shared<Adapter>(std::move(log), cfg, o, workerOptions);
}

void Adapter::Start(common::TaskGroup& group) {
  log_->Info("Adapter starting", "adapter", "pool_size", pool_->PoolSize(), "corvanedb_url",
             cfg_.CorvaneDB, "submit_url", cfg_.Bridge.SubmitURL);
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

common::Status Run(const common::Context& parent, const Layout& layout) {
  auto loaded = common::config::LoadKxAdapterConfig(layout.ConfigPath, layout.EnvPrefix);
  if (!loaded.ok()) {
    return common::Wrap("config error (path=" + layout.ConfigPath + ")", loaded.error());
  }
  const common::config::KxAdapterConfig cfg = std::move(loaded).value();
  const auto overrides = common::config::GetEnvOverrides();

  const std::string logFile =
      (std::filesystem::path(cfg.Logging.Dir) / (std::string(kServiceName) + ".log")).string();
  auto logger = common::logger::NewLogger(cfg.Logging.Level, kServiceName, logFile);
  if (!logger.ok()) return common::Wrap("logger init error", logger.error());
  std::shared_ptr<common::logger::Interface> log = *logger;

  for (const auto& o : overrides) {
    log->Info("Config override from environment", "config", "env_var", o.Key, "yaml_value",
              o.OldValue, "env_value", o.NewValue);
  }

  auto tls = common::tlsconfig::ServerTLS(cfg.PKI.CA, cfg.PKI.Cert, cfg.PKI.Key, true,
                                          cfg.TLSMinVersion, cfg.CipherSuites);
  if (!tls.ok()) {
    log->Error("TLS config error", tls.error(), "tls");
    return common::Wrap("tls config error", tls.error());
  }
  LogServerCertificate(*log, cfg.PKI.Cert);

  auto kxClient = BuildKXHTTPClient(cfg);
  if (!kxClient.ok()) {
    log->Error("KX HTTP client setup failed", kxClient.error(), "http");
    return common::Wrap("KX HTTP client setup", kxClient.error());
  }
  auto bridgeClient = BuildBridgeHTTPClient(cfg);
  if (!bridgeClient.ok()) {
    log->Error("Bridge HTTP client setup failed", bridgeClient.error(), "http");
    return common::Wrap("bridge HTTP client setup", bridgeClient.error());
  }

  auto adapter = New(log, cfg, {WithHTTPClient(*kxClient), WithBridgeHTTPClient(*bridgeClient)});

  common::SignalContext service(parent);
  deregister::Options dereg;
  dereg.Config = cfg;
  dereg.ConfigPath = layout.ConfigPath;
  dereg.ProtectedCA = layout.ProtectedCA;
  dereg.Shutdown = [log, &service] {
    log->Info("Deregister complete, initiating graceful shutdown", "lifecycle");
    service.Stop();
  };
  auto deregistration = deregister::NewHandler(std::move(dereg), log);

  auto built = httpserver::NewRouter(
      cfg, httpserver::RouterDeps{adapter->Registry(), adapter->Pool(), deregistration, log});
  if (!built.ok()) {
    log->Error("router init error", built.error(), "lifecycle");
    service.Stop();
    return common::Wrap("router init error", built.error());
  }
  std::shared_ptr<common::server::Router> router = std::move(built).value();

  const std::string addr = HostPort(cfg);
  auto server = common::server::NewHTTPServer(addr, router, *tls);
  server->read_header_timeout = common::server::kDefaultReadHeaderTimeout;

  log->Info("kx-adapter starting", "lifecycle", "addr", addr, "pid", ::getpid(), "log_file",
            logFile, "log_dir", cfg.Logging.Dir, "config_file", layout.ConfigPath, "pool_size",
            adapter->Pool()->PoolSize(), "queue_size", adapter->Pool()->QueueSize(),
            "corvanedb_url", cfg.CorvaneDB, "corvane_ca", cfg.CorvaneCA, "bridge_submit_url",
            cfg.Bridge.SubmitURL);

  common::Status result;
  {
    common::TaskGroup group(service.Ctx());
    adapter->Start(group);
    group.Go([&server, log](const common::Context& ctx) -> common::Status {
      auto served = common::server::Run(ctx, *server);
      if (!served.ok()) {
        log->Error("server error", served.error(), "lifecycle");
        return common::Wrap("server error", served.error());
      }
      return {};
    });
    result = group.Wait();
  }
  // The intake's deregistration task is joined with the router, before the
  // service context it may stop goes away.
  server.reset();
  router.reset();
  if (!result.ok()) {
    log->Error("service error", result.error(), "lifecycle");
    service.Stop();
    return common::Wrap("service error", result.error());
  }
  log->Info("service stopped", "lifecycle");
  service.Stop();
  return {};
}

}  // namespace adapter
