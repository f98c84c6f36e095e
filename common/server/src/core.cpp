// What the connections of a server share: the event loops and their
// threads, the monitor that adds a thread to a loop whose handlers all block,
// and the set of connections that a stop goes through.

#include <algorithm>
#include <cstdio>
#include <exception>

#include "internal.hpp"

namespace common::server::detail {

namespace {

SSL_CTX* UpRef(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  return ctx;
}

}  // namespace

// The loops keep the default concurrency hint: with a hint of one a loop
// would queue what a thread posts for that thread alone, and a handler that
// posts to its connection and waits for the outcome would wait forever.
Core::Core(std::shared_ptr<const Router> r, SSL_CTX* tls, std::chrono::nanoseconds timeout,
           std::uint64_t body_limit, unsigned threads, unsigned max_threads)
    : ssl(UpRef(tls)),
      router(std::move(r)),
      header_timeout(timeout),
      max_body(body_limit),
      force(WithCancel(Context::Background())),
      max_threads_(std::max(max_threads, std::max(threads, 1u))) {
  work_.push_back(asio::make_work_guard(accept_loop_.ioc));
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    loops_.push_back(std::make_unique<Loop>());
    work_.push_back(asio::make_work_guard(loops_.back()->ioc));
  }
}

Loop& Core::NextLoop() {
  return *loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

Loop& Core::LoopOf(const Strand& executor) {
  auto& ioc = executor.get_inner_executor().context();
  for (auto& loop : loops_) {
    if (&loop->ioc == &ioc) return *loop;
  }
  return *loops_.front();
}

namespace {

// Connections guard their own steps; this is the last line for anything
// thrown outside them, so that it ends no thread of the server.
void RunLoop(asio::io_context& ioc) {
  while (true) {
    try {
      ioc.run();
      return;
    } catch (...) {
      LogConnectionFailure("", std::current_exception());
    }
  }
}

}  // namespace

void LogConnectionFailure(std::string_view remote_addr, std::exception_ptr failure) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "http: failure serving %.*s: %s; connection dropped\n",
               static_cast<int>(remote_addr.size()), remote_addr.data(), what.c_str());
}

void Core::StartThreads() {
  std::lock_guard<std::mutex> lock(threads_mu_);
  accept_thread_ = std::thread([this] { RunLoop(accept_loop_.ioc); });
  for (auto& loop : loops_) SpawnThreadLocked(*loop);
  monitor_ = std::thread([this] { Monitor(); });
}

void Core::SpawnThreadLocked(Loop& loop) {
  threads_.emplace_back([&loop] { RunLoop(loop.ioc); });
  loop.running.fetch_add(1, std::memory_order_acq_rel);
}

void Core::EnterHandler(Loop& loop) {
  const auto busy = loop.busy.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (busy < loop.running.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(threads_mu_);
  if (!loop.starved) {
    loop.starved = true;
    starved_ = true;
    monitor_cv_.notify_one();
  }
}

// Every thread of a loop is in a handler: that is a stall only if none of
// them finishes for a while; short handlers meeting by chance add no thread,
// as spare threads on busy cores cost throughput. A loop stays watched while
// it is full, since a loop whose threads are all blocked starts no handler
// that could ask again.
void Core::Monitor() {
  constexpr auto kGrace = std::chrono::milliseconds(1);
  std::vector<std::uint64_t> finished(loops_.size());
  std::unique_lock<std::mutex> lock(threads_mu_);
  while (true) {
    monitor_cv_.wait(lock, [this] { return starved_ || joining_; });
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      finished[i] = loops_[i]->finished.load(std::memory_order_relaxed);
    }
    if (monitor_cv_.wait_for(lock, kGrace, [this] { return joining_; })) return;
    starved_ = false;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      Loop& loop = *loops_[i];
      if (!loop.starved) continue;
      if (loop.busy.load(std::memory_order_acquire) <
          loop.running.load(std::memory_order_acquire)) {
        loop.starved = false;
      } else if (loop.finished.load(std::memory_order_relaxed) != finished[i]) {
        starved_ = true;  // handlers still finish: look again
      } else {
        loop.starved = false;
        if (threads_.size() < max_threads_) SpawnThreadLocked(loop);
      }
    }
  }
}

void Core::StopThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    joining_ = true;
    threads.swap(threads_);
  }
  monitor_cv_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  work_.clear();
  accept_loop_.ioc.stop();
  for (auto& loop : loops_) loop->ioc.stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& t : threads) t.join();
}

std::uint64_t Core::Register(std::weak_ptr<Connection> c) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto id = next_id_++;
  conns_.emplace(id, std::move(c));
  return id;
}

void Core::Unregister(std::uint64_t id) {
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns_.erase(id);
    empty = conns_.empty();
  }
  if (empty) cv_.notify_all();
}

std::vector<std::shared_ptr<Connection>> Core::Snapshot() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, weak] : conns_) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

void Core::BeginShutdown() {
  shutting_down_.store(true, std::memory_order_release);
  for (auto& c : Snapshot()) {
    asio::post(c->Executor(), [c] { c->OnShutdown(); });
  }
}

void Core::ForceCloseAll() {
  // Close first: a handler that ends with its context must find its
  // connection gone rather than answer.
  for (auto& c : Snapshot()) {
    c->Abort();
    asio::post(c->Executor(), [c] { c->ForceClose(); });
  }
  force.second();
}

bool Core::WaitIdle(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto idle = [this] { return conns_.empty(); };
  if (!deadline) {
    cv_.wait(lock, idle);
    return true;
  }
  return cv_.wait_until(lock, *deadline, idle);
}

}  // namespace common::server::detail
