// The bridge's own steps of the shared start-up: between the server's TLS
// and the server itself it turns the signals into cancellation, registers
// with the cloud, builds its three clients and assembles itself.

#include <utility>

#include "bridge/bridge.hpp"
#include "bridge/clients.hpp"
#include "core/strings.hpp"

namespace bridge {

namespace {

// The pools' threads each allocate a little; without a cap glibc gives
// every one of them an arena of its own, which an idle service keeps.
constexpr int kMallocArenas = 2;
// The server adds threads when handlers hold these; the bridge's handlers
// only queue, so two are plenty.
constexpr unsigned kServerThreads = 2;

common::Result<common::service::Assembly> Assemble(const common::config::HvBridgeConfig& cfg,
                                                   common::service::Startup& startup,
                                                   const Layout& layout,
                                                   const std::vector<Option>& extra) {
  const auto& log = startup.Log();
  const common::Context& serviceCtx = startup.WatchSignals();

  registration::Paths paths;
  paths.TokenPath = layout.RegistrationTokenPath;
  paths.DefaultHeadersPath = layout.HeadersPath;
  auto registered = registration::RegisterBridge(serviceCtx, *log, cfg, paths);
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
    auto c = BuildSSEHTTPClient(cfg);
    if (!c) {
      log->Error("SSE HTTP client setup failed", c.error(), "sse");
      return common::Wrap("SSE HTTP client setup", c.error());
    }
    sseClient = std::move(*c);
  }
  auto submission = BuildSubmissionHTTPClient(cfg);
  if (!submission) {
    log->Error("Submission HTTP client setup failed", submission.error(), "submission");
    return common::Wrap("submission HTTP client setup", submission.error());
  }
  auto adapter = BuildAdapterHTTPClient(cfg);
  if (!adapter) {
    log->Error("Adapter HTTP client setup failed", adapter.error(), "adapter");
    return common::Wrap("adapter HTTP client setup", adapter.error());
  }

  std::vector<Option> options = {
      WithSSEClient(sseClient),           WithHTTPClient(*submission),
      WithAdapterHTTPClient(*adapter),    WithConfigPath(startup.ConfigPath()),
      WithCancelFunc(startup.StopFunc()), WithLayout(layout),
  };
  options.insert(options.end(), extra.begin(), extra.end());
  auto assembled = NewWithOptions(cfg, log, options);
  if (!assembled) {
    log->Error("bridge init error", assembled.error(), "lifecycle");
    return common::Wrap("bridge init error", assembled.error());
  }
  std::shared_ptr<Bridge> b = std::move(*assembled);

  common::service::Assembly a;
  a.Router = b->Router();
  a.ServerThreads = kServerThreads;
  a.StartAfterServer = [b, streaming, log](common::TaskGroup& group) {
    if (streaming) {
      b->StartWithRetry(group.Ctx(), group);
    } else {
      log->Warn("SSE URL not configured, skipping SSE connection", "lifecycle");
    }
  };
  return a;
}

}  // namespace

common::service::Description<common::config::HvBridgeConfig> Describe(Layout layout,
                                                                      std::vector<Option> options) {
  common::service::Description<common::config::HvBridgeConfig> d;
  d.Name = kServiceName;
  d.ConfigPath = layout.ConfigPath;
  d.EnvPrefix = kEnvPrefix;
  d.Load = [](const std::string& path, std::string_view prefix) {
    return common::config::LoadHvBridgeConfig(path, prefix);
  };
  d.Assemble = [layout = std::move(layout), options = std::move(options)](
                   const common::config::HvBridgeConfig& cfg, common::service::Startup& startup) {
    return Assemble(cfg, startup, layout, options);
  };
  d.MallocArenas = kMallocArenas;
  return d;
}

}  // namespace bridge
