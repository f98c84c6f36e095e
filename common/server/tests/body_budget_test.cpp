// The memory bound on buffered request bodies: the accounting on its own,
// then through the server with peers that park their bodies.

#include "../src/body_budget.hpp"
#include "../src/body_intake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/server/server.hpp"
#include "server_fixture.hpp"
#include "testsupport/delay_relay.hpp"
#include "testsupport/https_client.hpp"
#include "testsupport/raw_tls_client.hpp"
#include "testsupport/wait.hpp"

namespace common::server {
namespace {

using namespace std::chrono_literals;
using detail::BodyBudget;

// A fake clock for the budget's own times.
struct FakeClock {
  BodyBudget::Clock::time_point now{std::chrono::hours(1)};
  void Install(BodyBudget& budget) {
    budget.SetClock([this] { return now; });
  }
};

TEST(BodyBudgetTest, SmallHoldingsAtOnceWithinTheirShareAndBodiesFromThePool) {
  BodyBudget budget;
  // Of the server's 100 bytes a quarter for small holdings, the rest for
  // the pool; 10 guaranteed to each connection.
  budget.SetLimits(/*server_bytes=*/100, /*connection_bytes=*/60, /*guaranteed_bytes=*/10);
  EXPECT_EQ(budget.LargestClaim(), 60u);
  std::map<std::string, int> woken;
  std::map<std::string, std::shared_ptr<BodyBudget::Account>> accounts;
  for (const std::string name : {"a", "b", "c"}) {
    accounts[name] = budget.OpenAccount([&woken, name] { ++woken[name]; });
  }
  std::map<std::string, BodyBudget::Reservation> held;
  struct Step {
    std::string what;
    std::string request;
    std::uint64_t small;  // taken at once, or else
    std::uint64_t pool;   // asked of the pool in all
    std::uint64_t most;   // of a claim of this much
    bool granted;
    std::uint64_t reserved;  // drawn from the server's budget afterwards
  };
  const std::vector<Step> steps = {
      {"within the connection's own part", "a1", 8, 0, 0, true, 0},
      {"past it, from the server's share of small holdings", "a2", 5, 0, 0, true, 3},
      // Two hold some: a fair part is a third of the share, 8.
      {"past its fair part only while one is left for others", "b1", 30, 0, 0, false, 3},
      {"another connection's own part first", "b1", 24, 0, 0, true, 17},
      {"a newcomer takes the part kept for it", "c1", 16, 0, 0, true, 23},
      {"small holdings past their quarter are refused", "b2", 3, 0, 0, false, 23},
      {"up to the quarter, within a fair part", "a3", 2, 0, 0, true, 25},
      {"a body draws on the pool as it comes", "a1", 0, 20, 60, true, 45},
      {"and grows within its claim", "a1", 0, 40, 60, true, 65},
      {"a body of the same connection past its share waits on it", "a2", 0, 1, 1, false, 65},
      {"without holding up another connection's body", "b1", 0, 10, 40, true, 75},
      {"which later bodies do not pass while it waits", "b1", 0, 30, 40, false, 75},
      {"", "c1", 0, 1, 1, false, 75},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what.empty() ? s.request : s.what);
    auto [it, added] = held.try_emplace(s.request, accounts.at(s.request.substr(0, 1)));
    EXPECT_EQ(s.small > 0 ? it->second.Take(s.small) : it->second.Ask(s.pool, s.most), s.granted);
    EXPECT_EQ(it->second.Waiting(), s.pool > 0 && !s.granted);
    EXPECT_EQ(budget.Reserved(), s.reserved);
  }
  EXPECT_EQ(accounts.at("a")->Guaranteed(), 10u);
  held.at("a3").Release();  // small holdings give the pool nothing
  EXPECT_EQ(woken, (std::map<std::string, int>{}));
  // a1 ends short of its claim: it keeps what it received, the rest goes,
  // and so does its claim on the connection's share.
  held.at("a1").Trim(35);
  EXPECT_EQ(woken, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
  EXPECT_EQ(held.at("b1").Pool(), 30u);
  EXPECT_EQ(held.at("a2").Pool(), 1u);
  EXPECT_EQ(budget.Reserved(), 23u + 35 + 30 + 1 + 1);
  held.clear();  // destroyed reservations give their bytes back
  EXPECT_EQ(budget.Reserved(), 0u);
  for (const auto& [name, account] : accounts) EXPECT_EQ(account->Guaranteed(), 0u) << name;
}

// A later body takes only what earlier bodies may still need, so that they
// can always finish; it is served once they no longer need it.
TEST(BodyBudgetTest, ALaterBodyTakesOnlyWhatEarlierOnesDoNotNeed) {
  BodyBudget budget;
  budget.SetLimits(/*server_bytes=*/100, /*connection_bytes=*/100, /*guaranteed_bytes=*/0);
  int woken = 0;
  auto a = budget.OpenAccount(nullptr);
  auto b = budget.OpenAccount([&woken] { ++woken; });
  BodyBudget::Reservation first(a), later(b);
  ASSERT_TRUE(first.Ask(10, 60));   // may need 50 more
  ASSERT_TRUE(later.Ask(15, 60));   // 75 - 25 free: 50 left for the first
  EXPECT_FALSE(later.Ask(16, 60));  // would leave the first short
  EXPECT_TRUE(first.Ask(30, 60));   // the first always can
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(first.Ask(60, 60));
  first.Release();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(later.Pool(), 16u);
  later.Release();
  // Bodies join in the order they asked; one leaving the line lets the next
  // one in.
  auto c = budget.OpenAccount(nullptr);
  BodyBudget::Reservation holder(c), large(c), small(a);
  ASSERT_TRUE(holder.Ask(50, 50));
  EXPECT_FALSE(large.Ask(30, 30));
  EXPECT_FALSE(small.Ask(10, 10));
  large.Release();
  EXPECT_FALSE(small.Waiting());
  EXPECT_EQ(small.Pool(), 10u);
}

// The pool's order is that in which the requests came, not in which their
// bodies joined: a body whose request came first is served first even if a
// later one joined before it, unless its place is not safe or its own
// connection held it up.
TEST(BodyBudgetTest, ThePoolsOrderIsThatOfTheRequests) {
  BodyBudget budget;
  budget.SetLimits(/*server_bytes=*/100, /*connection_bytes=*/100, /*guaranteed_bytes=*/0);
  auto a = budget.OpenAccount(nullptr);
  auto b = budget.OpenAccount(nullptr);
  BodyBudget::Reservation first(a), later(b);
  ASSERT_TRUE(first.Take(1));
  ASSERT_TRUE(later.Take(1));
  ASSERT_TRUE(later.Ask(10, 60));
  ASSERT_TRUE(first.Ask(10, 60));   // before the later one
  EXPECT_FALSE(later.Ask(16, 60));  // would leave the first short
  EXPECT_TRUE(first.Ask(30, 60));
  first.Release();
  later.Release();
  // Where its place is not safe, it joins after the others.
  BodyBudget::Reservation early(a), joined(b);
  ASSERT_TRUE(early.Take(1));
  ASSERT_TRUE(joined.Take(1));
  ASSERT_TRUE(joined.Ask(50, 60));
  EXPECT_TRUE(early.Ask(5, 70));
  EXPECT_TRUE(joined.Ask(60, 60));

  // One held up by its own connection before it joined joins after the
  // others, as one that has just come.
  BodyBudget shared;
  shared.SetLimits(/*server_bytes=*/100, /*connection_bytes=*/60, /*guaranteed_bytes=*/0);
  auto c = shared.OpenAccount(nullptr);
  auto d = shared.OpenAccount(nullptr);
  BodyBudget::Reservation holder(c), parked(c), other(d);
  ASSERT_TRUE(holder.Take(1));
  ASSERT_TRUE(parked.Take(1));
  ASSERT_TRUE(other.Take(1));
  ASSERT_TRUE(holder.Ask(10, 60));
  EXPECT_FALSE(parked.Ask(10, 30));  // its connection has claimed its share
  ASSERT_TRUE(other.Ask(5, 55));
  holder.Release();
  ASSERT_FALSE(parked.Waiting());
  EXPECT_FALSE(parked.Ask(30, 30));  // would leave the other short
}

TEST(BodyBudgetTest, WhatHoldsMustMoveOnlyWhileOthersWait) {
  using namespace std::chrono_literals;
  FakeClock clock;
  BodyBudget budget;
  clock.Install(budget);
  budget.SetLimits(/*server_bytes=*/400 << 20, /*connection_bytes=*/100 << 20,
                   /*guaranteed_bytes=*/0, /*stall_time=*/10s);
  std::map<std::string, int> stalled;
  std::map<std::string, BodyBudget::Reservation> held;
  for (const std::string name : {"silent", "trickle", "fast", "complete", "waiting"}) {
    held[name] = BodyBudget::Reservation(budget.OpenAccount(nullptr));
    held[name].OnStall([&stalled, name] { ++stalled[name]; });
  }
  constexpr std::uint64_t kMiB = 1 << 20;
  for (const std::string name : {"silent", "trickle", "fast", "complete"}) {
    ASSERT_TRUE(held[name].Ask(70 * kMiB, 75 * kMiB)) << name;
  }
  held["complete"].Complete();
  // Time passes: the trickle sends a byte a second, the fast one 2 MiB.
  const auto pass = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock.now += 1s;
      held["trickle"].Received(1);
      held["fast"].Received(2 * kMiB);
      budget.Sweep(clock.now);
    }
  };
  pass(11);  // nobody wants budget
  EXPECT_EQ(stalled, (std::map<std::string, int>{}));

