#pragma once

// The memory that requests may hold before and while they are served: the
// decoded header lists and the bodies of every connection count against one
// budget for the whole server and a share for each connection.
//
// Small holdings (a head as it arrives, a header field, the first bytes of a
// body, which a peer may send without asking) are taken at once or refused:
// each connection has a small part of its own, which costs no server-wide
// lock, so that a new client's request is served while others hold the
// whole budget; past it they draw on at most a quarter of the server's
// budget, whose last fair part (the quarter over the connections holding
// some, and one more) only connections below that part may take.
//
// The rest of a body is granted as it arrives, a step ahead of it, from the
// other three quarters (the pool): a peer holds what it sent and little
// more, never what it only announced. Each body claims its most (its
// announced length, or the largest body) when it joins, and a grant is made
// only if the pool stays safe, as for a banker: in the pool's order, each
// body can still get all it claims from the free pool and what the bodies
// before it give back. So whatever joined can always finish, the first in
// that order first, and a body after others takes only what they do not
// need. The order is that in which the requests came, not in which their
// bodies joined, so that a near peer's body is not put before a far one's
// that came first. A body that cannot safely join in its place, or that its
// own peer held up before it joined, joins after all others. A waiting body that the free pool
// could finish whole goes first instead of waiting for those that cannot: the pool stays safe, and
// it is judged as any body that others wait for. Bodies wait to join in the
// order they came, past those whose own connection has claimed its share,
// which wait on their connection alone.
//
// While others wait, what holds budget must move, whatever it is: a head
// being read, a stream's first bytes or its state, a body granted all it
// claims, a body waiting for grants or waiting on its own connection. One
// that has received nothing for the stall time is ended by its connection.
// Once a body has waited for the stall time, or requests have been refused
// for lack of room for that long, the holders it waits for that could not
// finish within the stall time at their recent pace (below kYieldPace) are
// ended too, the slowest first, until what they give back covers the need.
// Each is judged by what its peer still has to send and its pace while it
// had room to send: time held back by a wait for grants is left out, and a
// body waiting on its own connection is judged by that connection's pace.
// A connection one of whose requests was ended so takes nothing more from
// the server's budget for the stall time, so that its next request does not
// take the room back from those who wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace common::server::detail {

// What each connection may hold without drawing on the server's budget: the
// head of a normal request and then some, so that a new client is served
// while other peers hold the whole budget. Bounded by the connection limit.
inline constexpr std::uint64_t kGuaranteedBytes = std::uint64_t{32} << 10;
// The first bytes of a body, taken as small holdings rather than from the
// pool: HTTP/2's default stream window, so that a small body goes out with
// its request.
inline constexpr std::uint64_t kFirstBodyBytes = 65535;
// How far ahead of a body's arrived bytes its grants run: fewer trips to the
// pool, little held for a peer that stops.
inline constexpr std::uint64_t kGrantStep = std::uint64_t{64} << 10;
// What to ask of the pool so that `bytes` past a body's first bytes are
// covered: whole steps, at least one.
inline constexpr std::uint64_t GrantFor(std::uint64_t bytes) {
  return (bytes > 0 ? (bytes + kGrantStep - 1) / kGrantStep : 1) * kGrantStep;
}
// How far ahead a body's grants may run at most: its step doubles while its
// peer asks for more within kQuickUse of its last grant.
inline constexpr std::uint64_t kMaxGrantStep = std::uint64_t{1} << 20;
inline constexpr std::chrono::milliseconds kQuickUse{500};
inline constexpr std::chrono::seconds kDefaultStallTime{30};
// Under pressure, a body that could not finish within the stall time at its
// pace yields unless it keeps at least this pace: a trickle yields, an
// upload on any working link (1 MiB/s and up) does not. Half of that, since
// a pace measured through round trips and grants falls short of the link's.
inline constexpr double kYieldPace = 512.0 * 1024.0;

