// Accounting of the bytes that requests hold.

#include "body_budget.hpp"

#include <algorithm>

namespace common::server::detail {

namespace {

BodyBudget::Clock::rep Ticks(BodyBudget::Clock::time_point t) {
  return t.time_since_epoch().count();
}

}  // namespace

void BodyBudget::SetLimits(std::uint64_t server_bytes, std::uint64_t connection_bytes,
                           std::uint64_t guaranteed_bytes, std::chrono::nanoseconds stall_time) {
  std::lock_guard<std::mutex> lock(mu_);
  server_limit_ = server_bytes;
  // Small holdings never take more than a quarter, so that a body waiting
  // in line only waits for bodies that can finish.
  small_limit_ = server_bytes / 4;
  connection_limit_ = connection_bytes;
  guaranteed_ = guaranteed_bytes;
  stall_time_ = stall_time;
}

std::uint64_t BodyBudget::LargestWhole() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::min(connection_limit_, server_limit_ - small_limit_);
}

std::shared_ptr<BodyBudget::Account> BodyBudget::OpenAccount(std::function<void()> wake) {
  return std::make_shared<Account>(*this, std::move(wake));
}

std::uint64_t BodyBudget::Reserved() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reserved_;
}

std::uint64_t BodyBudget::Admitted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return admitted_;
}

std::chrono::nanoseconds BodyBudget::SweepInterval() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::min<std::chrono::nanoseconds>(std::chrono::seconds(1), stall_time_ / 4);
}

bool BodyBudget::Reservation::Waiting() const {
  if (!claim_) return false;
  std::lock_guard<std::mutex> lock(claim_->account->budget_.mu_);
  return claim_->queued;
}

std::uint64_t BodyBudget::Reservation::Bytes() const {
  if (!claim_) return 0;
  std::lock_guard<std::mutex> lock(claim_->account->budget_.mu_);
  return claim_->guaranteed + claim_->small + claim_->whole;
}

// The connection's guaranteed part first; the rest from the server's budget,
// within the share of small holdings.
bool BodyBudget::Take(const std::shared_ptr<Claim>& held, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  Claim& claim = *held;
  Account& account = *claim.account;
  const std::uint64_t guaranteed_left =
      guaranteed_ > account.guaranteed_used_ ? guaranteed_ - account.guaranteed_used_ : 0;
  const std::uint64_t from_guaranteed = std::min(bytes, guaranteed_left);
  const std::uint64_t rest = bytes - from_guaranteed;
  if (rest > 0 && (reserved_small_ + rest > small_limit_ || reserved_ + rest > server_limit_)) {
    last_refusal_ = Clock::now();
    return false;
  }
  claim.guaranteed += from_guaranteed;
  account.guaranteed_used_ += from_guaranteed;
  claim.small += rest;
  reserved_small_ += rest;
  reserved_ += rest;
  admitted_ += bytes;
  claim.last_progress.store(Ticks(Clock::now()));
  if (rest > 0) HoldLocked(held);
  return true;
}

bool BodyBudget::Await(const std::shared_ptr<Claim>& claim, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (claim->queued) return false;
  if (line_.empty() && FitsLocked(*claim, bytes)) {
    GrantLocked(claim, bytes);
    return true;
  }
  claim->wanted = bytes;
  claim->queued = true;
  line_.push_back(claim);
  return false;
}

bool BodyBudget::FitsLocked(const Claim& claim, std::uint64_t bytes) const {
  return reserved_ + bytes <= server_limit_ &&
         claim.account->whole_held_ + bytes <= connection_limit_;
}

void BodyBudget::GrantLocked(const std::shared_ptr<Claim>& claim, std::uint64_t bytes) {
  claim->whole += bytes;
  claim->account->whole_held_ += bytes;
  reserved_ += bytes;
  admitted_ += bytes;
  // The stall clock runs from the admission: waiting in line is not the
  // peer's doing.
  claim->last_progress.store(Ticks(Clock::now()));
  HoldLocked(claim);
}

void BodyBudget::HoldLocked(const std::shared_ptr<Claim>& claim) {
  if (claim->held) return;
  claim->held = true;
  holders_.push_back(claim);
}

// In the order asked: a body that does not fit yet holds up those behind
// it, so that a large one is not passed for ever by smaller ones.
void BodyBudget::ServeLineLocked() {
  while (!line_.empty()) {
    const auto claim = line_.front();
    if (!FitsLocked(*claim, claim->wanted)) return;
    line_.pop_front();
    claim->queued = false;
    GrantLocked(claim, std::exchange(claim->wanted, 0));
    if (claim->account->wake_) claim->account->wake_();
  }
}

void BodyBudget::Release(Claim& claim) {
  std::lock_guard<std::mutex> lock(mu_);
  Account& account = *claim.account;
  const std::uint64_t pooled = claim.small + claim.whole;
  account.guaranteed_used_ -= claim.guaranteed;
  account.whole_held_ -= claim.whole;
  reserved_small_ -= claim.small;
  reserved_ -= pooled;
  admitted_ -= claim.guaranteed + pooled;
  claim.guaranteed = claim.small = claim.whole = 0;
  claim.stalled = false;
  claim.complete.store(false);
  bool head = false;
  if (claim.queued) {
    head = line_.front().get() == &claim;
    line_.erase(std::find_if(line_.begin(), line_.end(),
                             [&claim](const auto& c) { return c.get() == &claim; }));
    claim.queued = false;
    claim.wanted = 0;
  }
  if (pooled > 0 || head) ServeLineLocked();
}

void BodyBudget::Sweep(Clock::time_point now) {
  std::vector<std::shared_ptr<Claim>> stalled;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const bool wanted = !line_.empty() || now - last_refusal_ < stall_time_;
    const auto before = Ticks(now - stall_time_);
    std::erase_if(holders_, [&](const std::weak_ptr<Claim>& weak) {
      const auto claim = weak.lock();
      if (!claim || claim->small + claim->whole == 0) {
        if (claim) claim->held = false;
        return true;
      }
      if (wanted && !claim->complete && !claim->queued && !claim->stalled &&
          claim->last_progress.load() <= before) {
        claim->stalled = true;
        stalled.push_back(claim);
      }
      return false;
    });
  }
  for (const auto& claim : stalled) {
    if (claim->on_stall) claim->on_stall();
  }
}

}  // namespace common::server::detail
