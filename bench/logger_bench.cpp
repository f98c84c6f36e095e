// Lines per second of the JSON-lines logger writing to a file, from one and
// from several threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/logger/logger.hpp"

namespace {

// The process id keeps concurrent runs apart, and main calls this again to find the file to
// delete. An empty TMPDIR counts as unset.
std::string BenchLogPath() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/logger-bench-" +
         std::to_string(::getpid()) + ".log";
}

std::shared_ptr<common::logger::Logger>& BenchLogger() {
  // A local static is initialised once even when four benchmark threads arrive together, so they
  // all share one logger and one file.
  static std::shared_ptr<common::logger::Logger> log = [] {
    auto r = common::logger::NewLogger("info", "hv-bridge", BenchLogPath());
    if (!r.ok()) std::abort();
    return *r;
  }();
  return log;
}

void BM_InfoLine(benchmark::State& state) {
  auto log = BenchLogger()->WithField("event_id", "4f1c2b7e-0d5a-4e8b-9c3f-2a6d8e1b7c90");
  for (auto _ : state) {
    log->Info("Forwarded event to adapter", "command", "adapter", "kx-adapter", "attempt", 3,
              "latency_ms", 1.234, "status", 202);
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time makes the rate include time spent blocked, which CPU time would leave out.
BENCHMARK(BM_InfoLine)->Threads(1)->Threads(4)->UseRealTime();

// The logger's level is "info", so this times a call that is dropped.
void BM_SuppressedDebug(benchmark::State& state) {
  auto log = BenchLogger();
  for (auto _ : state) log->Debug("not written", "command", "attempt", 3);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuppressedDebug);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If a filter ran no benchmark there is no file, and remove just returns false.
  std::filesystem::remove(BenchLogPath());
  return 0;
}
