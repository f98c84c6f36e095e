// Accounting of buffered request-body bytes.

#include "body_budget.hpp"

#include <algorithm>

namespace common::server::detail {

void BodyBudget::SetLimits(std::uint64_t server_bytes, std::uint64_t connection_bytes,
                           std::uint64_t free_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  server_limit_ = server_bytes;
  connection_limit_ = connection_bytes;
  free_ = free_bytes;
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

// The connection's share bounds every byte; past the body's free part the
// server's budget must have room too. What fits is admitted, so that a
// body never waits for more room than the bytes it lacks.
std::uint64_t BodyBudget::Grow(Account& account, std::uint64_t& body_bytes, std::uint64_t want,
                               bool whole) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::uint64_t share =
      connection_limit_ > account.held_ ? connection_limit_ - account.held_ : 0;
  const std::uint64_t asked = std::min(want, share);
  const std::uint64_t free_left = free_ > body_bytes ? free_ - body_bytes : 0;
  const std::uint64_t free_part = std::min(asked, free_left);
  const std::uint64_t room = server_limit_ > reserved_ ? server_limit_ - reserved_ : 0;
  const std::uint64_t needed = asked - free_part;
  const bool short_of_room = asked < want || needed > room;
  const std::uint64_t charged = whole && short_of_room ? 0 : std::min(needed, room);
  const std::uint64_t admitted = free_part + charged;
  body_bytes += admitted;
  account.held_ += admitted;
  reserved_ += charged;
  admitted_ += admitted;
  if (admitted < want && !account.waiting_) {
    account.waiting_ = true;
    waiting_.push_back(&account);
  }
  return admitted;
}

void BodyBudget::Release(Account& account, std::uint64_t& body_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::uint64_t charged = Charged(body_bytes);
  reserved_ -= charged;
  admitted_ -= body_bytes;
  account.held_ -= body_bytes;
  body_bytes = 0;
  if (charged == 0) {
    // Only this connection's share grew.
    if (account.waiting_) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &account));
      WakeLocked(account);
    }
    return;
  }
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (Account* a : waiting) WakeLocked(*a);
}

void BodyBudget::WakeLocked(Account& account) {
  account.waiting_ = false;
  if (account.wake_) account.wake_();
}

void BodyBudget::Leave(Account& account) {
  std::lock_guard<std::mutex> lock(mu_);
  if (account.waiting_) waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &account));
}

}  // namespace common::server::detail
