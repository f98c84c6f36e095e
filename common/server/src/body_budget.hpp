#pragma once

// The memory that requests may hold before and while they are served: the
// decoded header lists and the bodies (admitted or still arriving) of every
// connection count against one budget for the whole server and a share for
// each connection.
//
// Two ways in. Small holdings (a header field, the first bytes of a body,
// which a peer may send without asking) are taken at once or refused: each
// connection has a small guaranteed part, so that a new client's request is
// never refused, and past it they draw on at most a quarter of the server's
// budget. The rest of a body waits in line and is admitted whole (its
// announced length, or the largest body for one without), in the order the
// bodies asked: whatever holds budget can then always finish, so honest
// bodies never wait on one another for ever. While others want budget, a
// body that holds some and has received nothing for the stall time is ended
// by its connection; a body that keeps arriving, however slowly, never is.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace common::server::detail {

// What each connection may hold without drawing on the server's budget: the
// head of a normal request and then some, so that a new client is served
// while other peers hold the whole budget. Bounded by the connection limit.
inline constexpr std::uint64_t kGuaranteedBytes = std::uint64_t{32} << 10;
// The first bytes of a body, taken at once rather than in line: HTTP/2's
// default stream window, so that a small body goes out with its request.
inline constexpr std::uint64_t kFirstBodyBytes = 65535;
inline constexpr std::chrono::seconds kDefaultStallTime{30};

class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  class Account;
  class Reservation;

  // Admits only the guaranteed part of each connection until SetLimits.
  BodyBudget() = default;
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Before any account is opened. A body of up to LargestWhole() bytes can
  // always be admitted in time.
  void SetLimits(std::uint64_t server_bytes, std::uint64_t connection_bytes,
                 std::uint64_t guaranteed_bytes = kGuaranteedBytes,
                 std::chrono::nanoseconds stall_time = kDefaultStallTime);
  [[nodiscard]] std::uint64_t LargestWhole() const;

  // One per connection. `wake` runs after a body of the connection that
  // waited in line is admitted; it runs under the budget's lock: it may only
  // hand the work on (post to a strand), never call the budget.
  [[nodiscard]] std::shared_ptr<Account> OpenAccount(std::function<void()> wake);

  // While bodies wait in line or small holdings were refused within the
  // stall time, asks the connections of bodies that hold budget and have
  // received nothing for the stall time to end them. Called now and then.
  void Sweep(Clock::time_point now);
  // How often Sweep is worth calling.
  [[nodiscard]] std::chrono::nanoseconds SweepInterval() const;

  // Bytes drawn from the server-wide budget (beyond the guaranteed parts).
  [[nodiscard]] std::uint64_t Reserved() const;
  // Every byte held, guaranteed parts included.
  [[nodiscard]] std::uint64_t Admitted() const;

 private:
  struct Claim;
  bool Take(const std::shared_ptr<Claim>& claim, std::uint64_t bytes);
  bool Await(const std::shared_ptr<Claim>& claim, std::uint64_t bytes);
  void Release(Claim& claim);
  bool FitsLocked(const Claim& claim, std::uint64_t bytes) const;
  void GrantLocked(const std::shared_ptr<Claim>& claim, std::uint64_t bytes);
  void ServeLineLocked();
  void HoldLocked(const std::shared_ptr<Claim>& claim);

  mutable std::mutex mu_;
  std::uint64_t server_limit_ = 0;
  std::uint64_t small_limit_ = 0;
  std::uint64_t connection_limit_ = 0;
  std::uint64_t guaranteed_ = kGuaranteedBytes;
  std::chrono::nanoseconds stall_time_ = kDefaultStallTime;
  std::uint64_t reserved_ = 0;        // drawn from the server's budget
  std::uint64_t reserved_small_ = 0;  // of which small holdings
  std::uint64_t admitted_ = 0;
  Clock::time_point last_refusal_{};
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

 private:
  friend class BodyBudget;
  friend class Reservation;
  BodyBudget& budget_;
  std::function<void()> wake_;
  // Under the budget's lock.
  std::uint64_t guaranteed_used_ = 0;
  std::uint64_t whole_held_ = 0;
};

struct BodyBudget::Claim {
  explicit Claim(std::shared_ptr<Account> a) : account(std::move(a)) {}
  std::shared_ptr<Account> account;
  // Under the budget's lock.
  std::uint64_t guaranteed = 0;  // from the connection's guaranteed part
  std::uint64_t small = 0;       // small holdings from the server's budget
  std::uint64_t whole = 0;       // admitted in line
  std::uint64_t wanted = 0;      // asked in line, not yet admitted
  bool queued = false;
  bool held = false;  // among the budget's holders
  bool stalled = false;
  std::atomic<bool> complete{false};
  std::function<void()> on_stall;
  std::atomic<Clock::rep> last_progress{0};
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
  // Takes `bytes` more at once, or nothing (false).
  [[nodiscard]] bool Take(std::uint64_t bytes) {
    return claim_ && claim_->account->budget_.Take(claim_, bytes);
  }
  // Asks for `bytes` more in line, admitted all at once: true when admitted
  // now; otherwise the account is woken once they are.
  [[nodiscard]] bool Await(std::uint64_t bytes) {
    return claim_ && claim_->account->budget_.Await(claim_, bytes);
  }
  // In line, not yet admitted.
  [[nodiscard]] bool Waiting() const;
  // Bytes arrived: the stall clock starts again.
  void Progress() {
    if (claim_) claim_->last_progress.store(Clock::now().time_since_epoch().count());
  }
  // Everything arrived: nothing is waited for from the peer any more.
  void Complete() {
    if (claim_) claim_->complete.store(true);
  }
  // Runs once, on the sweeping thread, when the request stalls while others
  // want budget: it may only hand the work on. Set before the first Take.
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
