#pragma once

// One request for tests of HTTPS servers, on the project's HTTP client: TLS
// material in memory, HTTP/1.1 or HTTP/2, optional live view of the body.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.hpp"

namespace testsupport {

struct FetchOptions {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::string ca_pem;                // trusted roots (empty: the system's); names always checked
  std::string cert_pem;              // client certificate (empty: none), sent whenever asked for
  std::string key_pem;
  bool http2 = false;  // ask for h2 through ALPN, else HTTP/1.1 only
  std::chrono::milliseconds timeout{10000};
  // Called with each piece of the body as it arrives; false ends the transfer.
  std::function<bool(std::string_view)> on_data;
};

struct FetchResult {
  std::string error;  // why no answer came; empty when one did
  int status = 0;
  int http_version = 0;             // 11 or 2
  platform::http::Headers headers;  // of the final response
  std::string body;

  [[nodiscard]] bool ok() const { return error.empty(); }
  // First value of a response header (case-insensitive), empty when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
};

FetchResult Fetch(const std::string& url, const FetchOptions& options = {});

}  // namespace testsupport
