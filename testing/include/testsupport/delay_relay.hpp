#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace testsupport {

// A TCP relay on 127.0.0.1 that makes a loopback connection look like a far
// link: every connection it accepts is forwarded to 127.0.0.1:target_port,
// each direction with its own one-way delay and rate. A byte read at t is
// written no earlier than t + delay, at the direction's pace. Each direction
// holds at most Buffer(link) bytes and stops reading its source while full,
// so senders are held back by TCP as on a real link. End of stream follows
// the bytes before it; a failure on either side closes both.
class DelayRelay {
 public:
  struct Link {
    std::chrono::microseconds delay{};
    std::uint64_t rate = 0;  // bytes per second; 0: unlimited
  };

  // upstream: client to target; downstream: target to client.
  DelayRelay(std::uint16_t target_port, Link upstream, Link downstream);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }

  // What a direction holds at most: its bandwidth-delay product and a queue.
  [[nodiscard]] static std::size_t Buffer(const Link& link);

 private:
  struct Session {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void Reap();

  const std::uint16_t target_port_;
  const Link upstream_;
  const Link downstream_;
  int listener_ = -1;
  int stop_fd_ = -1;  // an eventfd: readable once the relay stops
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::list<Session> sessions_;
  std::thread acceptor_;
};

}  // namespace testsupport
