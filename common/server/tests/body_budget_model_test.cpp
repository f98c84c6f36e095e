// The body budget as a model (budget_model.hpp): random mixes of honest
// clients on near and far links beside attackers of every kind within the
// connection cap, through the real budget and intake on a fake clock. Every
// tick checks that the budget counts exactly what the requests hold, within
// its bounds; every honest upload must be complete by its bound:
//
//   begun + 2 x stall time + its client's bytes / its link's rate
//         + 10 round trips + honest bytes begun before it / 1 MiB/s
//         + attackers' body bytes taken in from requests opened before it
//           / 1 MiB/s (the server cannot tell them from honest ones) + 5 s
//
// whatever the attackers do, with nothing added per attacker. A failing mix
// prints its seed and every upload; CORVANE_MODEL_SEED replays one seed,
// CORVANE_MODEL_MIXES sets how many run, CORVANE_MODEL_TRACE=<upload>
// prints that upload's course second by second.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "budget_model.hpp"

// Sanitizers make each mix many times slower: fewer of them there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVANE_MODEL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_MODEL_SANITIZED 1
#endif

namespace common::server::detail::model {
namespace {

// A sanitizer makes a mix some twenty times slower, and the mixes with
// floods of streams take the longest.
#ifdef CORVANE_MODEL_SANITIZED
constexpr int kDefaultMixes = 5;
#else
constexpr int kDefaultMixes = 100;
#endif
// Far past any honest bound of these mixes: a run ends once every honest
// upload is complete or one is past its bound.
constexpr Duration kLongest = std::chrono::hours(3);

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

TEST(BodyBudgetModelTest, RandomMixesKeepTheirBoundsAndEveryHonestUploadFinishes) {
  const int replay = EnvInt("CORVANE_MODEL_SEED", -1);
  const int mixes = replay >= 0 ? 1 : EnvInt("CORVANE_MODEL_MIXES", kDefaultMixes);
  const int trace = EnvInt("CORVANE_MODEL_TRACE", -1);
  int failed = 0;
  for (int i = 0; i < mixes && failed < 3; ++i) {
    const auto seed = static_cast<std::uint32_t>(replay >= 0 ? replay : 1000 + i);
    World world;
    world.Trace(trace);
    const Mix mix = BuildMix(world, seed);
    world.Run(kLongest);
    if (world.Failures().empty()) continue;
    ++failed;
    std::ostringstream out;
    for (const auto& f : world.Failures()) out << f << "\n";
    out << "attackers:\n";
    for (const auto& a : mix.attackers) out << "  " << a << "\n";
    ADD_FAILURE() << "mix with seed " << seed << " (CORVANE_MODEL_SEED=" << seed
                  << " replays it):\n"
                  << out.str() << world.Describe();
  }
}

}  // namespace
}  // namespace common::server::detail::model
