// Accounting of the bytes that requests hold.

#include "body_budget.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace common::server::detail {

bool BodyBudget::JoinOrder::operator()(const Claim* a, const Claim* b) const {
  return a->seq < b->seq;
}

void BodyBudget::SetLimits(std::uint64_t server_bytes, std::uint64_t connection_bytes,
                           std::uint64_t guaranteed_bytes, std::chrono::nanoseconds stall_time) {
  std::lock_guard<std::mutex> lock(mu_);
  server_limit_ = server_bytes;
  // Small holdings never take more than a quarter, so that bodies in the
  // pool only ever wait for bodies that can finish.
  small_limit_ = server_bytes / 4;
  pool_limit_ = server_bytes - small_limit_;
  connection_limit_ = connection_bytes;
  guaranteed_ = guaranteed_bytes;
  stall_time_ = stall_time;
}

std::uint64_t BodyBudget::LargestClaim() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::min(connection_limit_, pool_limit_);
}

std::shared_ptr<BodyBudget::Account> BodyBudget::OpenAccount(std::function<void()> wake) {
  return std::make_shared<Account>(*this, std::move(wake));
}

std::uint64_t BodyBudget::Reserved() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reserved_small_ + reserved_pool_;
}

std::uint64_t BodyBudget::Yielded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return yielded_;
}

std::chrono::nanoseconds BodyBudget::SweepInterval() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::min<std::chrono::nanoseconds>(std::chrono::seconds(1), stall_time_ / 4);
}

std::uint64_t BodyBudget::Reservation::Pool() const {
  return claim_ ? claim_->granted.load(std::memory_order_acquire) : 0;
}

bool BodyBudget::Reservation::Waiting() const {
  if (!claim_) return false;
  std::lock_guard<std::mutex> lock(claim_->account->budget_.mu_);
  return claim_->in_line || claim_->growing;
}

std::uint64_t BodyBudget::Reservation::Bytes() const {
  if (!claim_) return 0;
  std::lock_guard<std::mutex> lock(claim_->account->budget_.mu_);
  return claim_->guaranteed + claim_->small + claim_->pool;
}

// The connection's own part first, without the lock; the rest from the
// server's budget, within the share of small holdings.
// A request takes its place in the pool's order with its first byte of budget.
void BodyBudget::TakePlace(Claim& claim) {
  if (claim.came != 0) return;
  claim.came = next_seq_.fetch_add(1, std::memory_order_relaxed);
  claim.came_at = Now();
}

bool BodyBudget::Take(const std::shared_ptr<Claim>& held, std::uint64_t bytes) {
  Claim& claim = *held;
  Account& account = *claim.account;
  TakePlace(claim);
  auto used = account.guaranteed_used_.load(std::memory_order_relaxed);
  std::uint64_t own = 0;
  do {
    own = std::min(bytes, guaranteed_ > used ? guaranteed_ - used : 0);
  } while (own > 0 && !account.guaranteed_used_.compare_exchange_weak(used, used + own));
  claim.guaranteed += own;
  const std::uint64_t rest = bytes - own;
  if (rest == 0) return true;
  const auto now = Now();
  std::lock_guard<std::mutex> lock(mu_);
  const bool barred = now < account.barred_until_;
  // The last fair part of the share is kept for connections below theirs,
  // so that a newcomer finds room however many hold the rest: a share
  // among those that hold some, and one more.
  const std::uint64_t holders = small_accounts_ + (account.small_ == 0 ? 1 : 0);
  const std::uint64_t fair = small_limit_ / (holders + 1);
  const bool within_fair = account.small_ + rest <= fair;
  const std::uint64_t limit = within_fair ? small_limit_ : small_limit_ - fair;
  if (barred || reserved_small_ + rest > limit) {
    // Nothing taken: the own part goes back.
    account.guaranteed_used_.fetch_sub(own);
    claim.guaranteed -= own;
    // A connection refused for what it holds itself, or that had to yield,
    // is refused its own doing: no pressure.
    if (!barred && within_fair) {
      if (!refused_ || now - last_refusal_ >= stall_time_ / 4) {
        refusing_since_ = now;
        refused_most_ = 0;
      }
      refused_most_ = std::max(refused_most_, rest);
      last_refusal_ = now;
      refused_ = true;
    }
    return false;
  }
  claim.shared.store(true);
  claim.small += rest;
  reserved_small_ += rest;
  if (account.small_ == 0) ++small_accounts_;
  account.small_ += rest;
  claim.last_progress.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  HoldLocked(held);
  return true;
}

