#pragma once

#include <atomic>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

namespace DeployerClient {

// Records SIGINT and SIGTERM while it exists, instead of letting them end the
// process; the polling loop asks between its requests. The handlers run only
// inside stopped() and killed(), on the caller's thread. Safe to ask from more
// than one thread (an InterruptWatch asks while the run waits for a request):
// one poll at a time, and the flags are atomic.
class SignalLatch {
 public:
  SignalLatch();
  SignalLatch(const SignalLatch&) = delete;
  SignalLatch& operator=(const SignalLatch&) = delete;

  // Whether the first interrupt has arrived.
  bool stopped();
  // Whether a second interrupt has arrived.
  bool killed();

  void stop_handler(const boost::system::error_code& error, int signal_number);
  void kill_handler(const boost::system::error_code& error, int signal_number);

 private:
  void poll();

  std::atomic<bool> stopped_ = false;
  std::atomic<bool> killed_ = false;
  std::mutex poll_mutex_;
  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
};

}  // namespace DeployerClient
