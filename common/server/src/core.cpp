// What the connections of a server share: the event loops and their
// threads, the monitor that adds a thread to a loop whose handlers all block
// and lets it go once unneeded, and the set of connections that a stop and
// the connection limit go through.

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
// Each loop may grow to two threads at least: one for a handler, one that
// stays for the network side.
Core::Core(std::shared_ptr<const Router> r, SSL_CTX* tls, std::chrono::nanoseconds timeout,
           std::uint64_t body_limit, unsigned threads, unsigned max_threads,
           std::size_t connections, std::chrono::nanoseconds thread_idle)
    : ssl(UpRef(tls)),
      router(std::move(r)),
      header_timeout(timeout),
      max_body(body_limit),
      force(WithCancel(Context::Background())),
      max_connections(std::max<std::size_t>(connections, 1)),
      max_threads_(std::max(max_threads, 2 * std::max(threads, 1u))),
      loop_share_(max_threads_ / std::max(threads, 1u)),
      loop_handlers_(loop_share_ - 1),
      thread_idle_(thread_idle) {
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

// Thrown by the task that asks one thread of a loop to leave: it ends that
// thread's run alone.
struct LeaveLoop {};

// Connections guard their own steps; this is the last line for anything
// thrown outside them, so that it ends no thread of the server. True when
// the thread was asked to leave.
bool RunLoop(asio::io_context& ioc) {
  while (true) {
    try {
      ioc.run();
      return false;
    } catch (const LeaveLoop&) {
      return true;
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
  accept_thread_ = std::thread([this] { (void)RunLoop(accept_loop_.ioc); });
  for (auto& loop : loops_) SpawnThreadLocked(*loop);
  monitor_ = std::thread([this] { Monitor(); });
  ScheduleSweep();
}

void Core::ScheduleSweep() {
  // A quarter of the send time-out, so that a stalled write ends within a
  // quarter past it; never so often that the sweep would spin.
  constexpr std::chrono::nanoseconds kShortest = std::chrono::milliseconds(10);
  sweep_.expires_after(std::min(bodies.SweepInterval(), std::max(send_timeout / 4, kShortest)));
  sweep_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    const auto now = std::chrono::steady_clock::now();
    bodies.Sweep(now);
    EndStalledSends(now);
    ScheduleSweep();
  });
}

// A write that has moved nothing for the send time-out ends with its
// connection. A handler blocked in it holds the connection's strand, so
// Abort ends the write from here first; the strand then closes.
void Core::EndStalledSends(std::chrono::steady_clock::time_point now) {
  const auto before =
      (now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(send_timeout))
          .time_since_epoch()
          .count();
  std::vector<std::shared_ptr<Connection>> stalled;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, entry] : conns_) {
      const auto moved = entry.conn->progress.send_moved_at.load();
      if (moved == 0 || moved > before) continue;
      if (auto c = entry.weak.lock()) stalled.push_back(std::move(c));
    }
  }
  for (auto& c : stalled) {
    c->Abort();
    asio::post(c->Executor(), [c] { c->ForceClose(); });
  }
}

void Core::SpawnThreadLocked(Loop& loop) {
  std::thread t([this, &loop] { RunThread(loop); });
  const auto id = t.get_id();
  threads_.emplace(id, std::move(t));
  loop.running.fetch_add(1, std::memory_order_acq_rel);
}

void Core::RunThread(Loop& loop) {
  if (!RunLoop(loop.ioc)) return;
  std::lock_guard<std::mutex> lock(threads_mu_);
  exited_.push_back(std::this_thread::get_id());
  monitor_cv_.notify_one();
}

std::size_t Core::Threads() {
  std::lock_guard<std::mutex> lock(threads_mu_);
  return threads_.size();
}

void Core::QueueHandler(Loop& loop, std::function<void()> start) {
  {
    std::lock_guard<std::mutex> lock(loop.queue_mu);
    loop.queue.push_back(std::move(start));
    loop.queued.fetch_add(1);
  }
  StartQueued(loop);
}

// Whoever frees a place or queues looks again afterwards, so that a place
// freed in between is not missed; a place taken for a queue someone else
// emptied meanwhile is given back and the look repeated.
void Core::StartQueued(Loop& loop) {
  while (loop.queued.load() > 0 && TakePlace(loop)) {
    std::function<void()> start;
    {
      std::lock_guard<std::mutex> lock(loop.queue_mu);
      if (!loop.queue.empty()) {
        start = std::move(loop.queue.front());
        loop.queue.pop_front();
        loop.queued.fetch_sub(1);
      }
    }
    if (!start) {
      loop.handlers.fetch_sub(1);
      continue;
    }
    try {
      start();
    } catch (...) {
      // Nothing holds the place then.
      loop.handlers.fetch_sub(1);
      LogConnectionFailure("", std::current_exception());
    }
  }
}