void BodyBudget::HoldLocked(const std::shared_ptr<Claim>& claim) {
  if (claim->held) return;
  claim->held = true;
  const auto now = Now();
  claim->mark =
      claim->pace_from = {now, claim->received.load(std::memory_order_relaxed), claim->Waited(now)};
  Account& account = *claim->account;
  if (account.mark_.at == Clock::time_point{}) {
    account.mark_ = account.pace_from_ = {now, account.received_.load(std::memory_order_relaxed),
                                          account.Waited(now)};
  }
  holders_.push_back(claim);
}

void BodyBudget::SetGrowingLocked(Claim& claim, bool growing) {
  if (claim.growing == growing) return;
  claim.growing = growing;
  if (growing) {
    growing_.insert(&claim);
    if (claim.account->growing_++ == 0) claim.account->wait_began_ = Now();
  } else {
    growing_.erase(&claim);
    if (--claim.account->growing_ == 0) {
      claim.account->waited_ += Now() - claim.account->wait_began_;
    }
  }
}

// In line behind its own connection's share: held up by its own peer.
bool BodyBudget::OwnLineLocked(const Claim& claim) const {
  return claim.account->claimed_ + claim.most > connection_limit_;
}

void BodyBudget::SetPoolLocked(Claim& claim, std::uint64_t pool) {
  reserved_pool_ = reserved_pool_ - claim.pool + pool;
  claim.pool = pool;
  claim.granted.store(pool, std::memory_order_release);
}

// Whether every member can still finish: in the pool's order, each
// one's need fits in what is free once those before it have given theirs
// back. Once what is free covers the largest claim, all of the rest can.
bool BodyBudget::SafeLocked() const {
  if (reserved_pool_ > pool_limit_) return false;
  std::uint64_t free = pool_limit_ - reserved_pool_;
  if (members_.empty()) return true;
  const std::uint64_t largest = *claims_.rbegin();
  for (const Claim* m : members_) {
    if (free >= largest) return true;
    if (m->Need() > free) return false;
    free += m->pool;
  }
  return true;
}

bool BodyBudget::TryGrowLocked(Claim& claim, std::uint64_t pool) {
  const std::uint64_t before = claim.pool;
  SetPoolLocked(claim, pool);
  if (SafeLocked()) return true;
  SetPoolLocked(claim, before);
  return false;
}

// In the place its request took as it came, unless its peer held it up, or
// else after all others, as a body that has just come.
bool BodyBudget::TryJoinLocked(const std::shared_ptr<Claim>& claim) {
  claim->member = true;
  claim->pool = 0;
  const auto most = claims_.insert(claim->most);
  const auto joins = [this, &claim](std::uint64_t seq) {
    claim->seq = seq;
    members_.insert(claim.get());
    if (TryGrowLocked(*claim, claim->wanted)) return true;
    members_.erase(claim.get());
    return false;
  };
  if ((!claim->lost_place && joins(claim->came)) ||
      joins(next_seq_.fetch_add(1, std::memory_order_relaxed))) {
    claim->account->claimed_ += claim->most;
    const auto now = Now();
    claim->account->joined_ = now;
    claim->waited = {};
    claim->mark = claim->pace_from = {now, claim->received.load(std::memory_order_relaxed), {}};
    // The stall clock runs from the admission: waiting was not the peer's
    // doing.
    claim->last_progress.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    HoldLocked(claim);
    return true;
  }
  claims_.erase(most);
  claim->member = false;
  return false;
}