class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  class Account;
  class Reservation;

  // Admits only the guaranteed part of each connection until SetLimits.
  BodyBudget() = default;
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Before any account is opened.
  void SetLimits(std::uint64_t server_bytes, std::uint64_t connection_bytes,
                 std::uint64_t guaranteed_bytes = kGuaranteedBytes,
                 std::chrono::nanoseconds stall_time = kDefaultStallTime);
  // For tests that drive time themselves; before any account is opened.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  // The most one body may claim from the pool: a body larger than this
  // plus its first bytes could never be admitted.
  [[nodiscard]] std::uint64_t LargestClaim() const;

  // One per connection. `wake` runs after a body of the connection that
  // waited is granted; it runs under the budget's lock: it may only hand the
  // work on (post to a strand), never call the budget.
  [[nodiscard]] std::shared_ptr<Account> OpenAccount(std::function<void()> wake);

  // While others wait, asks the connections of bodies that must yield to
  // end them. Called now and then.
  void Sweep(Clock::time_point now);
  // How often Sweep is worth calling.
  [[nodiscard]] std::chrono::nanoseconds SweepInterval() const;

  // Bytes drawn from the server-wide budget (beyond the guaranteed parts).
  [[nodiscard]] std::uint64_t Reserved() const;
  // Requests ended to make room since the budget began (for tests).
  [[nodiscard]] std::uint64_t Yielded() const;

 private:
  struct Claim;
  struct JoinOrder {
    bool operator()(const Claim* a, const Claim* b) const;
  };
  using Members = std::set<Claim*, JoinOrder>;

  bool Take(const std::shared_ptr<Claim>& claim, std::uint64_t bytes);
  bool Ask(const std::shared_ptr<Claim>& claim, std::uint64_t pool, std::uint64_t most, bool wait);
  void Trim(Claim& claim, std::uint64_t pool);
  void Release(Claim& claim);
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  // Under the lock.
  void SetPoolLocked(Claim& claim, std::uint64_t pool);
  bool SafeLocked() const;
  bool TryGrowLocked(Claim& claim, std::uint64_t pool);
  void TakePlace(Claim& claim);
  bool TryJoinLocked(const std::shared_ptr<Claim>& claim);
  bool TryFirstLocked(Claim& claim);
  void LeaveLocked(Claim& claim);
  void ServeLocked(const Claim* asking = nullptr);
  void HoldLocked(const std::shared_ptr<Claim>& claim);
  void SetGrowingLocked(Claim& claim, bool growing);
  [[nodiscard]] bool OwnLineLocked(const Claim& claim) const;
  bool AnyWaitingLocked() const;
  struct Pressure;
  Pressure OverdueLocked(Clock::time_point now) const;
  bool ServedWithoutLocked(Clock::time_point now, const std::set<const Claim*>& gone) const;
  [[nodiscard]] bool SoonDoneLocked(const Claim& claim, Clock::time_point now) const;

  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::uint64_t server_limit_ = 0;
  std::uint64_t small_limit_ = 0;
  std::uint64_t pool_limit_ = 0;
  std::uint64_t connection_limit_ = 0;
  std::uint64_t guaranteed_ = kGuaranteedBytes;
  std::chrono::nanoseconds stall_time_ = kDefaultStallTime;
  std::uint64_t reserved_small_ = 0;
  std::uint64_t reserved_pool_ = 0;
  std::uint64_t small_accounts_ = 0;  // connections holding small holdings
  // Requests take places in the pool's order as they come; a body let go
  // first takes one before all.
  std::atomic<std::uint64_t> next_seq_{std::uint64_t{1} << 62};
  std::uint64_t front_seq_ = (std::uint64_t{1} << 62) - 1;
  // Refusals for lack of room count as waiting: since when they have come
  // without a gap, and the largest refused.
  Clock::time_point last_refusal_{};
  Clock::time_point refusing_since_{};
  std::uint64_t refused_most_ = 0;
  bool refused_ = false;
  std::uint64_t yielded_ = 0;
  // Bodies that joined the pool, in the pool's order; those of them waiting
  // for a grant, the same way; what they claim.
  Members members_;
  Members growing_;
  std::multiset<std::uint64_t> claims_;
  // Bodies waiting to join, in the order their requests came.
  std::deque<std::shared_ptr<Claim>> line_;
  // Claims that drew on the server's budget, for the sweep.
  std::vector<std::weak_ptr<Claim>> holders_;
};

