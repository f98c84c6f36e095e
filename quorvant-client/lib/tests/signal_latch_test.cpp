/*
 * Raises real signals in the test process and checks the two flags of SignalLatch. The first
 * SIGINT or SIGTERM sets stopped, the second sets killed as well, and later ones change nothing.
 * Signals are taken in when a query polls, so the sequences vary both the signals and the moment
 * and kind of query. The last test asks from several threads at once.
 */
#include "quorvant_client/signal_latch.hpp"

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvant_client/interrupt_watch.hpp"
#include "testsupport/wait.hpp"

namespace DeployerClient {
namespace {

enum class Query { None, Stopped, Killed };

struct Step {
  int signal;   // raised first; 0 for none
  Query query;  // the query that may poll; None: no query at all in this step
  // The answers expected after this step. They are not looked at when query is None.
  bool stopped;
  bool killed;
};

TEST(SignalLatchTest, SignalSequences) {
  struct Sequence {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Sequence> sequences = {
      {"no signal", {{0, Query::Stopped, false, false}, {0, Query::Killed, false, false}}},
      {"one SIGINT", {{SIGINT, Query::Stopped, true, false}}},
      {"one SIGTERM, killed asked first", {{SIGTERM, Query::Killed, true, false}}},
      {"SIGTERM then SIGINT before any poll",
       {{SIGTERM, Query::None, false, false}, {SIGINT, Query::Stopped, true, true}}},
      {"two SIGINTs before any poll, killed asked",
       {{SIGINT, Query::None, false, false}, {SIGINT, Query::Killed, true, true}}},
      {"second signal after a poll",
       {{SIGINT, Query::Stopped, true, false}, {SIGTERM, Query::Killed, true, true}}},
      {"third signal changes nothing",
       {{SIGINT, Query::Stopped, true, false},
        {SIGINT, Query::Killed, true, true},
        {SIGTERM, Query::Killed, true, true},
        {SIGINT, Query::Stopped, true, true}}},
  };
  for (const auto& sequence : sequences) {
    // A fresh latch for each sequence, so no count carries over. It must exist before the first
    // raise, because the default action of both signals is to end the process.
    SignalLatch latch;
    for (const auto& step : sequence.steps) {
      if (step.signal != 0) {
        ASSERT_EQ(std::raise(step.signal), 0);
      }
      if (step.query == Query::None) {
        continue;
      }
      // After one polling query the other flag agrees as well: whichever query
      // polls updates both.
      if (step.query == Query::Killed) {
        // The query under test has to come first, since the first one asked is the one that polls.
        EXPECT_EQ(latch.killed(), step.killed) << sequence.name;
        EXPECT_EQ(latch.stopped(), step.stopped) << sequence.name;
      } else {
        EXPECT_EQ(latch.stopped(), step.stopped) << sequence.name;
        EXPECT_EQ(latch.killed(), step.killed) << sequence.name;
      }
    }
  }
}

// The run asks between its requests while an InterruptWatch asks from its own
// thread; both see the same sequence.
TEST(SignalLatchTest, AskedFromTwoThreads) {
  using namespace std::chrono_literals;
  // Declared before the watch and the thread, which both refer to it: destruction runs in reverse,
  // so they are gone before the latch is.
  SignalLatch latch;
  const InterruptWatch watch([&latch] { return latch.killed(); }, 1ms);
  std::jthread asker([&latch](std::stop_token stop) {
    // The stop request comes from the jthread destructor, so the loop also ends when a failed
    // assertion leaves the test early.
    while (!stop.stop_requested() && !latch.killed()) {
      static_cast<void>(latch.stopped());
    }
  });
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_TRUE(testsupport::WaitFor([&latch] { return latch.stopped(); }, 10s));
  // One signal sets stopped alone, and the watch asks for killed, so its token must still be
  // untouched.
  EXPECT_FALSE(watch.token().stop_requested());
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_TRUE(testsupport::WaitFor([&watch] { return watch.token().stop_requested(); }, 10s));
  EXPECT_TRUE(latch.killed());
  EXPECT_TRUE(latch.stopped());
}

}  // namespace
}  // namespace DeployerClient