  ASSERT_FALSE(held["waiting"].Ask(100 * kMiB, 100 * kMiB));
  pass(5);  // someone waits: the silent one, past the stall time, is ended
  EXPECT_EQ(stalled, (std::map<std::string, int>{{"silent", 1}}));
  held["silent"].Release();  // what its connection does
  pass(4);
  EXPECT_EQ(stalled, (std::map<std::string, int>{{"silent", 1}}));
  // The waiting body has waited the stall time: the trickle yields, the
  // fast upload is kept.
  pass(8);
  EXPECT_EQ(stalled, (std::map<std::string, int>{{"silent", 1}, {"trickle", 1}}));
  held["trickle"].Release();
  EXPECT_FALSE(held["waiting"].Waiting());
  pass(30);  // nobody waits any more
  EXPECT_EQ(stalled, (std::map<std::string, int>{{"silent", 1}, {"trickle", 1}}));
}

// No holder is exempt from moving: a body granted all it claims, first
// bytes that wait on their own connection and small holdings that a
// refused request needs are judged alike, by what their peer still has to
// send and its pace, once the one who waits has waited the stall time.
class SweepTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kMiB = 1 << 20;
  static constexpr std::uint64_t kKiB = 1 << 10;

  SweepTest() {
    clock_.Install(budget_);
    // 32 MiB for small holdings, 96 for the pool; no guaranteed part.
    budget_.SetLimits(128 * kMiB, 64 * kMiB, 0, 10s);
  }

  BodyBudget::Reservation& Open(const std::string& name, const std::string& connection) {
    auto& account = accounts_[connection];
    if (!account) account = budget_.OpenAccount(nullptr);
    auto& r = held_[name] = BodyBudget::Reservation(account);
    r.OnStall([this, name] { ++stalled_[name]; });
    return r;
  }

  // Seconds pass with a sweep each; `each` runs before every sweep.
  void Pass(
      int seconds, const std::function<void()>& each = [] {}) {
    for (int i = 0; i < seconds; ++i) {
      clock_.now += 1s;
      each();
      budget_.Sweep(clock_.now);
    }
  }

  FakeClock clock_;
  BodyBudget budget_;
  std::map<std::string, std::shared_ptr<BodyBudget::Account>> accounts_;
  std::map<std::string, BodyBudget::Reservation> held_;
  std::map<std::string, int> stalled_;
};

