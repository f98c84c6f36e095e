// kx-adapter: the platform-facing service. Takes no arguments; reads
// /etc/halvern/kx-adapter/kx-adapter.yaml and the KX_ADAPTER_* environment.

#include <cstdio>
#include <string>

#include "adapter/adapter.hpp"
#include "core/allocator.hpp"
#include "core/signal_context.hpp"
#include "platform/http/process.hpp"

int main() {
  // Before any thread starts, so that only the signal watcher sees them.
  common::BlockTerminationSignals();
  platform::http::SkipUnusedTlsSetUp();
  common::KeepFreedMemory();
  const common::Status result = adapter::Run(common::Context::Background());
  if (!result.ok()) {
    const std::string line = result.error().Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
