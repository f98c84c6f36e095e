#pragma once

// A TLS client driven by hand, for tests that send what no HTTP client
// would: torn requests, endless bodies, raw HTTP/2 frames.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace testsupport {

struct RawTlsOptions {
  std::string ca_pem;    // trusted roots; the server's name is not checked
  std::string cert_pem;  // client certificate, empty for none
  std::string key_pem;
  std::string alpn = "http/1.1";  // "h2" for HTTP/2
};

class RawTlsClient {
 public:
  // Connects to 127.0.0.1:port and shakes hands; Error() tells why not.
  RawTlsClient(std::uint16_t port, const RawTlsOptions& options);
  ~RawTlsClient();
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  [[nodiscard]] bool Ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& Error() const { return error_; }

  // False once the connection failed.
  bool Send(std::string_view bytes);
  // Sends `piece` again and again until the server answers, the connection
  // fails or `max_bytes` have gone; true when an answer is waiting.
  bool SendUntilAnswered(std::string_view piece, std::size_t max_bytes);
  // True when bytes (or the end) can be read within `wait`.
  [[nodiscard]] bool Readable(std::chrono::milliseconds wait);
  // Reads until `text` has arrived (true) or the connection ends (false).
  bool ReadUntil(std::string_view text);
  // Everything until the server closes.
  std::string ReadAll();
  // Waits for bytes and adds them to Received(); false at the end.
  bool ReadSome();
  [[nodiscard]] const std::string& Received() const { return received_; }
  void Clear() { received_.clear(); }

 private:
  std::string error_;
  std::string received_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace testsupport

namespace testsupport {

// Posts to `path` the two bodies every service refuses with 413, each on a
// connection of its own: an announced length far past any limit with one
// byte of it, and a chunked body without end. Empty when both were refused
// and their connections ended; else what happened.
std::string CheckBodiesRefused(std::uint16_t port, const RawTlsOptions& options,
                               const std::string& path);

}  // namespace testsupport