// What one connection's requests hold; the connection and the reservations
// of its requests share it, so a request freed after its connection still
// counts back.
class BodyBudget::Account {
 public:
  Account(BodyBudget& budget, std::function<void()> wake)
      : budget_(budget), wake_(std::move(wake)) {}
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Bytes of the connection's own part in use.
  [[nodiscard]] std::uint64_t Guaranteed() const { return guaranteed_used_.load(); }

 private:
  friend class BodyBudget;
  friend class Reservation;
  BodyBudget& budget_;
  std::function<void()> wake_;
  // The connection's own part: its requests take and give it back without
  // the budget's lock.
  std::atomic<std::uint64_t> guaranteed_used_{0};
  // Body and head bytes its requests received, for its pace.
  std::atomic<std::uint64_t> received_{0};
  // Under the budget's lock: what the connection's bodies in the pool
  // claim, how many of them wait for a grant, until when it may take
  // nothing from the server's budget, and its recent pace's marks.
  std::uint64_t claimed_ = 0;
  std::uint64_t small_ = 0;  // small holdings from the server's budget
  std::size_t growing_ = 0;
  std::chrono::steady_clock::time_point barred_until_{};
  // When a body of it last joined the pool: it may have waited in line.
  std::chrono::steady_clock::time_point joined_{};
  // Time some body of it waited for a grant, the wait under way aside: a
  // pace that the server held down is not the peer's.
  std::chrono::steady_clock::duration waited_{};
  std::chrono::steady_clock::time_point wait_began_{};
  [[nodiscard]] std::chrono::steady_clock::duration Waited(
      std::chrono::steady_clock::time_point now) const {
    return growing_ > 0 ? waited_ + (now - wait_began_) : waited_;
  }
  struct Mark {
    std::chrono::steady_clock::time_point at{};
    std::uint64_t received = 0;
    std::chrono::steady_clock::duration waited{};
  };
  Mark mark_;
  Mark pace_from_;
};

struct BodyBudget::Claim {
  explicit Claim(std::shared_ptr<Account> a) : account(std::move(a)) {}
  [[nodiscard]] std::uint64_t Need() const { return most - pool; }
  // What its peer still has to send: at least what is still to be granted,
  // if it is to finish. Under the lock.
  [[nodiscard]] std::uint64_t Left() const {
    const auto t = total.load(std::memory_order_relaxed);
    const auto r = received.load(std::memory_order_relaxed);
    return std::max(t > r ? t - r : 0, Need());
  }

  std::shared_ptr<Account> account;
  // Only its reservation's owner touches these.
  std::uint64_t guaranteed = 0;  // from the connection's own part
  std::uint64_t came = 0;        // the place its request took as it came
  Clock::time_point came_at{};
  // Under the budget's lock.
  std::uint64_t small = 0;                // small holdings from the server's budget
  std::uint64_t seq = 0;                  // its place in the pool's order
  bool member = false;                    // joined the pool
  std::uint64_t most = 0;                 // what it claims from the pool, once joined
  std::uint64_t pool = 0;                 // granted from the pool
  std::atomic<std::uint64_t> granted{0};  // the same, for its owner without the lock
  std::uint64_t wanted = 0;
  // The most its peer may send in all, counted as `received` is.
  std::atomic<std::uint64_t> total{0};
  bool in_line = false;  // waiting to join
  // Held up by its own peer before it joined (its connection's other bodies,
  // or a peer slow to send past its first bytes): it joins after all others.
  bool lost_place = false;
  bool growing = false;  // joined, waiting for a grant
  // Since when it has been held up: a wait that follows grants it got
  // little of goes on counting from the first.
  Clock::time_point waiting_since{};
  std::uint64_t waiting_received = 0;
  // Time spent waiting for grants since it joined, the wait under way
  // aside: a pace that the server held down is not the peer's.
  Clock::duration waited{};
  Clock::time_point wait_began{};
  // Its recent pace, from a mark that the sweep moves on every quarter of
  // the stall time to the mark before.
  struct Mark {
    Clock::time_point at{};
    std::uint64_t received = 0;
    Clock::duration waited{};
  };
  Mark mark;
  Mark pace_from;
  [[nodiscard]] Clock::duration Waited(Clock::time_point now) const {
    return growing ? waited + (now - wait_began) : waited;
  }
  // The time since its pace's mark that it had room to send.
  [[nodiscard]] Clock::duration RoomSince(Clock::time_point now) const {
    return (now - pace_from.at) - (Waited(now) - pace_from.waited);
  }
  bool held = false;  // among the budget's holders
  bool stalled = false;
  // Set by its owner's calls under the lock, cleared by Release: whether
  // the claim has anything beyond the connection's own part to give back.
  std::atomic<bool> shared{false};
  std::atomic<bool> complete{false};
  std::function<void()> on_stall;
  // Written by the owner without the lock.
  std::atomic<Clock::rep> last_progress{0};
  std::atomic<std::uint64_t> received{0};
};