// Granted its whole claim 60 KiB short of its end, then a byte now and then:
// nothing is left to grant it, but it still has to send, so it yields to the
// body that waits behind it.
TEST_F(SweepTest, ABodyGrantedAllItClaimsStillYields) {
  auto& near_done = Open("near-done", "a");
  near_done.Expect(64 * kMiB);
  ASSERT_TRUE(near_done.Ask(64 * kMiB, 64 * kMiB));
  near_done.Received(64 * kMiB - 60 * kKiB);
  auto& fast = Open("fast", "b");
  fast.Expect(64 * kMiB);
  ASSERT_TRUE(fast.Ask(32 * kMiB, 64 * kMiB));
  fast.Received(32 * kMiB);
  ASSERT_FALSE(fast.Ask(33 * kMiB, 64 * kMiB));
  Pass(9, [&] { near_done.Received(1); });
  EXPECT_EQ(stalled_, (std::map<std::string, int>{}));
  Pass(3, [&] { near_done.Received(1); });
  EXPECT_EQ(stalled_, (std::map<std::string, int>{{"near-done", 1}}));
  held_.at("near-done").Release();
  EXPECT_FALSE(fast.Waiting());
  EXPECT_EQ(fast.Pool(), 33 * kMiB);
}

// A refused request counts as one that waits: once refusals have come for
// the stall time, the small holdings that do not move are ended, the
// slowest first, until the largest refused fits; their connection takes
// nothing from the server's budget for a while, so it does not take the
// room back. Bodies waiting on a connection that moves are kept. (Each
// connection keeps its fair part, so only many can fill the share.)
TEST_F(SweepTest, RefusalsMakeTheSmallHoldersThatDoNotMoveYield) {
  // 64 MiB for small holdings, 192 for the pool.
  budget_.SetLimits(256 * kMiB, 64 * kMiB, 0, 10s);
  // A holder with 127 streams behind it on its connection, each with its
  // first bytes; the holder keeps itself alive with a byte now and then.
  auto& holder = Open("holder", "attacker");
  holder.Expect(64 * kMiB);
  ASSERT_TRUE(holder.Take(64 * kKiB));
  holder.Received(64 * kKiB);
  ASSERT_TRUE(holder.Ask(64 * kKiB, 64 * kMiB - 64 * kKiB));
  std::vector<std::string> behind;
  for (int i = 0; i < 127; ++i) {
    behind.push_back("stream" + std::to_string(i));
    auto& s = Open(behind.back(), "attacker");
    s.Expect(64 * kMiB);
    ASSERT_TRUE(s.Take(64 * kKiB));
    s.Received(64 * kKiB);
    EXPECT_FALSE(s.Ask(64 * kKiB, 64 * kMiB - 64 * kKiB));  // waits on its connection
  }
  // An honest client sends three bodies at once on one connection: two wait
  // on it while the first moves fast.
  for (const std::string name : {"up1", "up2", "up3"}) {
    auto& up = Open(name, "honest");
    up.Expect(40 * kMiB);
    ASSERT_TRUE(up.Take(64 * kKiB));
    up.Received(64 * kKiB);
    (void)up.Ask(64 * kKiB, 40 * kMiB - 64 * kKiB);
  }
  ASSERT_TRUE(held_.at("up1").Ask(40 * kMiB - 64 * kKiB, 40 * kMiB - 64 * kKiB));
  // Many others fill the rest with heads that keep coming.
  std::vector<std::string> heads;
  for (int i = 0; i < 40; ++i) {
    heads.push_back("heads" + std::to_string(i));
    auto& h = Open(heads.back(), heads.back());
    while (h.Take(64 * kKiB)) {
    }
  }
  auto& newcomer = Open("newcomer", "new");
  const auto moves = [&] {
    if (clock_.now.time_since_epoch() / 1s % 5 == 0) holder.Received(1);
    held_.at("up1").Received(2 * kMiB);
    for (const auto& h : heads) held_.at(h).Received(kMiB);
    EXPECT_FALSE(newcomer.Take(kMiB));
  };
  Pass(9, moves);
  EXPECT_EQ(stalled_, (std::map<std::string, int>{}));
  Pass(2, moves);
  // As many of the attacker's requests as the refused request needs, and no
  // more; neither the honest uploads nor the heads.
  ASSERT_FALSE(stalled_.empty());
  EXPECT_LE(stalled_.size(), 17u);
  for (const auto& [name, n] : stalled_) {
    EXPECT_TRUE(name == "holder" || name.rfind("stream", 0) == 0) << name;
    held_.at(name).Release();
  }
  EXPECT_EQ(budget_.Yielded(), stalled_.size());
  // Its connection may not take the room back; the newcomer may.
  EXPECT_FALSE(Open("retake", "attacker").Take(64 * kKiB));
  EXPECT_TRUE(newcomer.Take(kMiB));
}

// A body waiting on its own connection is judged by that connection's pace,
// but not over a time in which the server held the connection's other body
// in line: right after that body joins, it has had no room to show a pace.
TEST_F(SweepTest, ABodyBehindItsConnectionsIsNotJudgedByTheLineItsConnectionWaitedIn) {
  // 2 MiB for small holdings, 6 for the pool, 4 claimed on one connection.
  budget_.SetLimits(8 * kMiB, 4 * kMiB, 0, 10s);
  for (const std::string name : {"filler", "filler2"}) {
    auto& f = Open(name, name);
    f.Expect(64 * kMiB);
    ASSERT_TRUE(f.Ask(3 * kMiB, 3 * kMiB));
  }
  auto& filler = held_.at("filler");
  auto& first = Open("first", "honest");
  first.Expect(3 * kMiB);
  ASSERT_TRUE(first.Take(64 * kKiB));
  first.Received(64 * kKiB);
  ASSERT_FALSE(first.Ask(kMiB, 3 * kMiB));  // in line: the pool is full
  auto& second = Open("second", "honest");
  second.Expect(4 * kMiB);
  ASSERT_TRUE(second.Take(64 * kKiB));
  second.Received(64 * kKiB);
  ASSERT_FALSE(second.Ask(64 * kKiB, 4 * kMiB - 64 * kKiB));  // in line behind it
  // Heads fill the rest of the small holdings; a newcomer is refused.
  for (int i = 0; i < 40; ++i) {
    auto& h = Open("head" + std::to_string(i), "head" + std::to_string(i));
    while (h.Take(64 * kKiB)) {
    }
  }
  auto& newcomer = Open("newcomer", "new");
  const auto moves = [&] {
    filler.Received(kMiB);
    held_.at("filler2").Received(kMiB);
    for (int i = 0; i < 40; ++i) held_.at("head" + std::to_string(i)).Received(1);
    if (!first.Waiting()) first.Received(kMiB);
    EXPECT_FALSE(newcomer.Take(64 * kKiB));
  };
  Pass(20, moves);
  filler.Release();  // the first body joins; the second waits behind it
  ASSERT_FALSE(first.Waiting());
  ASSERT_TRUE(second.Waiting());
  Pass(2, moves);
  EXPECT_EQ(stalled_, (std::map<std::string, int>{}));
}

