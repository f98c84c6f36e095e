#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace common {

// A fixed-capacity queue between producers that must never block (an event
// stream reader, an HTTP handler) and a set of worker threads. Closing is
// final: producers are refused from then on, and workers drain what is left
// before Pop reports the end.
template <class T>
class BoundedQueue {
 public:
  enum class Offer { kAccepted, kFull, kClosed };

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Never waits.
  [[nodiscard]] Offer TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Offer::kClosed;
      if (items_.size() >= capacity_) return Offer::kFull;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return Offer::kAccepted;
  }

  // Waits for an item; nothing once the queue is closed and empty.
  [[nodiscard]] std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Refuses further items and wakes every waiting worker. Returns false when
  // the queue was already closed.
  bool Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    ready_.notify_all();
    return true;
  }

  [[nodiscard]] bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  [[nodiscard]] std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  [[nodiscard]] std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace common
