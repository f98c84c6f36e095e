#pragma once

// The one worker pool of the services: a bounded queue that producers offer
// to without ever waiting, a fixed set of worker threads, and the stop that
// refuses new items, lets the workers take what is left and joins them.
// Each pool keeps its own lines, refusals and item handling.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/logger/logger.hpp"
#include "common/service/idle_trim.hpp"
#include "core/bounded_queue.hpp"
#include "core/context.hpp"

namespace common::service {

// The lines of one pool's life; the start line carries `pool_size` and the
// pool's own start fields, the worker lines `worker_id`.
struct PoolTexts {
  std::string_view module;
  std::string_view starting;        // Info
  std::string_view shutting_down;   // Info
  std::string_view stopped;         // Info
  std::string_view worker_started;  // Debug
  std::string_view worker_stopped;  // Debug
};

// What a pool does besides the common start and stop.
struct PoolHooks {
  // Fields of the start line after `pool_size` (alternating keys and values).
  std::vector<logger::Value> start_fields;
  // After the shutting-down line, before the queue closes.
  std::function<void()> stopping;
  // After every worker has been joined, before the stopped line.
  std::function<void()> drained;
};

template <class T>
class WorkerPool {
 public:
  using Offer = typename BoundedQueue<T>::Offer;

  WorkerPool(std::shared_ptr<logger::Interface> log, PoolTexts texts, int workers,
             std::size_t capacity)
      : log_(std::move(log)), texts_(texts), workers_(workers), queue_(capacity) {}
  ~WorkerPool() { queue_.Close(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Never waits: kFull when every slot is taken, kClosed once the pool has
  // stopped.
  [[nodiscard]] Offer TryPush(T item) {
    std::shared_lock lock(stopMu_);
    return queue_.TryPush(std::move(item));
  }

  // As TryPush; onFull runs for a refused item while the pool cannot stop,
  // so whatever it starts is seen by the stop's `drained` hook.
  template <class OnFull>
  [[nodiscard]] Offer TryPush(T item, OnFull&& onFull) {
    std::shared_lock lock(stopMu_);
    const Offer offer = queue_.TryPush(std::move(item));
    if (offer == Offer::kFull) std::forward<OnFull>(onFull)();
    return offer;
  }

  [[nodiscard]] std::size_t Depth() const { return queue_.Size(); }
  [[nodiscard]] std::size_t Capacity() const { return queue_.Capacity(); }
  [[nodiscard]] int Workers() const { return workers_; }

  // Runs the workers until ctx ends, each calling process(ctx, index, item)
  // for one item at a time, each marked as work on ProcessActivity(); then
  // refuses new items, lets the workers take what is queued (process sees
  // the ended ctx and drops it) and joins them.
  template <class Process>
  void Run(const Context& ctx, Process process, const PoolHooks& hooks = {}) {
    std::vector<logger::Value> fields{"pool_size", workers_};
    fields.insert(fields.end(), hooks.start_fields.begin(), hooks.start_fields.end());
    log_->LogFields(logger::Level::kInfo, texts_.starting, texts_.module, std::move(fields));

    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(workers_));
    for (int i = 0; i < workers_; ++i) {
      threads.emplace_back([this, &ctx, &process, i] {
        log_->Debug(texts_.worker_started, texts_.module, "worker_id", i);
        while (auto item = queue_.Pop()) {
          const ActivityScope work(ProcessActivity());
          process(ctx, i, *item);
        }
        log_->Debug(texts_.worker_stopped, texts_.module, "worker_id", i);
      });
    }
    ctx.Wait();
    log_->Info(texts_.shutting_down, texts_.module);
    if (hooks.stopping) hooks.stopping();
    {
      std::unique_lock lock(stopMu_);
      queue_.Close();
    }
    for (auto& t : threads) t.join();
    if (hooks.drained) hooks.drained();
    log_->Info(texts_.stopped, texts_.module);
  }

 private:
  std::shared_ptr<logger::Interface> log_;
  const PoolTexts texts_;
  const int workers_;
  BoundedQueue<T> queue_;
  // Held shared while an item is offered, exclusive while the queue closes.
  std::shared_mutex stopMu_;
};

}  // namespace common::service
