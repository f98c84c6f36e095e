#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/result.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/tls.hpp"

// The one outbound HTTP(S) client of the project, on libcurl. Verification is
// always on, no redirect is followed, no proxy is used unless asked for, and
// no time limit applies unless set. Connections are kept and reused between
// requests of one client.
namespace platform::http {

struct Response;

enum class HttpVersion {
  kDefault,  // HTTP/2 over TLS when the server offers it, else HTTP/1.1
  kHttp11,
  kHttp2,  // over TLS through ALPN
};

struct Request {
  std::string method = "GET";  // a token
  std::string url;
  Headers headers;   // each checked with CheckHeader; refused when bad
  std::string body;  // sent when not empty, or for POST, PUT and PATCH

  // Called once the final response head (status and headers) has arrived,
  // before any body. Returning false ends the transfer (Do then succeeds with
  // what it has).
  std::function<bool(const Response&)> on_headers;
  // When set, body bytes go here as they arrive instead of into
  // Response::body. Returning false ends the transfer (Do then succeeds).
  std::function<bool(std::string_view chunk)> on_body;
};

struct Response {
  int status = 0;
  std::string reason;  // reason phrase of the status line, or StatusText(status)
  Headers headers;     // of the final response, in order
  std::string body;
  // Connections this request had to open (0 when it reused a kept one).
  long new_connections = 0;
  HttpVersion version = HttpVersion::kDefault;  // kHttp11 or kHttp2 once answered

  // "200 OK".
  [[nodiscard]] std::string StatusLine() const;
};

// What kind of failure a transfer error is, for callers that act on it.
enum class TransferErrorKind {
  kOther,
  kUnsupportedProtocol,  // the URL's scheme is not one the core speaks
  kResolve,              // the host (or proxy) name did not resolve
  kConnect,              // no connection could be made
  kTimeout,              // a time limit of the options passed
};

// Attached to transfer errors of Do (Error::As<TransferError>()).
struct TransferError {
  TransferErrorKind kind = TransferErrorKind::kOther;
  int curl_code = 0;       // CURLcode
  std::string code_text;   // curl's text for the code, e.g. "Unsupported protocol"
  long verify_result = 0;  // X509_V_* result of the server's verification, 0 if none
  CertPtr peer_leaf;       // the server's certificate, when the handshake got that far
};

// Proxies for requests, Go-style: https URLs use https_proxy, http URLs
// http_proxy (empty: direct); hosts matched by no_proxy (curl's syntax:
// comma-separated hosts, domains, IPs, CIDRs, "*") and the local host
// (localhost, loopback addresses) are always reached directly. A proxy
// without a scheme is an http:// proxy.
struct ProxySettings {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each upper case first, then lower case.
  [[nodiscard]] static ProxySettings FromEnvironment();

  // Whether a request to host (a name or an IP address, IPv6 without brackets)
  // over scheme goes through a proxy by these settings.
  [[nodiscard]] bool UsesProxy(std::string_view scheme, std::string_view host) const;
};

enum Protocol : unsigned {
  kHttp = 1,
  kHttps = 2,
};

struct ClientOptions {
  TlsOptions tls;
  // Zero: no limit. `timeout` bounds the whole request, body included.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds timeout{0};
  std::optional<ProxySettings> proxy;   // none: always direct
  unsigned protocols = kHttp | kHttps;  // URL schemes allowed (Protocol bits)
  HttpVersion http_version = HttpVersion::kDefault;
  // Idle transfer slots (each keeping its connections) held for reuse.
  std::size_t max_idle = 8;
};

struct ClientStats {
  std::uint64_t requests = 0;
  std::uint64_t connections = 0;  // connections opened, one TLS handshake each
};

// Thread-safe; copies share connections and TLS material.
class Client {
 public:
  // Loads everything the client needs into memory: later changes to the
  // files the material came from have no effect. Errors: "invalid cipher
  // list", "host name check off without a verify hook", "client certificate
  // without key", or why OpenSSL cannot be loaded (see OpenSsl()).
  [[nodiscard]] static common::Result<Client> New(ClientOptions options);

  // Runs one request. The context ends it promptly: the error is then the
  // context's own (Is(common::Canceled()) or Is(common::DeadlineExceeded())).
  // A bad method, URL or header is refused before anything is sent. Transfer
  // failures carry curl's text and a TransferError; a failing verify hook
  // gives the hook's error. HTTP error statuses are responses, not errors.
  [[nodiscard]] common::Result<Response> Do(const common::Context& ctx,
                                            const Request& request) const;

  [[nodiscard]] ClientStats Stats() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