// Once bodies have waited the stall time, as many slow holders yield at once
// as serve them all, rather than one at a time or only enough for the first
// in line.
TEST_F(SweepTest, EnoughHoldersYieldAtOnceToServeAllWhoWait) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> waiting;  // MiB, in the order they ask
    std::size_t yields;                  // of the 16 MiB holders
  };
  for (const Case& c : {Case{"one", {40}, 3},
                        Case{"ten small, one large", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 40}, 4}}) {
    SCOPED_TRACE(c.name);
    held_.clear();
    stalled_.clear();
    for (int i = 0; i < 6; ++i) {
      auto& r = Open("slow" + std::to_string(i), "s" + std::to_string(i));
      r.Expect(16 * kMiB);
      ASSERT_TRUE(r.Ask(16 * kMiB, 16 * kMiB));
    }
    std::vector<std::string> waiting;
    for (const auto mib : c.waiting) {
      waiting.push_back("waiting" + std::to_string(waiting.size()));
      auto& w = Open(waiting.back(), waiting.back());
      w.Expect(mib * kMiB);
      ASSERT_FALSE(w.Ask(mib * kMiB, mib * kMiB));
    }
    const auto trickle = [&] {
      for (int i = 0; i < 6; ++i) held_.at("slow" + std::to_string(i)).Received(100);
    };
    Pass(11, trickle);
    EXPECT_EQ(stalled_.size(), c.yields);
    for (const auto& [name, n] : stalled_) held_.at(name).Release();
    for (const auto& name : waiting) EXPECT_FALSE(held_.at(name).Waiting()) << name;
  }
}

// A body behind one that keeps the pool's order at a pace it may keep goes
// first when what is free would finish it and its own pace finishes it
// soon, and what that frees is served; a slow one waits its turn.
TEST_F(SweepTest, AFastBodyThatWhatIsFreeFinishesGoesFirst) {
  for (const bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "slow");
    held_.clear();
    // Two that claim 64 MiB each, the first keeping up its pace: behind
    // them, room for 12 MiB and no more while the first lasts.
    auto& head = Open("head", "a");
    head.Expect(64 * kMiB);
    ASSERT_TRUE(head.Ask(8 * kMiB, 64 * kMiB));
    auto& second = Open("second", "b");
    second.Expect(64 * kMiB);
    ASSERT_TRUE(second.Ask(20 * kMiB, 64 * kMiB));
    auto& body = Open("body", "c");
    body.Expect(16 * kMiB);
    ASSERT_TRUE(body.Ask(12 * kMiB, 16 * kMiB));
    // The body sends its 12 MiB in one second or in twelve.
    const std::uint64_t seconds = fast ? 1 : 12;
    Pass(static_cast<int>(seconds), [&] {
      head.Received(kMiB);
      body.Received(12 * kMiB / seconds);
    });
    // One that waits to join behind them joins once the body goes first.
    auto& later = Open("later", "d");
    EXPECT_FALSE(later.Ask(64 * kKiB, kMiB));
    EXPECT_EQ(body.Ask(13 * kMiB, 16 * kMiB), fast);
    EXPECT_EQ(later.Waiting(), !fast);
    EXPECT_EQ(stalled_, (std::map<std::string, int>{}));
  }
}

// A body's grants run a step ahead of it, and the step doubles while the
// peer uses up what it is given within a moment, up to its bound: a far
// peer is not held to one step per round trip, a slow one keeps the least.
TEST(BodyIntakeTest, TheStepGrowsWithThePaceAndTheWindowWithTheGrant) {
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    std::string what;
    std::chrono::milliseconds use;  // how long the peer takes for its room
    std::uint64_t step;             // after 16 MiB
  };
  for (const auto& c : std::vector<Case>{{"fast", 10ms, detail::kMaxGrantStep},
                                         {"far", 200ms, detail::kMaxGrantStep},
                                         {"slow", 2s, detail::kGrantStep}}) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    BodyBudget budget;
    clock.Install(budget);
    budget.SetLimits(128 * kMiB, 64 * kMiB);
    BodyBudget::Reservation held(budget.OpenAccount(nullptr));
    detail::BodyIntake intake;
    intake.Start(held, 16 * kMiB, /*first_now=*/false);
    // HTTP/2: what the peer may send unasked is the stream's window from
    // the start; the rest of the first bytes opens once data comes.
    EXPECT_EQ(intake.Window(), detail::kFirstWindow);
    while (intake.Received() < intake.Most()) {
      const std::uint64_t room = intake.Room();
      ASSERT_GT(room, 0u);
      clock.now += c.use;
      ASSERT_TRUE(intake.Arrive(room));
      ASSERT_TRUE(intake.Ask() || intake.Received() == intake.Most());
      EXPECT_LE(intake.Window() - intake.Received(), detail::kMaxGrantStep + 128 * 1024);
    }
    EXPECT_EQ(intake.Step(), c.step);
    EXPECT_EQ(intake.Window(), 16 * kMiB);
    intake.End();
    EXPECT_EQ(held.Bytes(), 16 * kMiB);
  }
}

TEST(BodyIntakeTest, FirstBytesAreTakenAtOnceOrAsTheyComeOrRefused) {
  constexpr std::uint64_t kKiB = 1 << 10;
  BodyBudget budget;
  // 128 KiB for small holdings, of which one connection may take half; no
  // guaranteed part.
  budget.SetLimits(512 * kKiB, 1 << 20, 0);
  auto account = budget.OpenAccount(nullptr);
  BodyBudget::Reservation h1(account), h2(account), late(account);
  detail::BodyIntake a, b, c;
  // HTTP/1.1 takes them at once.
  a.Start(h1, 100 * kKiB, true);
  EXPECT_EQ(a.First(), detail::kFirstBodyBytes);
  EXPECT_EQ(a.Room(), detail::kFirstBodyBytes);
  // The next has no room for them: they come from the pool with the rest.
  b.Start(h2, 100 * kKiB, true);
  EXPECT_EQ(b.First(), 0u);
  EXPECT_EQ(b.Room(), 0u);
  EXPECT_TRUE(b.Ask(16 * kKiB));
  EXPECT_GE(b.Room(), 16 * kKiB);
  // HTTP/2 takes them as they come; past the room the stream is refused.
  c.Start(late, 100 * kKiB, false);
  EXPECT_FALSE(c.Arrive(kKiB));
  a.End();
  b.End();
  EXPECT_EQ(budget.Reserved(), detail::kFirstBodyBytes);
}

