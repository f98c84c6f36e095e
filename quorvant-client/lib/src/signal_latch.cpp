#include "quorvant_client/signal_latch.hpp"

#include <csignal>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace DeployerClient {

SignalLatch::SignalLatch() : io_(1), signals_(io_) {
  boost::system::error_code error;
  signals_.add(SIGINT, error);
  if (!error) {
    signals_.add(SIGTERM, error);
  }
  if (error) {
    throw boost::system::system_error(error, "add");
  }
  signals_.async_wait(
      [this](const boost::system::error_code& e, int number) { stop_handler(e, number); });
}

bool SignalLatch::stopped() {
  if (!stopped_) {
    poll();
  }
  return stopped_;
}

bool SignalLatch::killed() {
  if (!killed_) {
    poll();
  }
  return killed_;
}

void SignalLatch::poll() {
  // io_context::restart may not overlap a poll of another thread.
  const std::lock_guard lock(poll_mutex_);
  try {
    io_.poll();
  } catch (const boost::system::system_error& e) {
    throw boost::system::system_error(e.code(), "poll");
  }
  // A drained loop stays stopped until restarted; later polls must still see
  // signals that arrive afterwards.
  io_.restart();
}

void SignalLatch::stop_handler(const boost::system::error_code& error, int /*signal_number*/) {
  if (error == boost::asio::error::operation_aborted) {
    return;
  }
  stopped_ = true;
  signals_.async_wait(
      [this](const boost::system::error_code& e, int number) { kill_handler(e, number); });
}

void SignalLatch::kill_handler(const boost::system::error_code& error, int /*signal_number*/) {
  if (error == boost::asio::error::operation_aborted) {
    return;
  }
  killed_ = true;
}

}  // namespace DeployerClient
