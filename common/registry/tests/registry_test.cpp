/*
 * Checks the in-memory registry's observable contract: lookup, replacement, deletion, lazy expiry,
 * insert-if-absent and behaviour under concurrent callers. The fixture tests drive time by hand
 * through a clock the registry reads from the fixture, so expiry is exact to the nanosecond and
 * needs no sleeping. Fixed scenarios pin down single rules, then a long random run compares the
 * registry with a plain map after each step. The last test leaves the fixture and lets real
 * threads race for the same ids.
 */
#include "common/registry/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

namespace common::registry {
namespace {

using namespace std::chrono_literals;

class RegistryTest : public ::testing::Test {
 protected:
  TimePoint now_ = TimePoint(1'900'000'000s);
  // The lambda reads now_ through this, so changing now_ in a test moves the registry's time at
  // once. now_ is declared first so that it is initialised before the clock can be called.
  std::shared_ptr<InMemoryRegistry> reg_ = NewInMemoryRegistry([this] { return now_; });

  // Sorted, so that tests do not depend on the order in which List returns entries.
  std::vector<std::string> Ids() const {
    std::vector<std::string> ids;
    for (const auto& e : reg_->List()) ids.push_back(e.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(RegistryTest, RegisterGetDelete) {
  EXPECT_EQ(reg_->Get("a"), std::nullopt);
  reg_->Register({"a", now_ + 10s, "c1"});
  reg_->Register({"b", now_ + 20s, ""});
  EXPECT_EQ(reg_->Get("a"), (Entry{"a", now_ + 10s, "c1"}));
  EXPECT_EQ(reg_->Len(), 2u);

  // Same id: deadline and checksum replaced, no growth.
  reg_->Register({"a", now_ + 30s, "c2"});
  EXPECT_EQ(reg_->Get("a"), (Entry{"a", now_ + 30s, "c2"}));
  EXPECT_EQ(reg_->Len(), 2u);

  reg_->Delete("unknown");
  EXPECT_EQ(reg_->Len(), 2u);
  reg_->Delete("a");
  EXPECT_EQ(reg_->Get("a"), std::nullopt);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"b"}));
}

TEST_F(RegistryTest, ExpiryHappensOnlyOnRegister) {
  reg_->Register({"edge", now_ + 5s, ""});
  reg_->Register({"later", now_ + 10s, ""});
  reg_->Register({"past", now_ - 1s, ""});  // stored although already expired
  EXPECT_EQ(reg_->Len(), 3u);

  now_ += 5s;  // "edge" is due exactly now, "past" is overdue
  EXPECT_TRUE(reg_->Get("past").has_value());
  EXPECT_EQ(reg_->Len(), 3u);
  // The comparison is strict: an entry goes only when its deadline is before now. "past" (start -
  // 1s) is dropped, while "edge" (start + 5s) equals now and stays until the clock moves 1ns
  // further.
  reg_->Register({"x", now_ + 1h, ""});
  EXPECT_EQ(Ids(), (std::vector<std::string>{"edge", "later", "x"}));

  now_ += 1ns;
  reg_->Register({"y", now_ + 1h, ""});
  EXPECT_EQ(Ids(), (std::vector<std::string>{"later", "x", "y"}));
}

TEST_F(RegistryTest, ReplacedDeadlineMovesInTheIndex) {
  reg_->Register({"a", now_ + 1s, ""});
  reg_->Register({"a", now_ + 1h, ""});  // the old deadline must not expire it
  reg_->Register({"b", now_ + 1s, ""});
  // Deleted with its deadline still ahead, so the pruning two seconds later must cope with an id
  // that is already gone.
  reg_->Delete("b");
  now_ += 2s;
  reg_->Register({"c", now_ + 1h, ""});
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a", "c"}));
  // A replaced entry leaves no stale deadline behind.
  reg_->Register({"c", now_ + 1h, "k"});
  now_ += 2h;
  reg_->Register({"d", now_ + 1h, ""});
  EXPECT_EQ(Ids(), (std::vector<std::string>{"d"}));
}

TEST_F(RegistryTest, ListReturnsCopies) {
  EXPECT_TRUE(reg_->List().empty());
  reg_->Register({"a", now_ + 1s, "c"});
  auto list = reg_->List();
  list[0].Checksum = "changed";
  list[0].NotAfter = now_ - 1h;
  EXPECT_EQ(reg_->Get("a"), (Entry{"a", now_ + 1s, "c"}));
}

TEST_F(RegistryTest, RegisterIfAbsent) {
  EXPECT_EQ(reg_->RegisterIfAbsent({"a", now_ + 10s, "c1"}), std::nullopt);
  // A refused insert returns the entry already stored and leaves its deadline and checksum as they
  // were.
  EXPECT_EQ(reg_->RegisterIfAbsent({"a", now_ + 20s, "c2"}), (Entry{"a", now_ + 10s, "c1"}));
  EXPECT_EQ(reg_->Get("a"), (Entry{"a", now_ + 10s, "c1"}));
  // An expired entry is pruned first, so the id counts as absent again.
  now_ += 11s;
  EXPECT_EQ(reg_->RegisterIfAbsent({"a", now_ + 20s, "c3"}), std::nullopt);
  EXPECT_EQ(reg_->Get("a"), (Entry{"a", now_ + 20s, "c3"}));
}

// Many operations in a random order against a plain map: exercises the
// table's growth, its removal with backward shift and the reuse of slots.
TEST_F(RegistryTest, MatchesASimpleModel) {
  std::map<std::string, Entry> model;
  // The fixed seed repeats the same sequence on each run, so a reported step can be reproduced.
  std::mt19937 rng(42);
  for (int step = 0; step < 20000; ++step) {
    std::string id = "e" + std::to_string(rng() % 700);
    switch (rng() % 6) {
      case 0:
      case 1: {
        Entry e{id, now_ + std::chrono::seconds(rng() % 50), std::to_string(step)};
        std::erase_if(model, [&](const auto& kv) { return kv.second.NotAfter < now_; });
        model[id] = e;
        reg_->Register(e);
        break;
      }
      case 2: {
        Entry e{id, now_ + std::chrono::seconds(rng() % 50), std::to_string(step)};
        // Pruning must precede the lookup: otherwise an expired entry would be expected back
        // instead of an insert.
        std::erase_if(model, [&](const auto& kv) { return kv.second.NotAfter < now_; });
        auto it = model.find(id);
        std::optional<Entry> want;
        if (it != model.end()) {
          want = it->second;
        } else {
          model[id] = e;
        }
        ASSERT_EQ(reg_->RegisterIfAbsent(e), want) << step;
        break;
      }
      case 3:
        model.erase(id);
        reg_->Delete(id);
        break;
      case 4:
        now_ += std::chrono::seconds(rng() % 3);
        break;
      default: {
        // No pruning here: Get still finds expired entries until the next registration.
        auto it = model.find(id);
        ASSERT_EQ(reg_->Get(id), it == model.end() ? std::nullopt : std::optional(it->second))
            << step;
      }
    }
    ASSERT_EQ(reg_->Len(), model.size()) << step;
  }
  std::vector<std::string> want;
  // The map iterates in key order, which matches the sorted Ids().
  for (const auto& [id, e] : model) want.push_back(id);
  EXPECT_EQ(Ids(), want);
  for (const auto& e : reg_->List()) EXPECT_EQ(e, model.at(e.ID));
}

TEST(RegistryConcurrencyTest, OneWinnerPerId) {
  auto reg = NewInMemoryRegistry();
  // An hour ahead, so that no entry expires mid-run and gives its id a second winner.
  auto deadline = std::chrono::system_clock::now() + 1h;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string id = "e" + std::to_string(i);
        // An empty result means this thread inserted the id. Of 8 * 500 = 4000 attempts, exactly
        // 500 may win.
        if (!reg->RegisterIfAbsent({id, deadline, std::to_string(t)})) ++winners;
        (void)reg->Get(id);
        if (i % 7 == 0) (void)reg->List();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(winners.load(), 500);
  EXPECT_EQ(reg->Len(), 500u);
}

}  // namespace
}  // namespace common::registry