// Reads until `text` has come; false when the connection ends first or the
// time is up, so that a server that never answers fails the test.
bool ReadUntilWithin(testsupport::RawTlsClient& client, std::string_view text,
                     std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (client.Received().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Not readable may also mean a TLS message without data came.
    if (!client.Readable(100ms)) continue;
    if (!client.ReadSome()) return false;
  }
  return true;
}

// A POST over HTTP/1.1, announced or chunked, sent in parts as the test
// says. The server may leave them unread for a while, so they go out beside
// the test, one part after the other.
class Http1Upload {
 public:
  // Without a length: chunked.
  Http1Upload(std::uint16_t port, const testsupport::RawTlsOptions& options,
              std::optional<std::size_t> length, std::string extra_head = "",
              std::string path = "/upload")
      : client_(port, options),
        length_(length),
        extra_head_(std::move(extra_head)),
        path_(std::move(path)) {}
  [[nodiscard]] testsupport::RawTlsClient& Client() { return client_; }
  // The head alone, once.
  void SendHead() {
    if (head_sent_) return;
    head_sent_ = true;
    Queue("POST " + path_ + " HTTP/1.1\r\nHost: x\r\n" +
          (length_ ? "Content-Length: " + std::to_string(*length_)
                   : std::string("Transfer-Encoding: chunked")) +
          "\r\n" + extra_head_ + "\r\n");
  }
  // The head (first time) and the next `bytes` of the body.
  void Send(std::size_t bytes) {
    SendHead();
    std::string text(bytes, 'x');
    if (!length_) text = ToHex(bytes) + "\r\n" + text + "\r\n";
    Queue(std::move(text));
  }
  // The end of a chunked body.
  void Finish() {
    if (!length_) Queue("0\r\n\r\n");
  }
  // Waits for what was sent so far, then for the answer.
  bool Answered(std::string_view text) {
    if (sending_.valid() &&
        (sending_.wait_for(20s) != std::future_status::ready || !sending_.get())) {
      return false;
    }
    return ReadUntilWithin(client_, text);
  }

 private:
  static std::string ToHex(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
  }
  void Queue(std::string text) {
    sending_ = std::async(std::launch::async,
                          [this, before = std::move(sending_), text = std::move(text)]() mutable {
                            return (!before.valid() || before.get()) && client_.Send(text);
                          });
  }

  testsupport::RawTlsClient client_;
  std::optional<std::size_t> length_;
  std::string extra_head_;
  std::string path_;
  bool head_sent_ = false;
  std::future<bool> sending_;
};

constexpr std::size_t kBudget = std::size_t{1} << 20;
// The largest body such a server takes whole: three quarters of the budget.
constexpr std::size_t kLargest = kBudget / 4 * 3;
constexpr std::size_t kUpload = 700 * 1024;
// What a holder sends before it stops: past its first bytes, so that the
// rest of its body is claimed from the pool.
constexpr std::size_t kHeld = 100 * 1024;
constexpr auto kStall = 300ms;

// How an upload is framed.
struct UploadKind {
  const char* name;
  bool h2;
  bool announced;  // with its length; else chunked, or over HTTP/2 without one
};
constexpr UploadKind kH1Length{"HTTP/1.1 with a length", false, true};
constexpr UploadKind kH1Chunked{"HTTP/1.1 chunked", false, false};
constexpr UploadKind kH2Length{"HTTP/2 with a length", true, true};
constexpr UploadKind kH2NoLength{"HTTP/2 without a length", true, false};
constexpr UploadKind kEveryKind[] = {kH1Length, kH1Chunked, kH2Length, kH2NoLength};

// A POST of `bytes` from a client of its own, offered whole at once.
class AnyUpload {
 public:
  AnyUpload(std::uint16_t port, testsupport::RawTlsOptions options, const UploadKind& kind,
            std::size_t bytes, const std::string& path = "/upload")
      : bytes_(bytes) {
    if (kind.h2) {
      options.alpn = "h2";
      h2_ = std::make_unique<servertest::H2Client>(port, options);
      id_ = h2_->Open(path, kind.announced ? std::optional(std::to_string(bytes)) : std::nullopt,
                      bytes);
    } else {
      options.alpn = "http/1.1";
      h1_ = std::make_unique<Http1Upload>(
          port, options, kind.announced ? std::optional(bytes) : std::nullopt, "", path);
      h1_->Send(bytes);
      h1_->Finish();
    }
  }

  // Waits for `done`, sending the HTTP/2 body meanwhile.
  bool Until(const std::function<bool()>& done) {
    return h2_ ? h2_->PumpUntil(done) : testsupport::WaitFor(done, 20s);
  }

  // Answered 200 with the size of the body received whole.
  testing::AssertionResult Served() {
    const std::string want = "got " + std::to_string(bytes_);
    if (h1_) {
      if (!h1_->Answered(want)) {
        return testing::AssertionFailure() << "no answer: \"" << h1_->Client().Received() << '"';
      }
      if (!h1_->Client().Received().starts_with("HTTP/1.1 200 OK\r\n")) {
        return testing::AssertionFailure() << h1_->Client().Received();
      }
      return testing::AssertionSuccess();
    }
    if (!h2_->PumpUntil([this] { return h2_->Get(id_).closed; })) {
      return testing::AssertionFailure() << "no answer: " << h2_->Error();
    }
    const auto& got = h2_->Get(id_);
    if (got.status != 200 || got.answer != want) {
      return testing::AssertionFailure() << got.status << " " << got.answer;
    }
    return testing::AssertionSuccess();
  }

 private:
  std::size_t bytes_;
  std::unique_ptr<Http1Upload> h1_;
  std::unique_ptr<servertest::H2Client> h2_;
  std::int32_t id_ = 0;
};

// Header lines of about `bytes` in all.
std::string HeaderLines(std::size_t bytes) {
  const std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
  std::string out;
  while (out.size() < bytes) out += line;
  return out;
}