// The bytes one request holds, given back when it is released or destroyed;
// kept beside the request so that no way out of it keeps them.
class BodyBudget::Reservation {
 public:
  Reservation() = default;
  explicit Reservation(std::shared_ptr<Account> account)
      : claim_(std::make_shared<Claim>(std::move(account))) {}
  Reservation(Reservation&& other) noexcept = default;
  Reservation& operator=(Reservation&& other) noexcept {
    if (this != &other) {
      Release();
      claim_ = std::move(other.claim_);
    }
    return *this;
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { Release(); }

  [[nodiscard]] bool Open() const { return claim_ != nullptr; }
  // Small holdings: takes `bytes` more at once, or nothing (false).
  [[nodiscard]] bool Take(std::uint64_t bytes) {
    return claim_ && claim_->account->budget_.Take(claim_, bytes);
  }
  // The body's part beyond its first bytes: asks that `pool` bytes be
  // granted from the pool in all, of `most` that the body may ever need
  // (fixed by the first call). True when they are now; otherwise the
  // request waits, and the account is woken once they are. Without `wait`,
  // only a grant that can be made at once, ahead of need, and no waiting.
  [[nodiscard]] bool Ask(std::uint64_t pool, std::uint64_t most, bool wait = true) {
    return claim_ && claim_->account->budget_.Ask(claim_, pool, most, wait);
  }
  // Granted from the pool so far.
  [[nodiscard]] std::uint64_t Pool() const;
  // Waiting to join the pool or for a grant.
  [[nodiscard]] bool Waiting() const;
  // The body ended with `pool` bytes beyond its first: what it claims and
  // holds of the pool is cut to that, and it waits no more.
  void Trim(std::uint64_t pool) {
    if (claim_) claim_->account->budget_.Trim(*claim_, pool);
  }
  // Bytes arrived: the stall clock starts again and the pace counts them.
  void Received(std::uint64_t bytes) {
    if (!claim_) return;
    claim_->received.fetch_add(bytes, std::memory_order_relaxed);
    claim_->account->received_.fetch_add(bytes, std::memory_order_relaxed);
    claim_->last_progress.store(claim_->account->budget_.Now().time_since_epoch().count(),
                                std::memory_order_relaxed);
  }
  // The most the peer may send in all, counted as Received counts: what it
  // still has to send is judged against its pace.
  void Expect(std::uint64_t total) {
    if (claim_) claim_->total.store(total, std::memory_order_relaxed);
  }
  [[nodiscard]] Clock::time_point Now() const {
    return claim_ ? claim_->account->budget_.Now() : Clock::now();
  }
  // Everything arrived: nothing is waited for from the peer any more.
  void Complete() {
    if (claim_) claim_->complete.store(true);
  }
  // Runs once, on the sweeping thread, when the request must yield while
  // others want budget: it may only hand the work on. Set before the first
  // Take.
  void OnStall(std::function<void()> stall) {
    if (claim_) claim_->on_stall = std::move(stall);
  }
  void Release() {
    if (claim_) claim_->account->budget_.Release(*claim_);
  }
  [[nodiscard]] std::uint64_t Bytes() const;

 private:
  std::shared_ptr<Claim> claim_;
};

}  // namespace common::server::detail
