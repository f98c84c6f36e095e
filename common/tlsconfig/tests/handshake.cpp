/*
 * Runs a server and a client against each other over a socket pair, the server on a new thread and
 * the client on the calling one. After the handshake the server sends a short greeting, and
 * success requires that the client has read it. Both threads fill one result but write different
 * fields, and the server's outcome is read only after the join.
 */
#include "handshake.hpp"

#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <stdexcept>
#include <thread>

namespace common::tlsconfig::testing {
namespace {

constexpr std::string_view kGreeting = "ok";

// Empties the error queue, oldest entry first. OpenSSL keeps one queue per thread, so each side
// must call this on its own thread. The queue can be empty after a failure, for instance when the
// peer just closed, hence the fallback text.
std::string ErrorText() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    if (!text.empty()) text += "; ";
    text += buf.data();
  }
  return text.empty() ? "failed" : text;
}

void SetTimeout(int fd) {
  // Ten seconds without progress makes a read or write fail, so a stuck side cannot block the join
  // for good.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

HandshakeResult Handshake(SSL_CTX* server, SSL_CTX* client, const std::string& host) {
  // A side that gives up closes its socket while the other may still write.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
  SetTimeout(fds[0]);
  SetTimeout(fds[1]);
  HandshakeResult r;
  bool serverDone = false;

  std::thread serverSide([&r, &serverDone, server, fd = fds[0]] {
    SSL* ssl = SSL_new(server);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      r.server_saw_client_cert = SSL_get0_peer_certificate(ssl) != nullptr;
      serverDone = SSL_write(ssl, kGreeting.data(), static_cast<int>(kGreeting.size())) > 0;
      SSL_shutdown(ssl);
    } else {
      r.server_error = ErrorText();
    }
    SSL_free(ssl);
    ::shutdown(fd, SHUT_RDWR);
  });

  SSL* ssl = SSL_new(client);
  SSL_set_fd(ssl, fds[1]);
  // This sends the name to the server (SNI); the next call sets the name the certificate must
  // match. Neither does the other's work.
  SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(host.c_str()));
  SSL_set1_host(ssl, host.c_str());
  bool clientDone = false;
  if (SSL_connect(ssl) == 1) {
    // Under TLS 1.3 a refused client certificate shows only on the next read.
    std::array<char, 8> buf{};
    const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    clientDone = n > 0 && std::string_view(buf.data(), static_cast<std::size_t>(n)) == kGreeting;
    if (clientDone) {
      r.version = SSL_get_version(ssl);
      r.cipher = SSL_get_cipher_name(ssl);
    } else {
      r.client_error = ErrorText();
    }
  } else {
    r.client_error = ErrorText();
  }
  SSL_free(ssl);
  ::shutdown(fds[1], SHUT_RDWR);
  // The descriptors stay open until the thread has ended, since it still uses fds[0]. The join
  // also makes its writes to r and serverDone visible here.
  serverSide.join();
  ::close(fds[0]);
  ::close(fds[1]);
  r.ok = clientDone && serverDone;
  return r;
}

}  // namespace common::tlsconfig::testing
