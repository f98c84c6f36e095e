// Cost of Register with a steady number of live events: every call prunes
// the one entry that has just expired and stores a new one, as a service
// under constant load does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/registry/registry.hpp"

namespace {

using common::registry::Entry;
using common::registry::TimePoint;

void BM_Register(benchmark::State& state) {
  const auto live = state.range(0);
  // A clock that moves one nanosecond per reading: an entry registered with
  // a deadline `live` ns ahead expires after `live` further registrations.
  std::int64_t ticks = 0;
  auto reg = common::registry::NewInMemoryRegistry(
      [&ticks] { return TimePoint(std::chrono::nanoseconds(++ticks)); });
  std::int64_t next = 0;
  auto entry = [&] {
    Entry e;
    e.ID = "event-" + std::to_string(next++);
    e.NotAfter = TimePoint(std::chrono::nanoseconds(ticks + live));
    e.Checksum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    return e;
  };
  for (std::int64_t i = 0; i < live; ++i) reg->Register(entry());
  // Building the entry (an id text) is part of the figure; it costs the same
  // at every size.
  for (auto _ : state) reg->Register(entry());
  state.counters["live"] = static_cast<double>(reg->Len());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Register)->Arg(1'000)->Arg(10'000)->Arg(100'000);

// Register of an id already present (a redelivered event) and the atomic
// check-and-insert of the adapter's intake.
void BM_RegisterIfAbsentPresent(benchmark::State& state) {
  const auto live = state.range(0);
  auto reg = common::registry::NewInMemoryRegistry();
  auto deadline = std::chrono::system_clock::now() + std::chrono::hours(1);
  for (std::int64_t i = 0; i < live; ++i)
    reg->Register({"event-" + std::to_string(i), deadline, ""});
  Entry probe{"event-" + std::to_string(live / 2), deadline, ""};
  for (auto _ : state) benchmark::DoNotOptimize(reg->RegisterIfAbsent(probe));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterIfAbsentPresent)->Arg(1'000)->Arg(100'000);

}  // namespace

BENCHMARK_MAIN();
