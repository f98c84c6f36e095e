#pragma once

// The memory that request bodies may hold while they are buffered: a share
// for each connection and a budget for the whole server. A connection that
// cannot have more bytes stops taking them (HTTP/1.1 stops reading, HTTP/2
// keeps its window closed) until bytes are given back; nothing is refused or
// timed out for it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace common::server::detail {

// The first bytes of every body are admitted whatever the server holds, so
// that the small requests of other peers go on while one peer parks large
// bodies. What this costs is bounded by the connections and their streams.
inline constexpr std::uint64_t kFreeBodyBytes = std::uint64_t{64} << 10;

class BodyBudget {
 public:
  class Account;
  class Reservation;

  // Admits only the free part of each body until SetLimits.
  BodyBudget() = default;
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Before any account is opened.
  void SetLimits(std::uint64_t server_bytes, std::uint64_t connection_bytes,
                 std::uint64_t free_bytes = kFreeBodyBytes);

  // One per connection. `wake` runs once after a Grow that admitted less
  // than asked, when bytes have been given back since (by this connection or,
  // beyond the free part, by any). It runs under the budget's lock: it may
  // only hand the work on (post to a strand), never call the budget.
  [[nodiscard]] std::shared_ptr<Account> OpenAccount(std::function<void()> wake);

  // Bytes drawn from the server-wide budget (beyond each body's free part).
  [[nodiscard]] std::uint64_t Reserved() const;
  // Every admitted body byte, free parts included.
  [[nodiscard]] std::uint64_t Admitted() const;

 private:
  std::uint64_t Charged(std::uint64_t body_bytes) const {
    return body_bytes > free_ ? body_bytes - free_ : 0;
  }
  std::uint64_t Grow(Account& account, std::uint64_t& body_bytes, std::uint64_t want, bool whole);
  void Release(Account& account, std::uint64_t& body_bytes);
  void Leave(Account& account);
  void WakeLocked(Account& account);

  mutable std::mutex mu_;
  std::uint64_t server_limit_ = 0;
  std::uint64_t connection_limit_ = 0;
  std::uint64_t free_ = kFreeBodyBytes;
  std::uint64_t reserved_ = 0;
  std::uint64_t admitted_ = 0;
  std::vector<Account*> waiting_;
};

// What one connection's bodies hold; the connection and the reservations of
// its bodies share it, so a body freed after its connection still counts
// back.
class BodyBudget::Account {
 public:
  Account(BodyBudget& budget, std::function<void()> wake)
      : budget_(budget), wake_(std::move(wake)) {}
  ~Account() { budget_.Leave(*this); }
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

 private:
  friend class BodyBudget;
  BodyBudget& budget_;
  std::function<void()> wake_;
  std::uint64_t held_ = 0;  // under the budget's lock
  bool waiting_ = false;
};

// The admitted bytes of one body, given back when it is released or
// destroyed; kept beside the body so that no way out of a request keeps them.
class BodyBudget::Reservation {
 public:
  Reservation() = default;
  explicit Reservation(std::shared_ptr<Account> account) : account_(std::move(account)) {}
  Reservation(Reservation&& other) noexcept
      : account_(std::move(other.account_)), bytes_(std::exchange(other.bytes_, 0)) {}
  Reservation& operator=(Reservation&& other) noexcept {
    if (this != &other) {
      Release();
      account_ = std::move(other.account_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~Reservation() { Release(); }

  [[nodiscard]] bool Open() const { return account_ != nullptr; }
  // Admits up to `want` more bytes and returns how many; when fewer, the
  // account is woken once bytes come back. With `whole`, bytes past the free
  // part are admitted all at once or not at all: a body of announced length
  // takes its whole size before it takes the server's bytes, so that bodies
  // that each hold part of the budget never wait on one another for ever.
  std::uint64_t Grow(std::uint64_t want, bool whole = false) {
    return account_ ? account_->budget_.Grow(*account_, bytes_, want, whole) : 0;
  }
  void Release() {
    if (account_ && bytes_ > 0) account_->budget_.Release(*account_, bytes_);
  }
  [[nodiscard]] std::uint64_t Bytes() const { return bytes_; }

 private:
  std::shared_ptr<Account> account_;
  std::uint64_t bytes_ = 0;
};

}  // namespace common::server::detail
