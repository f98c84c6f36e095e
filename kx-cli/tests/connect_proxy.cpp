/*
 * Listens on a loopback port and runs one acceptor thread, which starts a relay thread for each
 * accepted client. A relay reads the request head, records the CONNECT target, answers 200, then
 * copies bytes both ways between the client and target_port_, whatever host was named. The
 * acceptor and the copy loops poll the same wake pipe; the destructor writes one byte that nobody
 * reads, so it stays readable and ends them all. mu_ guards targets_ and relays_, which several
 * threads touch.
 */
#include "connect_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace kxcli::testing {

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

ConnectProxy::ConnectProxy(std::uint16_t target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname below reads the choice back for Port().
  sockaddr_in addr = Loopback(0);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("connect proxy: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("connect proxy: pipe");
  wake_rd_ = fds[0];
  wake_wr_ = fds[1];
  // Started last, since the thread uses the listening socket and the wake pipe at once.
  acceptor_ = std::thread([this] { Accept(); });
}

ConnectProxy::~ConnectProxy() {
  (void)!::write(wake_wr_, "x", 1);
  // The acceptor is what adds to relays_, so once it has ended the vector can be walked without
  // mu_. Holding mu_ across the joins could deadlock, because a relay takes it to record its
  // target.
  acceptor_.join();
  for (auto& t : relays_) t.join();
  ::close(listen_fd_);
  ::close(wake_rd_);
  ::close(wake_wr_);
}

void ConnectProxy::Accept() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_rd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if ((p[1].revents & POLLIN) != 0) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    relays_.emplace_back([this, client] { Relay(client); });
  }
}

std::vector<std::string> ConnectProxy::ConnectTargets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void ConnectProxy::Relay(int client) {
  // Read one byte at a time so that nothing after the blank line is consumed; those bytes belong
  // to the tunnel and must reach the peer.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
  std::string target;
  // For "CONNECT localhost:443 HTTP/1.1" the second space is at 21, so 21 - 8 = 13 characters are
  // taken: "localhost:443". Any other method leaves the target empty, and the connection is closed
  // without an answer.
  if (head.rfind("CONNECT ", 0) == 0) target = head.substr(8, head.find(' ', 8) - 8);
  {
    // Recorded before the 200 goes out, so a client that has seen the answer finds its target in
    // ConnectTargets().
    std::lock_guard lock(mu_);
    targets_.push_back(target);
  }
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (target.empty() || ::write(client, ok.data(), ok.size()) != static_cast<ssize_t>(ok.size())) {
    ::close(client);
    return;
  }
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(target_port_);
  if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[16384];
    for (bool open = true; open;) {
      pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_rd_, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if ((p[2].revents & POLLIN) != 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        // Hang-up and error are read too: read then returns the remaining data, or 0 or -1, which
        // ends the relay in both directions.
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          break;
        }
        int to = i == 0 ? server : client;
        // A write may take only part of the buffer, so it repeats from off until all n bytes are
        // passed on.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) {
            open = false;
            break;
          }
          off += w;
        }
      }
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace kxcli::testing
