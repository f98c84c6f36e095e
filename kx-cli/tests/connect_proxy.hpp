#pragma once

// An HTTP CONNECT proxy on 127.0.0.1: it takes the client's CONNECT request,
// records its target, answers 200 whatever host it names, and relays the
// connection to the peer.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxcli::testing {

class ConnectProxy {
 public:
  // Relays every connection to 127.0.0.1:target_port; throws when it cannot listen.
  explicit ConnectProxy(std::uint16_t target_port);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // The targets of the CONNECT requests received.
  [[nodiscard]] std::vector<std::string> ConnectTargets() const;

 private:
  void Accept();
  void Relay(int client);

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_rd_ = -1;
  int wake_wr_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace kxcli::testing
