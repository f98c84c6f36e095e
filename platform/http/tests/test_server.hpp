#pragma once

// A small blocking HTTPS/1.1 server for the client's tests: one thread per
// connection, keep-alive, counts TLS handshakes, and lets handlers block or
// stream.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/headers.hpp"

namespace platform::http::testing {

struct ServerRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  std::string client_cert_cn;  // empty when the client presented none
};

class TestServer;

class Responder {
 public:
  void Send(int status, const Headers& headers, std::string_view body);
  // Chunked response, written piece by piece; false once the peer is gone.
  void StartChunked(int status, const Headers& headers);
  bool WriteChunk(std::string_view data);
  void EndChunked();
  // Blocks until the server stops or the client closes the connection;
  // true if that happened within the timeout.
  bool WaitForClose(std::chrono::milliseconds timeout);

 private:
  friend class TestServer;
  Responder(SSL* ssl, int fd, TestServer* server) : ssl_(ssl), fd_(fd), server_(server) {}
  bool Write(std::string_view data);
  SSL* ssl_;
  int fd_;
  TestServer* server_;
};

using Handler = std::function<void(const ServerRequest&, Responder&)>;

struct TestServerOptions {
  std::string cert_pem;  // chain, leaf first
  std::string key_pem;
  // When set, client certificates are verified against it.
  std::string client_ca_pem;
  bool require_client_cert = false;
  // Issuer names sent in the certificate request; empty: client_ca_pem's.
  std::string advertised_ca_pem;
  int max_version = 0;  // e.g. TLS1_2_VERSION; 0: no maximum
};

class TestServer {
 public:
  TestServer(const TestServerOptions& options, Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  // https://localhost:<port><path>
  [[nodiscard]] std::string Url(std::string_view path = "/") const;
  [[nodiscard]] int Handshakes() const { return handshakes_.load(); }
  [[nodiscard]] int Requests() const { return requests_.load(); }

 private:
  friend class Responder;
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, &SSL_CTX_free};
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> handshakes_{0};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace platform::http::testing
