// A body's arrival as budget calls.

#include "body_intake.hpp"

#include <algorithm>

namespace common::server::detail {

void BodyIntake::Start(BodyBudget::Reservation& held, std::uint64_t most, bool first_now) {
  held_ = &held;
  most_ = most;
  first_ = std::min(most, kFirstBodyBytes);
  lazy_ = first_now ? 0 : std::min(first_, kFirstWindow);
  rest_pending_ = lazy_ < first_ && !first_now;
  received_ = 0;
  step_ = kGrantStep;
  if (first_now && !held.Take(first_)) first_ = 0;
  extended_at_ = held.Now();
  covered_seen_ = Covered();
}

bool BodyIntake::Arrive(std::uint64_t n) {
  if (held_ == nullptr) return false;
  if (received_ < lazy_ && !held_->Take(std::min(n, lazy_ - received_))) return false;
  received_ += n;
  held_->Received(n);
  return true;
}

std::uint64_t BodyIntake::Covered() const {
  return held_ ? (rest_pending_ ? lazy_ : first_) + held_->Pool() : 0;
}

std::uint64_t BodyIntake::Room() const {
  const std::uint64_t covered = std::min(Covered(), most_);
  return covered > received_ ? covered - received_ : 0;
}

std::uint64_t BodyIntake::Window() const {
  const std::uint64_t covered = Covered();
  return covered >= most_ ? most_ : covered;
}

std::uint64_t BodyIntake::Target(std::uint64_t bytes) const {
  return GrantFor(bytes) + step_ - kGrantStep;
}

void BodyIntake::Note(BodyBudget::Clock::time_point now) {
  const std::uint64_t covered = Covered();
  if (covered > covered_seen_) {
    covered_seen_ = covered;
    extended_at_ = now;
    grown_ = false;
  }
}

// Asked for more within a moment of the last grant: the peer keeps up a
// pace that the step would hold back. Once for each grant.
void BodyIntake::Grow(BodyBudget::Clock::time_point now) {
  if (grown_ || now - extended_at_ >= kQuickUse) return;
  step_ = std::min(2 * step_, kMaxGrantStep);
  grown_ = true;
}

bool BodyIntake::Ask(std::uint64_t next) {
  if (held_ == nullptr) return false;
  if (rest_pending_) {
    rest_pending_ = false;
    if (!held_->Take(first_ - lazy_)) first_ = lazy_;
    Note(held_->Now());
  }
  const std::uint64_t room = Room();
  const std::uint64_t beyond = received_ > first_ ? received_ - first_ : 0;
  if (room >= next || received_ + room >= most_) {
    // Ahead of need once past the first bytes, so that a peer that keeps
    // sending finds its window open: a body that ends within them never
    // claims.
    if (received_ >= first_ && Pooled() && room < step_ / 2 && Covered() < most_) {
      const auto now = held_->Now();
      Grow(now);
      if (held_->Ask(Target(beyond + room + 1), most_ - first_, false)) Note(now);
    }
    return true;
  }
  if (!Pooled()) return false;
  const auto now = held_->Now();
  Grow(now);
  if (!held_->Ask(Target(beyond + next), most_ - first_)) return false;
  Note(now);
  return true;
}

bool BodyIntake::Join() {
  if (held_ == nullptr || !Pooled() || held_->Pool() > 0) return true;
  if (!held_->Ask(Target(1), most_ - first_)) return false;
  Note(held_->Now());
  return true;
}

void BodyIntake::End() {
  if (held_ == nullptr) return;
  held_->Complete();
  held_->Trim(received_ > first_ ? received_ - first_ : 0);
}

}  // namespace common::server::detail