class BodyBudgetServerTest : public servertest::ServerFixture {
 protected:
  // A connection_share of 0 keeps the default.
  explicit BodyBudgetServerTest(std::size_t budget = kBudget, std::size_t connection_share = 0,
                                std::chrono::nanoseconds stall = kStall) {
    router_->POST("/upload", [](RequestContext& c) {
      c.String(200, "got " + std::to_string(c.Body().size()));
    });
    router_->POST("/held", [this](RequestContext& c) {
      servertest::Latch* latch = hold_.load();
      ++held_;
      latch->Wait(c.Ctx());
      c.String(200, "got " + std::to_string(c.Body().size()));
    });
    tune_ = [budget, connection_share, stall](HTTPServer& s) {
      s.server_body_budget = static_cast<std::int64_t>(budget);
      s.connection_body_budget = static_cast<std::int64_t>(connection_share);
      s.body_stall_timeout = stall;
    };
    Start();
  }
  // Stopped before the latches go, which handlers may still wait on.
  ~BodyBudgetServerTest() override { (void)Stop(); }

  std::uint64_t Reserved() const { return detail::ReservedBodyBytes(*server_); }

  // Handlers of /held from now on wait until the latch returned is released.
  servertest::Latch& NewHold() {
    held_ = 0;
    hold_ = &holds_.emplace_back();
    return *hold_.load();
  }

  // A small upload from another client, over both protocols.
  void ExpectSmallUploadsServed() {
    for (const bool h2 : {false, true}) {
      SCOPED_TRACE(h2 ? "small upload, HTTP/2" : "small upload, HTTP/1.1");
      auto o = Client(h2);
      o.method = "POST";
      o.body = std::string(1000, 'y');
      const auto r = testsupport::Fetch(Url("/upload"), o);
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "got 1000");
    }
  }

  std::atomic<int> held_{0};  // handlers of /held that began

 private:
  std::deque<servertest::Latch> holds_;
  std::atomic<servertest::Latch*> hold_{nullptr};
};

// For tests that hold bodies themselves while they look at something else:
// a stall time that a busy machine cannot make them miss.
class PatientBudgetTest : public BodyBudgetServerTest {
 protected:
  PatientBudgetTest() : BodyBudgetServerTest(kBudget, 0, 10s) {}
};

// Uploads that each need most of the budget, sent at the same pace, one
// piece of each in turn: each is admitted whole in its turn, so none waits
// on another for ever.
TEST_F(PatientBudgetTest, UploadsTogetherPastTheBudgetAreEachServedInTurn) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<std::unique_ptr<Http1Upload>> uploads;
  for (const bool chunked : {true, true, false, false}) {
    uploads.push_back(std::make_unique<Http1Upload>(
        server_->Port(), Raw("http/1.1"),
        chunked ? std::nullopt : std::optional<std::size_t>(kUpload)));
    ASSERT_TRUE(uploads.back()->Client().Ok()) << uploads.back()->Client().Error();
  }
  for (std::size_t sent = 0; sent < kUpload; sent += kPiece) {
    for (auto& u : uploads) u->Send(std::min(kPiece, kUpload - sent));
  }
  // Meanwhile a client that cannot wait for the budget is served.
  ExpectSmallUploadsServed();
  for (auto& u : uploads) u->Finish();
  for (auto& u : uploads) EXPECT_TRUE(u->Answered("got " + std::to_string(kUpload)));
  EXPECT_TRUE(testsupport::WaitFor([this] { return Reserved() == 0; }, 10s)) << Reserved();

  // Two bodies without a length on one HTTP/2 connection.
  servertest::H2Client h2(server_->Port(), Raw("h2"));
  ASSERT_TRUE(h2.Ok()) << h2.Error();
  const auto first = h2.Open("/upload", std::nullopt, kUpload);
  const auto second = h2.Open("/upload", std::nullopt, kUpload);
  ASSERT_TRUE(h2.PumpUntil([&] { return h2.Get(first).closed && h2.Get(second).closed; }));
  for (const auto id : {first, second}) {
    EXPECT_EQ(h2.Get(id).status, 200);
    EXPECT_EQ(h2.Get(id).answer, "got " + std::to_string(kUpload));
  }
}

TEST_F(BodyBudgetServerTest, Http11ClientLeavingInTheMiddleOfItsBodyGivesItsBytesBack) {
  auto first = std::make_unique<Http1Upload>(server_->Port(), Raw("http/1.1"), kLargest);
  first->Send(300 * 1024);
  ASSERT_TRUE(testsupport::WaitFor([this] { return Reserved() >= 200 * 1024; }, 10s)) << Reserved();
  Http1Upload second(server_->Port(), Raw("http/1.1"), kLargest);
  second.Send(kLargest);
  first.reset();
  EXPECT_TRUE(second.Answered("got " + std::to_string(kLargest)));
  EXPECT_TRUE(testsupport::WaitFor([this] { return Reserved() == 0; }, 10s)) << Reserved();
}

// A peer that sends part of a large body and stops holds the budget only
// while nobody waits for it; a body that keeps coming is never ended.
TEST_F(BodyBudgetServerTest, AHolderThatStallsWhileOthersWaitIsEndedWith408) {
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "stalled over HTTP/2" : "stalled over HTTP/1.1");
    std::unique_ptr<Http1Upload> h1_holder;
    std::unique_ptr<servertest::H2Client> h2_holder;
    std::int32_t stream = 0;
    if (h2) {
      h2_holder = std::make_unique<servertest::H2Client>(server_->Port(), Raw("h2"));
      stream = h2_holder->Open("/upload", std::to_string(kLargest), kLargest, kHeld);
      ASSERT_TRUE(h2_holder->PumpUntil([this] { return Reserved() >= kHeld / 2; }));
    } else {
      h1_holder = std::make_unique<Http1Upload>(server_->Port(), Raw("http/1.1"), kLargest);
      h1_holder->Send(kHeld);
      ASSERT_TRUE(testsupport::WaitFor([this] { return Reserved() >= kHeld / 2; }, 10s));
    }
    // Nobody waits: the holder keeps its budget past the stall time.
    ASSERT_FALSE(h2 ? h2_holder->PumpUntil([] { return false; }, 600ms)
                    : h1_holder->Client().Readable(600ms));

    Http1Upload waiting(server_->Port(), Raw("http/1.1"), kUpload);
    waiting.Send(kUpload);
    if (h2) {
      ASSERT_TRUE(h2_holder->PumpUntil([&] { return h2_holder->Get(stream).closed; }));
      EXPECT_EQ(h2_holder->Get(stream).status, 408);
    } else {
      EXPECT_TRUE(h1_holder->Client().ReadUntil("HTTP/1.1 408 Request Timeout"));
    }
    EXPECT_TRUE(waiting.Answered("got " + std::to_string(kUpload)));
  }
}

