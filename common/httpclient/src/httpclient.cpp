#include "common/httpclient/httpclient.hpp"

namespace common::httpclient {
namespace {

constexpr std::size_t kMaxIdleConnections = 16;

// Whole milliseconds, rounded up so that a short limit never becomes none.
std::chrono::milliseconds CeilMillis(std::chrono::nanoseconds d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace

Option WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Options& o) {
    if (timeout > std::chrono::nanoseconds::zero()) o.timeout = timeout;
  };
}

Option WithTLSHandshakeTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Options& o) {
    if (timeout > std::chrono::nanoseconds::zero()) o.tls_handshake_timeout = timeout;
  };
}

Result<Client> New(const tlsconfig::ClientConfig& tls, const std::vector<Option>& options) {
  Options o;
  for (const auto& apply : options) {
    if (apply) apply(o);
  }
  platform::http::ClientOptions c;
  c.tls = tls;
  c.timeout = CeilMillis(o.timeout);
  c.connect_timeout = CeilMillis(o.tls_handshake_timeout);
  c.proxy.reset();
  c.http_version = platform::http::HttpVersion::kHttp11;
  // A service shares one client between its pools (the bridge's command and
  // response workers, 16 together): keep a connection for each of them, so
  // that a burst does not close connections it opens again the next moment.
  c.max_idle = kMaxIdleConnections;
  return Client::New(std::move(c));
}

Result<Client> NewDefault() {
  return New(tlsconfig::ClientConfig{}, {WithTimeout(kDefaultTimeout)});
}

}  // namespace common::httpclient
