/*
 * Implements contexts as reference-counted State nodes, each with a flag and condition variable
 * for waiters and a stop_source for callbacks. An end, whether from a Canceller, a deadline or the
 * parent, goes through State::End, which wakes the waiters and then requests stop; that runs the
 * callbacks NewChild registered and so carries the same error down the tree. A child holds its
 * parent strongly, while parent callbacks, cancellers and the timer queue refer to it weakly, so
 * none of these keeps an unused context alive.
 */
#include "core/context.hpp"

#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

namespace common {

const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::stop_source source;
  std::shared_ptr<State> parent;
  // Declared last so that it is destroyed first: the callback is unregistered while parent is
  // still held.
  std::optional<DoneCallback> parent_link;

  // The first end wins and later ones return early, so err stays as first set.
  void End(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = why;
    }
    cv.notify_all();
    // Runs the callbacks on this thread, after err is set and mu released: a child's callback
    // calls Err() on this state, which locks mu.
    source.request_stop();
  }

  std::optional<Error> Err() const {
    std::lock_guard lock(mu);
    return err;
  }
};

namespace {

// Fires deadlines. One thread for the process, started on first use and
// joined when the process exits.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) StartLocked();
      queue_.emplace(when, std::move(s));
    }
    // The new deadline may come before the one the loop is sleeping towards, so the loop has to
    // look at the queue again.
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  DeadlineTimer() = default;

  // The first deadline may come before main has blocked SIGINT and SIGTERM;
  // this thread must never be the one the kernel hands them to.
  void StartLocked() {
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    thread_ = std::thread([this] { Loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto target = first->second.lock();
      queue_.erase(first);
      if (!target) continue;
      // End runs callbacks, and one that creates a context with a deadline would lock mu_ again in
      // Add.
      lock.unlock();
      target->End(DeadlineExceeded());
      // This may be the last reference, so it is dropped before relocking to keep the state's
      // destructor outside the lock.
      target.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  {
    std::lock_guard lock(parent->mu);
    child->deadline = parent->deadline;
  }
  std::weak_ptr<Context::State> weak = child;
  Context::State* p = parent.get();
  // If the parent has already ended, the callback runs here at once and the child starts out
  // ended. p is used only while c is held, and c holds the parent, so the raw pointer stays valid.
  child->parent_link.emplace(parent->source.get_token(), [weak, p] {
    if (auto c = weak.lock()) {
      if (auto e = p->Err()) c->End(*e);
    }
  });
  return child;
}

}  // namespace

Context Context::Background() {
  static const auto root = std::make_shared<State>();
  return Context(root);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const { return state_->Err(); }

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->done; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, t, [this] { return state_->done; });
}

Context::DoneCallback Context::OnDone(std::function<void()> f) const {
  return DoneCallback(state_->source.get_token(), std::move(f));
}

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

void Canceller::operator()() const {
  if (auto s = state_.lock()) s->End(Canceled());
}

std::pair<Context, Canceller> WithCancel(const Context& parent) {
  auto child = NewChild(parent.state_);
  return {Context(child), Canceller(child)};
}

std::pair<Context, Canceller> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto child = NewChild(parent.state_);
  {
    std::lock_guard lock(child->mu);
    // With the parent due in 5 s and 10 s asked for, the child keeps the 5 s and gets no timer
    // entry.
    if (child->deadline && *child->deadline <= deadline) {
      // The parent ends first; its end reaches the child anyway.
      return {Context(child), Canceller(child)};
    }
    child->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    child->End(DeadlineExceeded());
  } else {
    DeadlineTimer::Instance().Add(deadline, child);
  }
  return {Context(child), Canceller(child)};
}

std::pair<Context, Canceller> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace common
