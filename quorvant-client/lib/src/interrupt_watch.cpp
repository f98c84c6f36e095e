/*
 * Runs a background thread that calls a supplied check at a fixed interval and, once it answers
 * true, requests a stop through source_ and ends.
 */
#include "quorvant_client/interrupt_watch.hpp"

#include <exception>
#include <utility>

namespace DeployerClient {

InterruptWatch::InterruptWatch(std::function<bool()> must_end, std::chrono::milliseconds interval)
    : must_end_(std::move(must_end)),
      interval_(interval),
      thread_([this](std::stop_token stop) { watch(std::move(stop)); }) {}

void InterruptWatch::watch(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    bool end = false;
    try {
      end = must_end_();
    } catch (const std::exception&) {
      // A check that cannot answer leaves the transfers to their own time-outs.
    }
    if (end) {
      source_.request_stop();
      return;
    }
    // The predicate is constantly false, so only the time-out or a stop request ends the wait;
    // spurious wake-ups do not trigger an early check.
    wake_.wait_for(lock, stop, interval_, [] { return false; });
  }
}

}  // namespace DeployerClient
