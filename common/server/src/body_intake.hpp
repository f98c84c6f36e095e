#pragma once

// How one request body turns into budget as it arrives, for HTTP/1.1 and
// HTTP/2 alike: its first bytes are small holdings, taken at once or as they
// come; the rest is granted from the pool a step ahead of what arrived. The
// step doubles each time the peer asks for more within kQuickUse of its
// last grant, up to kMaxGrantStep: about what the peer sends in that time,
// so that a peer on a far link is never held to one step per round trip,
// and a slow one keeps the least. HTTP/2 opens the stream's window as far as Window().

#include <cstdint>

#include "body_budget.hpp"

namespace common::server::detail {

// What an HTTP/2 peer may send of a body unasked (its initial stream
// window): with the stream's state and header list it fits a connection's
// own part, so that a newcomer's stream is never refused for lack of room.
// The rest of the first bytes is taken once the body's data comes, and
// where it cannot be, granted from the pool with the rest, in turn.
inline constexpr std::uint64_t kFirstWindow = 16 * 1024;

class BodyIntake {
 public:
  BodyIntake() = default;

  // A body of at most `most` bytes (its announced length, or the largest
  // body) begins, held by `held`. With `first_now` its first bytes are taken
  // at once, and come from the pool with the rest where they cannot be;
  // otherwise those within kFirstWindow are taken as they arrive, and the
  // rest at the first Ask (from the pool with the rest where they cannot be).
  void Start(BodyBudget::Reservation& held, std::uint64_t most, bool first_now);

  // `n` bytes arrived within Room(). False when its first bytes cannot be
  // held: the request is refused.
  [[nodiscard]] bool Arrive(std::uint64_t n);

  // Makes sure that at least `next` more bytes may come (never past the
  // body's most): true when they may now; otherwise the body waits, and its
  // account is woken once they may. While room is left, it asks a step ahead
  // when that costs nobody a turn.
  [[nodiscard]] bool Ask(std::uint64_t next = 1);

  // Joins the pool with a first step past the first bytes, whatever room
  // is left: a peer told to go on may send all of its body. True when it
  // did now, or has nothing to ask of the pool; otherwise as Ask.
  [[nodiscard]] bool Join();

  // A grant the body waited for came (its account was woken).
  void Granted() {
    if (held_ != nullptr) Note(held_->Now());
  }

  // The body ended: its claim and holding shrink to what arrived, and it
  // waits for nothing.
  void End();

  // Bytes the peer may still send now.
  [[nodiscard]] std::uint64_t Room() const;
  // Where the peer's window may end: what arrived plus Room(), or the whole
  // body once the pool covers it.
  [[nodiscard]] std::uint64_t Window() const;
  [[nodiscard]] std::uint64_t Received() const { return received_; }
  [[nodiscard]] std::uint64_t Most() const { return most_; }
  [[nodiscard]] std::uint64_t First() const { return first_; }
  // Of them, what the peer may send unasked.
  [[nodiscard]] std::uint64_t Unasked() const { return lazy_; }
  [[nodiscard]] std::uint64_t Step() const { return step_; }
  // Whether anything past the first bytes may still be asked of the pool.
  [[nodiscard]] bool Pooled() const { return most_ > first_; }

 private:
  [[nodiscard]] std::uint64_t Covered() const;
  // The pool grant that covers `bytes` past the first bytes and a step more.
  [[nodiscard]] std::uint64_t Target(std::uint64_t bytes) const;
  void Note(BodyBudget::Clock::time_point now);
  void Grow(BodyBudget::Clock::time_point now);

  BodyBudget::Reservation* held_ = nullptr;
  std::uint64_t most_ = 0;
  std::uint64_t first_ = 0;    // small holdings, taken or to be taken
  std::uint64_t lazy_ = 0;     // of them, taken as they arrive
  bool rest_pending_ = false;  // the rest of them, taken at the first Ask
  std::uint64_t received_ = 0;
  std::uint64_t step_ = kGrantStep;
  // When what is covered last grew, and to what.
  BodyBudget::Clock::time_point extended_at_{};
  std::uint64_t covered_seen_ = 0;
  bool grown_ = false;  // since the last grant
};

}  // namespace common::server::detail