void Core::EnterHandler(Loop& loop) {
  const auto busy = loop.busy.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto peak = loop.peak.load(std::memory_order_relaxed);
  while (busy > peak && !loop.peak.compare_exchange_weak(peak, busy, std::memory_order_relaxed)) {
  }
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
// that could ask again. While a loop has added threads, the monitor also
// looks every thread_idle at how many it needed meanwhile.
void Core::Monitor() {
  using Clock = std::chrono::steady_clock;
  constexpr auto kGrace = std::chrono::milliseconds(1);
  constexpr auto kNever = Clock::time_point::max();
  std::vector<std::uint64_t> finished(loops_.size());
  auto next_trim = kNever;
  std::unique_lock<std::mutex> lock(threads_mu_);
  const auto woken = [this] { return starved_ || joining_ || !exited_.empty(); };
  while (true) {
    if (next_trim == kNever) {
      monitor_cv_.wait(lock, woken);
    } else {
      monitor_cv_.wait_until(lock, next_trim, woken);
    }
    if (joining_) return;
    JoinExitedLocked(lock);
    if (joining_) return;
    if (Clock::now() >= next_trim) next_trim = TrimLocked(Clock::now());
    if (!starved_) continue;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      finished[i] = loops_[i]->finished.load(std::memory_order_relaxed);
    }
    if (monitor_cv_.wait_for(lock, kGrace, [this] { return joining_; })) return;
    starved_ = false;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      Loop& loop = *loops_[i];
      if (!loop.starved) continue;
      const auto running = loop.running.load(std::memory_order_acquire);
      if (loop.busy.load(std::memory_order_acquire) < running) {
        loop.starved = false;
      } else if (loop.finished.load(std::memory_order_relaxed) != finished[i]) {
        starved_ = true;  // handlers still finish: look again
      } else {
        loop.starved = false;
        if (running < loop_share_) {
          SpawnThreadLocked(loop);
          if (next_trim == kNever) next_trim = Clock::now() + thread_idle_;
        }
      }
    }
  }
}