// Through a far link, an HTTP/2 upload's window grows with what is granted
// beyond its first 64 KiB, so that it is not held to one window per round
// trip; it never runs further ahead than the largest step.
class FarLinkTest : public BodyBudgetServerTest {
 protected:
  FarLinkTest() : BodyBudgetServerTest(std::size_t{64} << 20) {}
};

TEST_F(FarLinkTest, AnHttp2WindowGrowsWithTheGrantThroughAFarLink) {
  using Link = testsupport::DelayRelay::Link;
  testsupport::DelayRelay relay(server_->Port(), Link{20ms, 0}, Link{20ms, 0});
  servertest::H2Client h2(relay.Port(), Raw("h2"));
  ASSERT_TRUE(h2.Ok()) << h2.Error();
  constexpr std::size_t kSize = std::size_t{8} << 20;
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with content-length" : "without");
    const auto id =
        h2.Open("/upload", announced ? std::optional(std::to_string(kSize)) : std::nullopt, kSize);
    ASSERT_TRUE(h2.PumpUntil([&] { return h2.Get(id).closed; }, 60s));
    EXPECT_EQ(h2.Get(id).answer, "got " + std::to_string(kSize));
    EXPECT_GT(h2.Get(id).peak_window, 4 * std::int64_t{detail::kFirstBodyBytes});
    EXPECT_LE(h2.Get(id).peak_window,
              static_cast<std::int64_t>(detail::kMaxGrantStep + 2 * detail::kGrantStep));
  }
  EXPECT_TRUE(testsupport::WaitFor([this] { return Reserved() == 0; }, 10s)) << Reserved();
}

// The peer may send no more than is counted: past its first bytes a body
// waiting for the pool gets no window, and 100 Continue for a body larger
// than its first bytes comes only once it joined the pool.
TEST_F(PatientBudgetTest, AWaitingBodyGetsNoWindowAndNoContinueUntilAdmitted) {
  Http1Upload holder(server_->Port(), Raw("http/1.1"), kLargest);
  holder.Send(kHeld);
  ASSERT_TRUE(testsupport::WaitFor([this] { return Reserved() >= kHeld / 2; }, 10s)) << Reserved();

  servertest::H2Client h2(server_->Port(), Raw("h2"));
  const auto stream = h2.Open("/upload", std::nullopt, kUpload);
  ASSERT_TRUE(h2.PumpUntil([&] { return h2.Get(stream).sent >= detail::kFirstBodyBytes; }));
  ASSERT_TRUE(h2.RoundTrip());  // the server has taken those bytes: the body is in line
  Http1Upload continued(server_->Port(), Raw("http/1.1"), kUpload, "Expect: 100-continue\r\n");
  continued.SendHead();
  // Long enough for a window or an answer to come if the server gave one.
  EXPECT_FALSE(h2.PumpUntil([&] { return h2.Get(stream).sent > detail::kFirstBodyBytes; }, 200ms));
  EXPECT_FALSE(continued.Client().Readable(100ms));

  // In the order they came: the HTTP/2 body, then the one that waits for
  // its 100 Continue.
  holder.Send(kLargest - kHeld);
  EXPECT_TRUE(holder.Answered("got " + std::to_string(kLargest)));
  ASSERT_TRUE(h2.PumpUntil([&] { return h2.Get(stream).closed; }));
  EXPECT_EQ(h2.Get(stream).answer, "got " + std::to_string(kUpload));
  EXPECT_TRUE(continued.Client().ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  continued.Send(kUpload);
  EXPECT_TRUE(continued.Answered("got " + std::to_string(kUpload)));
}

// One largest body per connection, as the defaults have it.
class ConnectionShareTest : public BodyBudgetServerTest {
 protected:
  ConnectionShareTest() : BodyBudgetServerTest(kBudget, kLargest) {}
};

// A peer holds the largest body on one stream and starts a second body on
// the same connection, past the connection's share: that body waits on its
// own connection, so it neither presses the holder nor stands in line before
// other clients. Their uploads make the silent holder yield, and are served.
TEST_F(ConnectionShareTest, ASecondBodyOnAHoldersConnectionWaitsOnThatConnectionAlone) {
  constexpr std::size_t kSecond = 300 * 1024;
  constexpr std::size_t kOther = 400 * 1024;
  // Its pool part fits in what the holder's claim leaves of the pool.
  constexpr std::size_t kBeside = 120 * 1024;
  servertest::H2Client holder(server_->Port(), Raw("h2"));
  ASSERT_TRUE(holder.Ok()) << holder.Error();
  const auto first = holder.Open("/upload", std::to_string(kLargest), kLargest, kHeld);
  ASSERT_TRUE(holder.PumpUntil([&] { return holder.Get(first).sent == kHeld; }));
  ASSERT_TRUE(holder.RoundTrip());
  // Opened once the first has joined, so that the second is the one past
  // the share.
  const auto second =
      holder.Open("/upload", std::to_string(kSecond), kSecond, detail::kFirstBodyBytes);
  ASSERT_TRUE(holder.PumpUntil([&] { return holder.Get(second).sent == detail::kFirstBodyBytes; }));
  ASSERT_TRUE(holder.RoundTrip());
  // Long enough for the holder to be ended if its connection's own body
  // counted as someone waiting.
  EXPECT_FALSE(holder.PumpUntil(
      [&] { return holder.Get(first).closed || holder.Get(second).closed; }, 3 * kStall));
  // An upload that fits beside the holder's claim goes on at once: the
  // second body is not in line before it, so nobody waits and the holder is
  // not pressed.
  for (const auto& kind : {kH1Length, kH2Length}) {
    SCOPED_TRACE(kind.name);
    AnyUpload beside(server_->Port(), Raw(), kind, kBeside);
    EXPECT_TRUE(beside.Served());
  }
  ASSERT_TRUE(holder.RoundTrip());
  EXPECT_FALSE(holder.Get(first).closed);
  EXPECT_FALSE(holder.Get(second).closed);

  // Larger ones need what the holder claims: it yields them its room.
  for (const auto& kind : kEveryKind) {
    SCOPED_TRACE(kind.name);
    AnyUpload other(server_->Port(), Raw(), kind, kOther);
    EXPECT_TRUE(other.Served());
  }
  ASSERT_TRUE(holder.PumpUntil([&] { return holder.Get(first).closed; }));
  EXPECT_EQ(holder.Get(first).status, 408);
  // The second body, beside the others all along, goes on once sent.
  holder.Finish(second);
  ASSERT_TRUE(holder.PumpUntil([&] { return holder.Get(second).closed; }));
  EXPECT_EQ(holder.Get(second).status, 200);
  EXPECT_EQ(holder.Get(second).answer, "got " + std::to_string(kSecond));
}

// Streams that announce bodies and send no DATA hold their header lists and
// the stream's state, never a window each; they are not refused, and other
// uploads are served beside them. (One connection may take half of the 256
// KiB for small holdings here.)
TEST_F(BodyBudgetServerTest, StreamsThatSendNoDataHoldOnlyTheirHeaderLists) {
  constexpr std::size_t kStreams = 24;
  servertest::H2Client silent(server_->Port(), Raw("h2"));
  ASSERT_TRUE(silent.Ok()) << silent.Error();
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < kStreams; ++i) {
    ids.push_back(silent.Open("/upload", std::to_string(kLargest), kLargest, 0));
  }
  ASSERT_TRUE(silent.RoundTrip());
  const auto all_open = [&] {
    return std::none_of(ids.begin(), ids.end(), [&](auto id) { return silent.Get(id).closed; });
  };
  EXPECT_TRUE(all_open());
  // Their state and header lists, a few KiB each, not their first 64 KiB.
  EXPECT_LT(Reserved(), kStreams * 8 * 1024) << Reserved();

  for (const auto& kind : kEveryKind) {
    SCOPED_TRACE(kind.name);
    AnyUpload other(server_->Port(), Raw(), kind, kUpload);
    EXPECT_TRUE(other.Served());
  }
  ExpectSmallUploadsServed();
  ASSERT_TRUE(silent.RoundTrip());
  EXPECT_TRUE(all_open());
}

