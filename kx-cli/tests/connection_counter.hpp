#pragma once

// A TCP relay on 127.0.0.1 that counts the connections clients open through
// it, so a test can see how many TLS handshakes a tool attempted. As an HTTP
// proxy it first takes the client's CONNECT request, records its target and
// answers 200, whatever host it names.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxcli::testing {

class ConnectionCounter {
 public:
  // Relays every connection to 127.0.0.1:target_port; throws when it cannot listen.
  explicit ConnectionCounter(std::uint16_t target_port, bool proxy = false);
  ~ConnectionCounter();
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  [[nodiscard]] int Connections() const { return connections_.load(); }
  // The targets of the CONNECT requests received.
  [[nodiscard]] std::vector<std::string> ConnectTargets() const;

 private:
  void Accept();
  void Relay(int client);

  std::uint16_t target_port_;
  bool proxy_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_rd_ = -1;
  int wake_wr_ = -1;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace kxcli::testing
