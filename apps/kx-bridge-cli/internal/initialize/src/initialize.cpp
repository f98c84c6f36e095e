/*
 * Runs the installation as a fixed sequence: confirm that neither service is running, read the
 * bundle, write the configuration, start the services. Bridge builds the real collaborators and
 * hands them to BridgeWithDeps, which holds the sequence and works with any manager and writer.
 * The first failing step ends the run with its error, and earlier steps are not undone.
 */
#include "bridgecli/initialize/initialize.hpp"

#include <iostream>

#include "bridgecli/bundle/bundle.hpp"
#include "core/signal_context.hpp"

namespace bridgecli::initialize {
namespace {

using common::Error;
using common::Status;

// Checked and started in this order.
constexpr const char* kServices[] = {config::kBridgeUser, config::kAdapterUser};

// A failed query is an error of its own, so an unknown state is never taken for stopped.
Status ConfirmKXBridgeNotRunning(const common::Context& ctx, service::Manager& manager) {
  for (const char* name : kServices) {
    auto running = manager.IsRunning(ctx, name);
    if (!running)
      return common::Wrap(std::string("failed to check service ") + name, running.error());
    if (*running) {
      return Error(std::string("service ") + name +
                   " is running; stop it before installing the Corvane Enterprise Skyvane");
    }
  }
  return {};
}

// Stops at the first failure; if the second service does not start, the first one stays running.
Status StartKXBridge(const common::Context& ctx, service::Manager& manager) {
  for (const char* name : kServices) {
    if (auto st = manager.Start(ctx, name); !st) {
      return common::Wrap(std::string("failed to start service ") + name, st.error());
    }
  }
  return {};
}

}  // namespace

Status BridgeWithDeps(const common::Context& ctx, const std::string& bundle_path,
                      service::Manager& manager, config::Writer& writer,
                      const config::InitOptions& options, std::ostream& out,
                      const pki::System& sys) {
  out << "Checking service..." << std::endl;
  if (auto st = ConfirmKXBridgeNotRunning(ctx, manager); !st) return st;
  out << "Extracting bundle..." << std::endl;
  // Read before anything is written, so an unreadable bundle leaves the existing configuration as
  // it was.
  auto b = bundle::Extract(bundle_path);
  if (!b) return b.error();
  out << "Configuring bridge..." << std::endl;
  if (auto st = config::WriteConfigs(*b, writer, options, sys); !st) return st;
  out << "Starting bridge..." << std::endl;
  if (auto st = StartKXBridge(ctx, manager); !st) return st;
  out << "The Halvern Bridge is started! For troubleshooting, view logs in "
      << options.Layout.BridgeLogDir << " and " << options.Layout.AdapterLogDir << std::endl;
  return {};
}

Status Bridge(const std::string& bundle_path, config::InitOptions options) {
  // Declared before the manager, so the context outlives the connection that was opened with it.
  common::SignalContext signals(common::Context::Background());
  service::SystemdManager manager;  // closes its connection when it goes
  if (auto st = manager.Connect(signals.Ctx()); !st) return st;
  // Replaces any layout the caller set, and has to come before the writer is built so that both
  // work on the same paths.
  options.Layout = config::DefaultPaths();
  config::FilesystemWriter writer(options.Layout);
  return BridgeWithDeps(signals.Ctx(), bundle_path, manager, writer, options, std::cout);
}

}  // namespace bridgecli::initialize
