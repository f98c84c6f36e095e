#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace brakel::curl {

// URL schemes a client may use (bits of set_supported_protocols).
namespace protocols {
inline constexpr long HTTP = 1;
inline constexpr long HTTPS = 2;
}  // namespace protocols

// A transport failure, with the transport's message: exactly "Unsupported
// protocol" for a URL whose scheme the client does not allow.
class http_exception : public std::runtime_error {
 public:
  explicit http_exception(const std::string& message);
  ~http_exception() override;
};

class request {
 public:
  explicit request(std::string url);

  void add_header(std::string name, std::string value);
  void body(std::string text, std::string content_type);

  const std::string& url() const { return url_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

class response {
 public:
  response() = default;
  response(int status, std::string body) : status_(status), body_(std::move(body)) {}

  // 0 for a response that never arrived: outside 200 to 299.
  int status_code() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  std::string body_;
};

// HTTPS transfers on the project's HTTP core: the server is verified against the
// CA file, host name included; HTTP error statuses are returned, not raised.
class client {
 public:
  static constexpr std::chrono::milliseconds default_connect_timeout{30000};

  client();
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  void set_ca_cert(std::string path);
  void set_supported_protocols(long mask);
  void set_connect_timeout(std::chrono::milliseconds timeout);
  // Once a stop of the token is requested, the transfer in progress and every
  // later one end with the http_exception "request interrupted", so a hung
  // service cannot keep an interrupted tool waiting.
  void set_stop_token(std::stop_token token);

  response get(const request& req);
  response post(const request& req);

 private:
  struct state;
  response perform(const char* method, const request& req);

  std::unique_ptr<state> state_;
};

}  // namespace brakel::curl
