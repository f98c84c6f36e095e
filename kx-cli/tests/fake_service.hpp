#pragma once

// A small scripted HTTPS service on 127.0.0.1 for the tools' black-box
// tests: one request per connection, answers chosen by a handler, every
// request and handshake recorded.

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kxcli::testing {

struct Exchange {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] std::string Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::string body;
};

class FakeService {
 public:
  using Handler = std::function<Reply(const Exchange&)>;

  // Throws std::runtime_error when the server cannot start.
  FakeService(const std::string& cert_pem, const std::string& key_pem, Handler handler);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::vector<Exchange> Requests() const;
  // TCP connections accepted, and TLS handshakes that completed.
  [[nodiscard]] int Connections() const;
  [[nodiscard]] int Handshakes() const;

 private:
  void Loop();
  void Serve(int fd);

  std::shared_ptr<SSL_CTX> ctx_;
  Handler handler_;
  int listen_fd_ = -1;
  int wake_rd_ = -1;
  int wake_wr_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Exchange> requests_;
  int connections_ = 0;
  int handshakes_ = 0;
  std::thread thread_;
};

}  // namespace kxcli::testing