void Core::JoinExitedLocked(std::unique_lock<std::mutex>& lock) {
  if (exited_.empty()) return;
  std::vector<std::thread> done;
  for (const auto id : exited_) {
    const auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    done.push_back(std::move(it->second));
    threads_.erase(it);
  }
  exited_.clear();
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

// A loop keeps a thread for each handler that ran at once since the last
// look, and one for the network side. Which of its threads leaves does not
// matter: the task that asks is run by one that has nothing else to do. It
// stays if its loop has filled up again meanwhile: without it, the
// handlers admitted could hold every thread left.
std::chrono::steady_clock::time_point Core::TrimLocked(std::chrono::steady_clock::time_point now) {
  bool grown = false;
  for (auto& loop : loops_) {
    const auto peak =
        loop->peak.exchange(loop->busy.load(std::memory_order_acquire), std::memory_order_relaxed);
    const auto keep = peak + 1;
    const auto staying = loop->running.load(std::memory_order_acquire) -
                         loop->leaving.load(std::memory_order_acquire);
    for (auto n = staying; n > keep; --n) {
      loop->leaving.fetch_add(1, std::memory_order_acq_rel);
      asio::post(loop->ioc, [&loop = *loop] {
        loop.leaving.fetch_sub(1, std::memory_order_acq_rel);
        auto running = loop.running.load();
        do {
          if (loop.handlers.load() + 1 >= running) return;
        } while (!loop.running.compare_exchange_weak(running, running - 1));
        throw LeaveLoop{};
      });
    }
    grown = grown || loop->running.load(std::memory_order_acquire) > 1;
  }
  return grown ? now + thread_idle_ : std::chrono::steady_clock::time_point::max();
}

void Core::StopThreads() {
  std::map<std::thread::id, std::thread> threads;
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
  for (auto& [id, t] : threads) t.join();
}

std::uint64_t Core::Register(std::weak_ptr<Connection> c) {
  const Connection* conn = c.lock().get();
  std::lock_guard<std::mutex> lock(mu_);
  const auto id = next_id_++;
  conns_.emplace(id, Entry{std::move(c), conn});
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
  for (auto& [id, entry] : conns_) {
    if (auto c = entry.weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

ConnectionSlot::ConnectionSlot(Core& core) : core_(&core) { core.open_.fetch_add(1); }

void ConnectionSlot::Release() {
  if (core_ != nullptr) std::exchange(core_, nullptr)->FreeSlot();
}

void Core::FreeSlot() {
  open_.fetch_sub(1);
  Wake(kWatchSlots);
}

void Core::MarkIdle(Connection& c, std::chrono::nanoseconds after) {
  if (c.idle_since.load(std::memory_order_relaxed) != 0) return;
  const auto since = CoarseTicks() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(after).count();
  c.progress.busy_since.store(0);
  c.idle_since.store(std::max<std::int64_t>(since, 1));
  Wake(kWatchIdle);
}

void Core::RestartProgress(Connection& c) {
  Progress& p = c.progress;
  const auto now = CoarseTicks();
  p.bytes.store(0);
  p.moved_at.store(now);
  if (p.holder.load(std::memory_order_relaxed) == Progress::kServer) p.server_since = now;
  p.busy_since.store(now);
}

// Sequentially consistent with the arming and the look of the accept side:
// either it sees the change, or the change sees it waiting.
void Core::Wake(int event) {
  if (watch_.load() < event) return;
  if (watch_.exchange(0) != 0 && waker_) waker_();
}

// The choice is a hint read without the strands; the connection decides on
// its own strand whether it is still idle. The chosen one is marked busy so
// that it is not chosen twice.
bool Core::EvictIdlest() {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Entry* oldest = nullptr;
    std::int64_t oldest_since = 0;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (const auto& [id, entry] : conns_) {
      const auto since = entry.conn->idle_since.load();
      if (since != 0 && since <= now && (oldest == nullptr || since < oldest_since)) {
        oldest = &entry;
        oldest_since = since;
      }
    }
    if (oldest == nullptr) return false;
    victim = oldest->weak.lock();
  }
  // Gone meanwhile: its slot frees with it.
  if (!victim) return true;
  // Busy, but not yet counting progress: the strand starts that if it was
  // not idle after all, so that it can still be reclaimed.
  victim->idle_since.store(0);
  asio::post(victim->Executor(), [this, victim] {
    if (victim->Evict()) return;
    MarkBusy(*victim);
    Wake(kWatchSlots);
  });
  return true;
}

namespace {

// Where a busy connection stands for reclaiming.
struct Standing {
  bool stalled = false;
  std::int64_t still = 0;  // ticks without a byte moved
  double rate = 0;         // bytes a second since it became busy
  bool writer = false;     // a handler blocked writing to it holds its strand
};

// Nothing unless the connection qualifies. The fields are read one by one
// while the strand may change them: a hint, which the strand confirms.
std::optional<Standing> Assess(const Connection& c, const ReclaimPolicy& policy, std::int64_t now) {
  const Progress& p = c.progress;
  const int holder = p.holder.load();
  if (holder == Progress::kNone || holder == Progress::kServer || c.idle_since.load() != 0) {
    return std::nullopt;
  }
  const auto since = p.busy_since.load();
  if (since == 0) return std::nullopt;
  const auto ticks = [](std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  };
  Standing s;
  s.writer = holder == Progress::kWriter;
  s.still = now - p.moved_at.load();
  if (s.still >= ticks(policy.stalled)) {
    s.stalled = true;
    return s;
  }
  const auto busy = now - since;
  if (busy < ticks(policy.grace) || busy <= 0) return std::nullopt;
  s.rate = static_cast<double>(p.bytes.load()) /
           std::chrono::duration<double>(std::chrono::steady_clock::duration(busy)).count();
  if (s.rate >= static_cast<double>(policy.min_rate)) return std::nullopt;
  return s;
}

// The longest stalled first; failing that, the slowest.
bool MovesLess(const Standing& a, const Standing& b) {
  if (a.stalled != b.stalled) return a.stalled;
  return a.stalled ? a.still > b.still : a.rate < b.rate;
}

std::int64_t NowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

bool Core::Reclaimable(const Connection& c) const {
  return Assess(c, reclaim, NowTicks()).has_value();
}

// As for the idlest, the choice is a hint that the connection confirms on
// its strand, with one exception: a handler blocked writing to the chosen
// connection holds that strand, so its write is ended from here first.
bool Core::ReclaimSlowest() {
  std::shared_ptr<Connection> victim;
  Standing chosen;
  {
    const auto now = NowTicks();
    std::lock_guard<std::mutex> lock(mu_);
    const Entry* slowest = nullptr;
    for (const auto& [id, entry] : conns_) {
      const auto standing = Assess(*entry.conn, reclaim, now);
      if (standing && (slowest == nullptr || MovesLess(*standing, chosen))) {
        slowest = &entry;
        chosen = *standing;
      }
    }
    if (slowest == nullptr) return false;
    victim = slowest->weak.lock();
  }
  if (!victim) return true;
  if (chosen.writer) victim->Abort();
  asio::post(victim->Executor(), [this, victim] {
    if (!victim->Reclaim()) Wake(kWatchSlots);
  });
  return true;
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
