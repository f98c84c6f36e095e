#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

namespace DeployerClient {

// Records SIGINT and SIGTERM while it exists, instead of letting them end the
// process; the polling loop asks between its requests. The handlers run only
// inside stopped() and killed(), on the caller's thread.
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

  bool stopped_ = false;
  bool killed_ = false;
  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
};

}  // namespace DeployerClient
