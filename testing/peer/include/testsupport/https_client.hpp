#pragma once

// A minimal libcurl client for tests of HTTPS servers: one request, TLS
// material in memory, HTTP/1.1 or HTTP/2, optional live view of the body.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct FetchOptions {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::string ca_pem;                // trusted roots; the server name is always checked
  std::string cert_pem;              // client certificate (empty: none)
  std::string key_pem;
  bool http2 = false;  // ask for h2 through ALPN, else HTTP/1.1 only
  std::chrono::milliseconds timeout{10000};
  // Called with each piece of the body as it arrives; return false to abort.
  std::function<bool(std::string_view)> on_data;
};

struct FetchResult {
  int curl_code = 0;  // CURLE_OK is 0
  std::string error;  // curl's text when curl_code != 0
  long status = 0;
  long http_version = 0;             // 11 or 2
  std::vector<std::string> headers;  // raw header lines of the final response, trimmed
  std::string body;

  [[nodiscard]] bool ok() const { return curl_code == 0; }
  // First value of a response header (case-insensitive), empty when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
};

FetchResult Fetch(const std::string& url, const FetchOptions& options = {});

}  // namespace testsupport