// A head counts from its first byte: one that never ends holds what it sent
// until its client goes.
TEST_F(BodyBudgetServerTest, AHeadCountsAsItArrives) {
  auto client = std::make_unique<testsupport::RawTlsClient>(server_->Port(), Raw());
  ASSERT_TRUE(client->Ok()) << client->Error();
  ASSERT_TRUE(client->Send("POST /upload HTTP/1.1\r\nHost: x\r\n" + HeaderLines(100 * 1024)));
  EXPECT_TRUE(testsupport::WaitFor([this] { return Reserved() > 50 * 1024; }, 10s)) << Reserved();
  client.reset();
  EXPECT_TRUE(testsupport::WaitFor([this] { return Reserved() == 0; }, 10s)) << Reserved();
}

// An eighth of the test budget: a quarter of it for small holdings and the
// connection's own part make some 64 KiB for a head.
class SmallBudgetTest : public BodyBudgetServerTest {
 protected:
  SmallBudgetTest() : BodyBudgetServerTest(kBudget / 8) {}
};

// Long before the bound of a head, one past what the server may hold for it
// is refused; only its connection is lost.
TEST_F(SmallBudgetTest, AHeadPastWhatTheServerMayHoldIsRefused) {
  testsupport::RawTlsClient client(server_->Port(), Raw());
  ASSERT_TRUE(client.Ok()) << client.Error();
  ASSERT_TRUE(client.Send("POST /upload HTTP/1.1\r\nHost: x\r\n"));
  // The server reads on for a while after its answer, so that the sends
  // go through; the answer ends the connection.
  const std::string piece = HeaderLines(16 * 1024);
  for (std::size_t sent = 0; sent < (std::size_t{1} << 20) && !client.Readable(0ms);
       sent += piece.size()) {
    if (!client.Send(piece)) break;
  }
  const std::string answer = client.ReadAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(testsupport::WaitFor([this] { return Reserved() == 0; }, 10s)) << Reserved();
  ExpectSmallUploadsServed();
}

// A body without a length claims the largest body while it comes; once
// ended it holds what it received, so that while its handler runs a large
// upload from another client is served.
TEST_F(BodyBudgetServerTest, ABodyWithoutALengthHoldsWhatItReceivedOnceEnded) {
  constexpr std::size_t kBody = 100 * 1024;
  for (const auto& kind : {kH1Chunked, kH2NoLength}) {
    SCOPED_TRACE(kind.name);
    servertest::Latch& release = NewHold();
    AnyUpload held(server_->Port(), Raw(), kind, kBody, "/held");
    ASSERT_TRUE(held.Until([this] { return held_ == 1; }));
    // What it received and little more: not a step ahead of it.
    EXPECT_LT(Reserved(), kBody + 16 * 1024) << Reserved();
    AnyUpload other(server_->Port(), Raw(), kH1Length, kLargest - 200 * 1024);
    EXPECT_TRUE(other.Served());
    release.Release();
    EXPECT_TRUE(held.Served());
    EXPECT_TRUE(testsupport::WaitFor([this] { return Reserved() == 0; }, 10s)) << Reserved();
  }
}

TEST(BodyBudgetOptionsTest, OptionsIgnoreNonPositiveValues) {
  auto server = NewHTTPServer("127.0.0.1:0", std::make_shared<Router>(), nullptr,
                              {WithConnectionBodyBudget(0), WithServerBodyBudget(-1)});
  EXPECT_EQ(server->connection_body_budget, kDefaultConnectionBodyBudget);
  EXPECT_EQ(server->server_body_budget, kDefaultServerBodyBudget);
  server = NewHTTPServer("127.0.0.1:0", std::make_shared<Router>(), nullptr,
                         {WithConnectionBodyBudget(7), WithServerBodyBudget(9)});
  EXPECT_EQ(server->connection_body_budget, 7);
  EXPECT_EQ(server->server_body_budget, 9);
}

}  // namespace
}  // namespace common::server