bool BodyBudget::Ask(const std::shared_ptr<Claim>& held, std::uint64_t pool, std::uint64_t most,
                     bool wait) {
  std::lock_guard<std::mutex> lock(mu_);
  Claim& claim = *held;
  claim.shared.store(true);
  TakePlace(claim);
  if (!claim.member && !claim.in_line) {
    claim.most = most;
    // A peer that took long to send past its first bytes.
    if (Now() - claim.came_at > stall_time_ / 4) claim.lost_place = true;
  }
  pool = std::min(pool, claim.most);
  if (claim.pool >= pool) return true;
  if (!wait) {
    // Ahead of need: only what takes nobody's turn.
    if (claim.in_line || claim.growing || !growing_.empty()) return false;
    if (claim.member) {
      if (!TryGrowLocked(claim, pool)) return false;
      claim.last_progress.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
      return true;
    }
    if (!line_.empty() || OwnLineLocked(claim)) return false;
    claim.wanted = pool;
    if (TryJoinLocked(held)) return true;
    claim.wanted = 0;
    return false;
  }
  claim.wanted = std::max(claim.wanted, pool);
  if (claim.in_line || claim.growing) return false;
  const auto now = Now();
  const auto received = claim.received.load(std::memory_order_relaxed);
  const double since = std::chrono::duration<double>(now - claim.waiting_since).count();
  if (!claim.member || claim.waiting_since == Clock::time_point{} ||
      static_cast<double>(received - claim.waiting_received) >= kYieldPace * since) {
    claim.waiting_since = now;
    claim.waiting_received = received;
  }
  if (claim.member) {
    if (growing_.empty() && TryGrowLocked(claim, claim.wanted)) {
      claim.last_progress.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
      return true;
    }
    SetGrowingLocked(claim, true);
    claim.wait_began = now;
  } else {
    claim.in_line = true;
    line_.insert(std::upper_bound(line_.begin(), line_.end(), held,
                                  [](const auto& a, const auto& b) { return a->came < b->came; }),
                 held);
  }
  // Its own grant is the answer, not a wake.
  ServeLocked(&claim);
  return claim.pool >= pool;
}

// Whether its peer, at its pace while it had room to send, sends what it
// still has to within a quarter of the stall time.
bool BodyBudget::SoonDoneLocked(const Claim& claim, Clock::time_point now) const {
  const auto got = claim.received.load(std::memory_order_relaxed) - claim.pace_from.received;
  const double elapsed = std::chrono::duration<double>(claim.RoomSince(now)).count();
  const double soon = std::chrono::duration<double>(stall_time_ / 4).count();
  return elapsed > 0 &&
         static_cast<double>(claim.Left()) <= static_cast<double>(got) / elapsed * soon;
}

// A member that what is free covers to its end, and that its peer's pace
// finishes soon, goes before all others: first in the walk, it fits, and
// those behind it only gain what it holds. A slow one would hold them up.
bool BodyBudget::TryFirstLocked(Claim& claim) {
  if (claim.Need() > pool_limit_ - std::min(pool_limit_, reserved_pool_)) return false;
  if (!SoonDoneLocked(claim, Now())) return false;
  members_.erase(&claim);
  if (claim.growing) growing_.erase(&claim);
  claim.seq = front_seq_--;
  members_.insert(&claim);
  if (claim.growing) growing_.insert(&claim);
  return true;
}

// Members first, in the pool's order: the first can always be granted,
// and a body waiting to join waits for members to be served. From the first
// that cannot be on, only those that go first (TryFirstLocked). Then the
// line in order, past bodies whose connection has claimed its share; the
// first that does not fit holds up those behind it, so that a large body is
// not passed for ever by smaller ones.
void BodyBudget::ServeLocked(const Claim* asking) {
  const auto granted = [this, asking](Claim& claim) {
    SetGrowingLocked(claim, false);
    const auto now = Now();
    claim.waited += now - claim.wait_began;
    claim.last_progress.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    if (&claim != asking && claim.account->wake_) claim.account->wake_();
  };
  // What goes first gives those it passed what it holds: the order's grants
  // are tried again.
  for (bool moved = true; moved && !growing_.empty();) {
    while (!growing_.empty()) {
      Claim& claim = **growing_.begin();
      if (!TryGrowLocked(claim, claim.wanted)) break;
      granted(claim);
    }
    moved = false;
    const std::vector<Claim*> waiting(growing_.begin(), growing_.end());
    for (Claim* claim : waiting) {
      if (TryFirstLocked(*claim) && TryGrowLocked(*claim, claim->wanted)) {
        granted(*claim);
        moved = true;
      }
    }
  }
  if (!growing_.empty()) return;
  for (auto it = line_.begin(); it != line_.end();) {
    const auto claim = *it;
    if (OwnLineLocked(*claim)) {
      claim->lost_place = true;
      ++it;
      continue;
    }
    if (!TryJoinLocked(claim)) return;
    claim->in_line = false;
    it = line_.erase(it);
    if (claim.get() != asking && claim->account->wake_) claim->account->wake_();
  }
}

