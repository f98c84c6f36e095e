#include "common/service/run.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/httplog/httplog.hpp"
#include "common/service/idle_trim.hpp"
#include "common/timeutil/timeutil.hpp"
#include "common/tlsconfig/tlsconfig.hpp"
#include "platform/http/process.hpp"

namespace common::service {

namespace {

constexpr std::string_view kLifecycle = "lifecycle";

// The certificate's remaining validity; nothing when it cannot be read,
// since the server's TLS set-up has just loaded it.
void LogCertificateExpiry(logger::Interface& log, const std::string& path) {
  auto info = tlsconfig::ParseCertFile(path);
  if (!info.ok()) return;
  const long days = info->DaysUntilExpiry();
  const std::string expires = timeutil::FormatRFC3339(timeutil::UTC(info->NotAfter));
  if (days > kCertWarningDays) {
    log.Info("Server certificate loaded", "tls", "cert_path", path, "subject", info->Subject,
             "expires", expires, "days_until_expiry", days);
  } else {
    log.Warn("Server certificate expiring soon", "tls", "cert_path", path, "subject", info->Subject,
             "expires", expires, "days_until_expiry", days);
  }
}

}  // namespace

void MarkActivity(server::RequestContext& c) {
  const ActivityScope work(ProcessActivity());
  c.Next();
}

Startup::Startup(const Context& parent, std::string name, std::string configPath, RunHooks hooks)
    : parent_(parent),
      name_(std::move(name)),
      configPath_(std::move(configPath)),
      hooks_(std::move(hooks)) {}

// The service's context goes before the signal watcher it derives from.
Startup::~Startup() {
  service_.reset();
  signals_.reset();
}

const Context& Startup::WatchSignals() {
  if (!service_) {
    signals_.emplace(parent_);
    service_.emplace(WithCancel(signals_->Ctx()));
  }
  return service_->first;
}

std::function<void()> Startup::StopFunc() {
  (void)WatchSignals();
  return [stop = service_->second] { stop(); };
}

Status Startup::Open(const config::CommonConfig& cfg,
                     const std::vector<config::EnvOverride>& overrides) {
  logFile_ = (std::filesystem::path(cfg.Logging.Dir) / (name_ + ".log")).string();
  if (hooks_.OpenLogger) {
    auto opened = hooks_.OpenLogger(cfg.Logging, name_, logFile_);
    if (!opened.ok()) return Wrap("logger init error", opened.error());
    log_ = std::move(opened).value();
  } else {
    auto opened = logger::NewLogger(cfg.Logging.Level, name_, logFile_);
    if (!opened.ok()) return Wrap("logger init error", opened.error());
    log_ = std::move(opened).value();
  }

  for (const auto& o : overrides) {
    log_->Info("Config override from environment", "config", "env_var", o.Key, "yaml_value",
               o.OldValue, "env_value", o.NewValue);
  }

  auto tls = tlsconfig::ServerTLS(cfg.PKI.CA, cfg.PKI.Cert, cfg.PKI.Key, true, cfg.TLSMinVersion,
                                  cfg.CipherSuites);
  if (!tls.ok()) {
    log_->Error("TLS config error", tls.error(), "tls");
    return Wrap("tls config error", tls.error());
  }
  tls_ = std::move(tls).value();
  LogCertificateExpiry(*log_, cfg.PKI.Cert);
  return {};
}

Status Startup::Serve(const config::CommonConfig& cfg, Assembly assembly, bool reportServiceError) {
  const Context& serviceCtx = WatchSignals();
  const std::string addr = cfg.Server.Host + ":" + std::to_string(cfg.Server.Port);
  auto server = server::NewHTTPServer(addr, assembly.Router, tls_);
  if (assembly.ServerThreads > 0) server->io_threads = assembly.ServerThreads;
  if (hooks_.PrepareServer) {
    if (auto prepared = hooks_.PrepareServer(*server); !prepared.ok()) return prepared;
  }

  std::vector<logger::Value> fields = {
      "addr",        addr,       "pid",     static_cast<long>(::getpid()),
      "log_file",    logFile_,   "log_dir", cfg.Logging.Dir,
      "config_file", configPath_};
  fields.insert(fields.end(), assembly.StartingFields.begin(), assembly.StartingFields.end());
  log_->LogFields(logger::Level::kInfo, name_ + " starting", kLifecycle, std::move(fields));

  Status result;
  {
    TaskGroup group(serviceCtx);
    if (assembly.StartBeforeServer) assembly.StartBeforeServer(group);
    group.Go(TrimWhenIdle);
    group.Go([&server, log = log_](const Context& ctx) -> Status {
      auto served = server::Run(ctx, *server);
      if (!served.ok()) {
        log->Error("server error", served.error(), kLifecycle);
        return Wrap("server error", served.error());
      }
      return {};
    });
    if (assembly.StartAfterServer) assembly.StartAfterServer(group);
    result = group.Wait();
  }
  // Whatever the handlers still run (a deregistration that stops the
  // service) is joined with the router, while the context it ends exists.
  server.reset();
  assembly = {};

  if (!result.ok()) {
    if (!reportServiceError) return result;
    log_->Error("service error", result.error(), kLifecycle);
    return Wrap("service error", result.error());
  }
  log_->Info("service stopped", kLifecycle);
  return {};
}

void PrepareProcess(int mallocArenas) {
  BlockTerminationSignals();
  platform::http::SkipUnusedTlsSetUp();
  if (mallocArenas > 0) mallopt(M_ARENA_MAX, mallocArenas);
  // A request allocates its buffers and frees them all at its end. By default
  // glibc then hands the free top of a heap past 128 KiB back to the system
  // (madvise, which flushes the TLB of every CPU the process runs on) and
  // takes it back page fault by page fault at the next request, and serves
  // every buffer from 128 KiB up from a mapping of its own. Each heap keeps
  // this much instead, and buffers up to that size come from the heaps.
  constexpr int kKeptFreeBytes = 32 << 20;
  mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
  mallopt(M_MMAP_THRESHOLD, kKeptFreeBytes);
}

int RefuseArguments(int argc, std::string_view name, std::string_view configPath) {
  if (argc <= 1) return 0;
  std::string line(name);
  line += ": takes no arguments; configuration: ";
  line += configPath;
  line += ", unit: ";
  line += name;
  line += ".service\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 2;
}

int ExitStatus(const Status& result) {
  if (result.ok()) return 0;
  const std::string line = result.error().Text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

Result<std::shared_ptr<server::Router>> NewServiceRouter(const config::LoggingConfig& logging,
                                                         std::string_view service,
                                                         server::Handler health) {
  auto loggers = httplog::NewFileLoggers(logging.Level, service, logging.Dir);
  if (!loggers.ok()) return loggers.error();
  httplog::Options options;
  options.RequestIDHeader = "X-Request-Id";
  options.LogQuery = false;
  auto router = std::make_shared<server::Router>();
  router->Use(MarkActivity);
  router->Use(httplog::PanicHandler(loggers->Error, options));
  router->Use(httplog::AccessHandler(loggers->Access, loggers->Error, options));
  router->GET("/healthz", std::move(health));
  return router;
}

}  // namespace common::service
