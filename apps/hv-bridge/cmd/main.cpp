// hv-bridge: the cloud-facing service. It takes no arguments; everything
// comes from its configuration file and the HV_BRIDGE_* environment.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bridge/bridge.hpp"
#include "bridge/clients.hpp"
#include "bridge/registration/registration.hpp"
#include "common/config/config.hpp"
#include "common/logger/logger.hpp"
#include "common/server/server.hpp"
#include "common/tlsconfig/tlsconfig.hpp"
#include "core/allocator.hpp"
#include "core/signal_context.hpp"
#include "core/strings.hpp"
#include "core/task_group.hpp"
#include "platform/http/process.hpp"

namespace {

using common::Error;
using common::Status;

constexpr int kExpiryWarningDays = 30;
constexpr int kMallocArenas = 2;
// The server adds threads when handlers hold these; the bridge's handlers
// only queue, so two are plenty.
constexpr unsigned kServerThreads = 2;

std::string FormatUTC(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

void LogCertificateExpiry(common::logger::Interface& log, const std::string& certPath) {
  auto info = common::tlsconfig::ParseCertFile(certPath);
  if (!info) return;  // the server TLS set-up has already read it
  const long days = info->DaysUntilExpiry();
  if (days > kExpiryWarningDays) {
    log.Info("Server certificate loaded", "tls", "cert_path", certPath, "subject", info->Subject,
             "expires", FormatUTC(info->NotAfter), "days_until_expiry", days);
  } else {
    log.Warn("Server certificate expiring soon", "tls", "cert_path", certPath, "subject",
             info->Subject, "expires", FormatUTC(info->NotAfter), "days_until_expiry", days);
  }
}

Status run(const bridge::Layout& layout) {
  auto loaded = common::config::LoadHvBridgeConfig(layout.ConfigPath, bridge::kEnvPrefix);
  if (!loaded) return common::Wrap("config error (path=" + layout.ConfigPath + ")", loaded.error());
  const common::config::HvBridgeConfig cfg = std::move(*loaded);
  const auto overrides = common::config::GetEnvOverrides();

  const std::string logFile =
      (std::filesystem::path(cfg.Logging.Dir) / bridge::kLogFileName).string();
  auto logger = common::logger::NewLogger(cfg.Logging.Level, bridge::kServiceName, logFile);
  if (!logger) return common::Wrap("logger init error", logger.error());
  std::shared_ptr<common::logger::Interface> log = *logger;

  for (const auto& o : overrides) {
    log->Info("Config override from environment", "config", "env_var", o.Key, "yaml_value",
              o.OldValue, "env_value", o.NewValue);
  }

  auto serverTLS = common::tlsconfig::ServerTLS(cfg.PKI.CA, cfg.PKI.Cert, cfg.PKI.Key, true,
                                                cfg.TLSMinVersion, cfg.CipherSuites);
  if (!serverTLS) {
    log->Error("TLS config error", serverTLS.error(), "tls");
    return common::Wrap("tls config error", serverTLS.error());
  }
  LogCertificateExpiry(*log, cfg.PKI.Cert);

  common::SignalContext signals(common::Context::Background());
  // The deregistration stops the service through this, exactly as a signal
  // does; it may be called from any thread, any number of times.
  auto [serviceCtx, stop] = common::WithCancel(signals.Ctx());

  bridge::registration::Paths paths;
  paths.TokenPath = layout.RegistrationTokenPath;
  paths.DefaultHeadersPath = layout.HeadersPath;
  auto registered = bridge::registration::RegisterBridge(signals.Ctx(), *log, cfg, paths);
  if (!registered) {
    log->Error("Bridge registration failed", registered.error(), "lifecycle", "registration_url",
               cfg.URLs.RegistrationURL);
    return registered.error();
  }
  if (registered->Attempted) {
    log->Info("HV Bridge registration complete", "lifecycle", "status",
              registered->Response->Status, "message", registered->Response->Message);
  } else {
    log->Debug("HV Bridge registration skipped (no token file)", "lifecycle");
  }

  const bool streaming = !common::Trim(cfg.URLs.SSEURL).empty();
  std::optional<common::httpclient::Client> sseClient;
  if (streaming) {
    auto c = bridge::BuildSSEHTTPClient(cfg);
    if (!c) {
      log->Error("SSE HTTP client setup failed", c.error(), "sse");
      return common::Wrap("SSE HTTP client setup", c.error());
    }
    sseClient = std::move(*c);
  }
  auto submission = bridge::BuildSubmissionHTTPClient(cfg);
  if (!submission) {
    log->Error("Submission HTTP client setup failed", submission.error(), "submission");
    return common::Wrap("submission HTTP client setup", submission.error());
  }
  auto adapter = bridge::BuildAdapterHTTPClient(cfg);
  if (!adapter) {
    log->Error("Adapter HTTP client setup failed", adapter.error(), "adapter");
    return common::Wrap("adapter HTTP client setup", adapter.error());
  }

  auto assembled = bridge::New(
      cfg, log, bridge::WithSSEClient(sseClient), bridge::WithHTTPClient(*submission),
      bridge::WithAdapterHTTPClient(*adapter), bridge::WithConfigPath(layout.ConfigPath),
      bridge::WithCancelFunc([stop = stop] { stop(); }), bridge::WithLayout(layout));
  if (!assembled) {
    log->Error("bridge init error", assembled.error(), "lifecycle");
    return common::Wrap("bridge init error", assembled.error());
  }
  std::shared_ptr<bridge::Bridge> b = std::move(*assembled);

  const std::string addr = cfg.Server.Host + ":" + std::to_string(cfg.Server.Port);
  auto server = common::server::NewHTTPServer(addr, b->Router(), *serverTLS);
  server->io_threads = kServerThreads;

  log->Info("hv-bridge starting", "lifecycle", "addr", addr, "pid", static_cast<long>(::getpid()),
            "log_file", logFile, "log_dir", cfg.Logging.Dir, "config_file", layout.ConfigPath);

  common::TaskGroup group(serviceCtx);
  group.Go([&server, log](const common::Context& ctx) -> Status {
    auto st = common::server::Run(ctx, *server);
    if (!st) {
      log->Error("server error", st.error(), "lifecycle");
      return common::Wrap("server error", st.error());
    }
    return {};
  });
  if (streaming) {
    b->StartWithRetry(group.Ctx(), group);
  } else {
    log->Warn("SSE URL not configured, skipping SSE connection", "lifecycle");
  }
  if (auto st = group.Wait(); !st) return st;
  log->Info("service stopped", "lifecycle");
  return {};
}

}  // namespace

int main() {
  // Before any thread exists, so that only the signal watcher sees them.
  common::BlockTerminationSignals();
  platform::http::SkipUnusedTlsSetUp();
  common::KeepFreedMemory();
  // The pools' threads each allocate a little; without a cap glibc gives
  // every one of them an arena of its own, which an idle service keeps.
  mallopt(M_ARENA_MAX, kMallocArenas);
  if (auto st = run(bridge::Layout{}); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