// Out of the line or the need sets; what it holds of the pool stays.
void BodyBudget::LeaveLocked(Claim& claim) {
  if (claim.in_line) {
    line_.erase(std::find_if(line_.begin(), line_.end(),
                             [&claim](const auto& c) { return c.get() == &claim; }));
    claim.in_line = false;
  }
  if (claim.growing) {
    SetGrowingLocked(claim, false);
    claim.waited += Now() - claim.wait_began;
  }
  claim.wanted = 0;
}

void BodyBudget::Trim(Claim& claim, std::uint64_t pool) {
  std::lock_guard<std::mutex> lock(mu_);
  LeaveLocked(claim);
  if (!claim.member) return ServeLocked();
  pool = std::min(pool, claim.pool);
  claims_.erase(claims_.find(claim.most));
  claims_.insert(pool);
  claim.account->claimed_ -= claim.most - pool;
  reserved_pool_ -= claim.pool - pool;
  claim.most = claim.pool = pool;
  claim.granted.store(pool, std::memory_order_release);
  ServeLocked();
}

void BodyBudget::Release(Claim& claim) {
  if (claim.guaranteed > 0) {
    claim.account->guaranteed_used_.fetch_sub(std::exchange(claim.guaranteed, 0));
  }
  claim.complete.store(false);
  // Nothing but the own part: no lock, as nobody else sees the claim.
  if (!claim.shared.load()) {
    claim.came = 0;
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  claim.shared.store(false);
  const bool waited = claim.in_line || claim.growing;
  LeaveLocked(claim);
  // Out of the line: the next request takes a place of its own.
  claim.came = 0;
  claim.lost_place = false;
  if (claim.small > 0) {
    reserved_small_ -= claim.small;
    claim.account->small_ -= claim.small;
    if (claim.account->small_ == 0) --small_accounts_;
    claim.small = 0;
  }
  const bool pooled = claim.member;
  if (claim.member) {
    members_.erase(&claim);
    claims_.erase(claims_.find(claim.most));
    claim.account->claimed_ -= claim.most;
    reserved_pool_ -= claim.pool;
    claim.member = false;
    claim.most = claim.pool = 0;
    claim.granted.store(0, std::memory_order_release);
  }
  claim.stalled = false;
  claim.received.store(0);
  claim.total.store(0);
  // The connection's next request starts its pace afresh.
  claim.waited = {};
  claim.mark = claim.pace_from = {Now(), 0, {}};
  claim.waiting_since = {};
  claim.waiting_received = 0;
  if (pooled || waited) ServeLocked();
}

// A body that others hold up: in line, past those that wait on their own
// connection, or waiting for a grant.
bool BodyBudget::AnyWaitingLocked() const {
  return !growing_.empty() || std::any_of(line_.begin(), line_.end(),
                                          [this](const auto& c) { return !OwnLineLocked(*c); });
}

// What those who waited for the stall time need: for bodies waiting on the
// pool, the members before the last of them in the pool's order; for
// refusals, the largest refused.
struct BodyBudget::Pressure {
  std::uint64_t before_seq = 0;  // 0: no body waited that long
  std::uint64_t small_need = 0;
};

// Whether the pool would serve every body that has waited the stall time,
// as ServeLocked serves them, were the members in `gone` to give back what
// they hold: the banker's walk, with each grant and joining made in turn.
bool BodyBudget::ServedWithoutLocked(Clock::time_point now,
                                     const std::set<const Claim*>& gone) const {
  const auto overdue = [this, now](const Claim& c) { return now - c.waiting_since >= stall_time_; };
  struct Member {
    const Claim* claim;
    std::uint64_t pool;
    std::uint64_t most;
  };
  std::vector<Member> walk;
  std::uint64_t free = pool_limit_ - std::min(pool_limit_, reserved_pool_);
  for (const Claim* g : gone) free += g->pool;
  for (const Claim* m : members_) {
    if (gone.count(m) == 0) walk.push_back({m, m->pool, m->most});
  }
  const auto safe = [&walk, &free] {
    std::uint64_t f = free;
    for (const Member& m : walk) {
      if (m.most - m.pool > f) return false;
      f += m.pool;
    }
    return true;
  };
  bool blocked = false;
  for (const Claim* g : growing_) {
    if (gone.count(g) != 0) continue;
    const auto at =
        std::find_if(walk.begin(), walk.end(), [g](const Member& m) { return m.claim == g; });
    const std::uint64_t grant = g->wanted > at->pool ? g->wanted - at->pool : 0;
    if (!blocked && grant <= free) {
      at->pool += grant;
      free -= grant;
      if (safe()) continue;
      at->pool -= grant;
      free += grant;
    }
    if (at->most - at->pool <= free && SoonDoneLocked(*g, now)) {
      std::rotate(walk.begin(), at, std::next(at));
      walk.front().pool += grant;
      free -= grant;
      continue;
    }
    blocked = true;
    if (overdue(*g)) return false;
  }
  // The line joins in turn at the end of the walk: each fits if its grant
  // leaves every member before it room (the least room, kept as they
  // join), and its own claim fits in what the pool holds beside theirs.
  std::uint64_t pooled = 0;
  std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
  for (const Member& m : walk) {
    const std::uint64_t have = free + pooled;
    room = std::min(room, have >= m.most - m.pool ? have - (m.most - m.pool) : 0);
    pooled += m.pool;
  }
  for (const auto& c : line_) {
    if (OwnLineLocked(*c) || gone.count(c.get()) != 0) continue;
    if (blocked || c->wanted > room || c->most > free + pooled) {
      blocked = true;
      if (overdue(*c)) return false;
      continue;
    }
    room = std::min(room - c->wanted, free + pooled - c->most);
    free -= c->wanted;
    pooled += c->wanted;
  }
  return true;
}

BodyBudget::Pressure BodyBudget::OverdueLocked(Clock::time_point now) const {
  Pressure p;
  for (const auto& c : line_) {
    if (OwnLineLocked(*c) || now - c->waiting_since < stall_time_) continue;
    p.before_seq = std::numeric_limits<std::uint64_t>::max();
    break;
  }
  for (const Claim* g : growing_) {
    if (now - g->waiting_since < stall_time_) continue;
    p.before_seq = std::max(p.before_seq, g->seq);
  }
  if (refused_ && now - last_refusal_ < stall_time_ / 4 && now - refusing_since_ >= stall_time_) {
    p.small_need = std::max<std::uint64_t>(refused_most_, 1);
  }
  return p;
}

void BodyBudget::Sweep(Clock::time_point now) {
  std::vector<std::shared_ptr<Claim>> stalled;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Paces change with time, and so who may go first.
    ServeLocked();
    const bool wanted = AnyWaitingLocked() || (refused_ && now - last_refusal_ < stall_time_);
    const Pressure pressure = wanted ? OverdueLocked(now) : Pressure{};
    // Members on their way out, and what small holdings still lack.
    std::set<const Claim*> gone;
    std::uint64_t small_short = pressure.small_need;
    const auto gives = [&gone, &small_short](const Claim& c) {
      if (c.member) gone.insert(&c);
      small_short -= std::min(small_short, c.small);
    };
    const auto yield = [&](const std::shared_ptr<Claim>& c) {
      c->stalled = true;
      c->account->barred_until_ = now + stall_time_;
      stalled.push_back(c);
      gives(*c);
    };
    const auto before = (now - stall_time_).time_since_epoch().count();
    const auto quarter = stall_time_ / 4;
    const double stall_seconds = std::chrono::duration<double>(stall_time_).count();
    struct Candidate {
      std::shared_ptr<Claim> claim;
      double eta;
      bool pool;
      bool small;
    };
    std::vector<Candidate> candidates;
    std::erase_if(holders_, [&](const std::weak_ptr<Claim>& weak) {
      const auto claim = weak.lock();
      if (!claim || (claim->small == 0 && !claim->member)) {
        if (claim) claim->held = false;
        return true;
      }
      if (now - claim->mark.at >= quarter) {
        claim->pace_from = std::exchange(
            claim->mark,
            {now, claim->received.load(std::memory_order_relaxed), claim->Waited(now)});
      }
      Account& account = *claim->account;
      if (now - account.mark_.at >= quarter) {
        account.pace_from_ = std::exchange(
            account.mark_,
            {now, account.received_.load(std::memory_order_relaxed), account.Waited(now)});
      }
      if (!wanted || claim->complete) return false;
      // On its way out: what it gives back is counted already.
      if (claim->stalled) {
        gives(*claim);
        return false;
      }
      const bool own_line = claim->in_line && OwnLineLocked(*claim);
      // Waiting to join behind others: it is who waits, not who holds.
      if (claim->in_line && !own_line) return false;
      if (!claim->in_line && !claim->growing &&
          claim->last_progress.load(std::memory_order_relaxed) <= before) {
        yield(claim);
        return false;
      }
      const bool for_pool =
          pressure.before_seq != 0 && claim->member && claim->seq < pressure.before_seq;
      const bool for_small = pressure.small_need != 0 && claim->small > 0;
      if (!for_pool && !for_small) return false;
      // What its peer still has to send, over its pace while it had room.
      std::uint64_t got = 0;
      Clock::duration span{};
      if (own_line) {
        // Its own connection holds it up: that connection's pace, unless
        // the connection itself waits on the server or did within the pace's
        // span, before a body of it joined.
        if (account.growing_ > 0 || account.joined_ > account.pace_from_.at) return false;
        got = account.received_.load(std::memory_order_relaxed) - account.pace_from_.received;
        span = (now - account.pace_from_.at) - (account.Waited(now) - account.pace_from_.waited);
      } else {
        got = claim->received.load(std::memory_order_relaxed) - claim->pace_from.received;
        span = claim->RoomSince(now);
      }
      const double elapsed = std::chrono::duration<double>(span).count();
      if (elapsed < stall_seconds / 4) return false;
      const double left = static_cast<double>(claim->Left());
      const double pace = static_cast<double>(got) / elapsed;
      const double eta = pace > 0 ? left / pace : std::numeric_limits<double>::infinity();
      if (left > 0 && eta > stall_seconds && pace < kYieldPace) {
        candidates.push_back({claim, eta, for_pool, for_small});
      }
      return false;
    });
    // The slowest first, until what they give back covers the need.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.eta > b.eta; });
    std::vector<const Candidate*> for_pool;
    for (const auto& c : candidates) {
      if (c.small && small_short > 0) {
        yield(c.claim);
      } else if (c.pool) {
        for_pool.push_back(&c);
      }
    }
    if (!for_pool.empty() && !ServedWithoutLocked(now, gone)) {
      // The fewest of the slowest whose going serves all who waited.
      std::size_t lo = 1;
      std::size_t hi = for_pool.size();
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        auto trial = gone;
        for (std::size_t i = 0; i < mid; ++i) trial.insert(for_pool[i]->claim.get());
        if (ServedWithoutLocked(now, trial)) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      for (std::size_t i = 0; i < lo; ++i) yield(for_pool[i]->claim);
    }
    yielded_ += stalled.size();
    if (!wanted) refused_ = false;
  }
  for (const auto& claim : stalled) {
    if (claim->on_stall) claim->on_stall();
  }
}

}  // namespace common::server::detail
