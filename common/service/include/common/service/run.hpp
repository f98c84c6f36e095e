#pragma once

// What every service does from its configuration file to its exit status:
// configuration and overrides, the main log, the server's TLS and the
// certificate's expiry, the HTTPS server and the task group that runs until a
// signal, the service's own stop or a failing task ends it; in that group the
// heaps are trimmed once the service is idle (idle_trim.hpp). A service
// describes what differs (its names, its loader and its assembly) and its
// main hands that description to Main.
//
//   int main(int argc, char**) { return common::service::Main(bridge::Describe(), argc); }

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config/config.hpp"
#include "common/logger/logger.hpp"
#include "common/server/router.hpp"
#include "common/server/server.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "core/signal_context.hpp"
#include "core/task_group.hpp"

namespace common::service {

inline constexpr int kCertWarningDays = 30;

// What the assembly hands back to Run: the router the server serves and the
// service's own tasks.
struct Assembly {
  std::shared_ptr<const server::Router> Router;
  // Network threads of the server; 0 keeps the server's default.
  unsigned ServerThreads = 0;
  // Fields of the "<name> starting" entry after addr, pid, log_file, log_dir
  // and config_file (alternating keys and values).
  std::vector<logger::Value> StartingFields;
  // The service's tasks, added to the group before and after the server's.
  std::function<void(TaskGroup&)> StartBeforeServer;
  std::function<void(TaskGroup&)> StartAfterServer;
};

// Seams for running a service inside a test process; production leaves them
// empty.
struct RunHooks {
  // Opens the main log in place of logger::NewLogger.
  std::function<Result<std::shared_ptr<logger::Interface>>(
      const config::LoggingConfig& logging, std::string_view service, const std::string& path)>
      OpenLogger;
  // Runs on the built server before the service's start is logged; a
  // failure ends the run with that error.
  std::function<Status(server::HTTPServer&)> PrepareServer;
};

class Startup;

template <class Config>
struct Description {
  std::string Name;  // service name of every log line; the main log is "<Name>.log"
  std::string ConfigPath;
  std::string EnvPrefix;
  std::function<Result<Config>(const std::string& path, std::string_view prefix)> Load;
  // Builds the service once the log, the server's TLS and the certificate's
  // entry are done. The service chooses where in its sequence the signals
  // start to stop it (Startup::WatchSignals); its errors end the run
  // unchanged, so it logs and words them itself.
  std::function<Result<Assembly>(const Config& cfg, Startup& startup)> Assemble;
  // A failing task ends the run with its error unchanged (false) or logged
  // as "service error" and wrapped in it (true).
  bool ReportServiceError = false;
  // glibc malloc arenas, set by Main before any thread exists; 0 leaves
  // glibc's choice.
  int MallocArenas = 0;
  RunHooks Hooks;
};

// The shared part of one run, and what the assembly may use of it.
class Startup {
 public:
  Startup(const Context& parent, std::string name, std::string configPath, RunHooks hooks);
  ~Startup();
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  [[nodiscard]] const std::shared_ptr<logger::Interface>& Log() const { return log_; }
  [[nodiscard]] const std::string& ConfigPath() const { return configPath_; }
  [[nodiscard]] const std::string& LogFile() const { return logFile_; }

  // From now on SIGINT and SIGTERM end the service's context, which this
  // returns; the first call starts watching, later ones return the same
  // context.
  const Context& WatchSignals();
  // Ends the service's context as a signal does; from any thread, any number
  // of times. Starts watching the signals if the service has not yet.
  [[nodiscard]] std::function<void()> StopFunc();

  // The steps before the assembly: the main log, the overrides, the
  // server's TLS and the certificate's entry.
  [[nodiscard]] Status Open(const config::CommonConfig& cfg,
                            const std::vector<config::EnvOverride>& overrides);
  // The server and the task group until they stop; what the run returns.
  [[nodiscard]] Status Serve(const config::CommonConfig& cfg, Assembly assembly,
                             bool reportServiceError);

 private:
  Context parent_;
  std::string name_;
  std::string configPath_;
  RunHooks hooks_;
  std::string logFile_;
  std::shared_ptr<logger::Interface> log_;
  std::shared_ptr<SSL_CTX> tls_;
  std::optional<SignalContext> signals_;
  std::optional<std::pair<Context, Canceller>> service_;
};

// The whole run of a service until it stops; the error is what the program
// prints. parent ending stops the service as a signal does.
template <class Config>
[[nodiscard]] Status Run(const Context& parent, const Description<Config>& d) {
  auto loaded = d.Load(d.ConfigPath, d.EnvPrefix);
  if (!loaded.ok()) return Wrap("config error (path=" + d.ConfigPath + ")", loaded.error());
  const Config cfg = std::move(loaded).value();
  const auto overrides = config::GetEnvOverrides();

  Startup startup(parent, d.Name, d.ConfigPath, d.Hooks);
  if (auto opened = startup.Open(cfg, overrides); !opened.ok()) return opened;
  auto assembly = d.Assemble(cfg, startup);
  if (!assembly.ok()) return assembly.error();
  return startup.Serve(cfg, std::move(assembly).value(), d.ReportServiceError);
}

// Settings made while the process has one thread: the termination signals
// blocked (only the watcher sees them), the outbound library's set-up and
// the malloc arenas and how much freed memory the heaps keep.
void PrepareProcess(int mallocArenas);
// 0, or 1 after writing the error's text and a line feed to standard error.
[[nodiscard]] int ExitStatus(const Status& result);

// A service takes no arguments: with any (argc > 1) this writes
// "<name>: takes no arguments; configuration: <config path>, unit:
// <name>.service" and a line feed to standard error and returns 2; else 0.
[[nodiscard]] int RefuseArguments(int argc, std::string_view name, std::string_view configPath);

// The body of a service's main, given main's argument count. Started with
// arguments, the service does nothing but say that it takes none.
template <class Config>
[[nodiscard]] int Main(const Description<Config>& d, int argc) {
  if (const int refused = RefuseArguments(argc, d.Name, d.ConfigPath); refused != 0) {
    return refused;
  }
  PrepareProcess(d.MallocArenas);
  return ExitStatus(Run(Context::Background(), d));
}

// Middleware: each request counts as work for the idle trimmer.
void MarkActivity(server::RequestContext& c);

// A service's router: a middleware that marks each request on
// ProcessActivity() for the idle trimmer (MarkActivity), the panic and
// access-log middleware, whose files "<service>-access.log" and
// "<service>-error.log" lie in the log directory,
// with "X-Request-Id" as request id and no query in the log, then
// GET /healthz to health. Fails when those logs cannot be opened.
[[nodiscard]] Result<std::shared_ptr<server::Router>> NewServiceRouter(
    const config::LoggingConfig& logging, std::string_view service, server::Handler health);

}  // namespace common::service
