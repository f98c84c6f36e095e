/*
 * Runs GET and POST requests through the platform HTTP client and turns its error results into
 * http_exception. The settings live in the state object; the first transfer builds a core client
 * from them and later ones reuse it. Changing the CA file, the protocols or the connect timeout
 * drops the core, so the next transfer builds one with the new values. The stop token is read at
 * each transfer instead and needs no rebuild.
 */
#include "brakel/curl.hpp"

#include <optional>
#include <stop_token>

#include "brakel/file_util.hpp"
#include "core/context.hpp"
#include "core/strings.hpp"
#include "platform/http/client.hpp"

namespace brakel::curl {
namespace {

namespace http = platform::http;

bool starts_with_https(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  return common::EqualFold(std::string_view(url).substr(0, scheme.size()), scheme);
}

}  // namespace

struct client::state {
  std::string ca_cert;
  unsigned protocols = http::kHttp | http::kHttps;
  std::chrono::milliseconds connect_timeout = default_connect_timeout;
  std::stop_token stop;
  // Built at the first transfer and kept, so that polling reuses connections.
  std::optional<http::Client> core;
  // Set while the core is built, when the CA file gives no certificate, and kept with it: HTTPS
  // transfers fail with this message until a setter drops the core.
  std::optional<std::string> setup_error;
};

http_exception::http_exception(const std::string& message) : std::runtime_error(message) {}
http_exception::~http_exception() = default;

request::request(std::string url) : url_(std::move(url)) {}

void request::add_header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

void request::body(std::string text, std::string content_type) {
  body_ = std::move(text);
  add_header("Content-Type", std::move(content_type));
}

client::client() : state_(std::make_unique<state>()) {}
// Defined here because unique_ptr needs the complete state type to delete it.
client::~client() = default;

void client::set_ca_cert(std::string path) {
  state_->ca_cert = std::move(path);
  state_->core.reset();
}

void client::set_supported_protocols(long mask) {
  // Bits other than HTTP and HTTPS are dropped.
  state_->protocols = static_cast<unsigned>(mask) & (http::kHttp | http::kHttps);
  state_->core.reset();
}

void client::set_connect_timeout(std::chrono::milliseconds timeout) {
  state_->connect_timeout = timeout;
  state_->core.reset();
}

void client::set_stop_token(std::stop_token token) { state_->stop = std::move(token); }

response client::get(const request& req) { return perform("GET", req); }

response client::post(const request& req) { return perform("POST", req); }

response client::perform(const char* method, const request& req) {
  if (!state_->core) {
    http::ClientOptions options;
    options.tls.system_roots = false;
    state_->setup_error.reset();
    if (!state_->ca_cert.empty()) {
      std::string pem;
      if (file_util::file_readable(state_->ca_cert)) {
        pem = file_util::read(state_->ca_cert);
      }
      options.tls.roots = http::ParseCertificates(pem);
      if (options.tls.roots.empty()) {
        // Remembered, not thrown, because a plain http URL needs no CA file.
        state_->setup_error = "no CA certificate could be read from '" + state_->ca_cert + "'";
      }
    }
    options.protocols = state_->protocols;
    options.connect_timeout = state_->connect_timeout;
    auto core = http::Client::New(std::move(options));
    if (!core) {
      // The core is still empty here, so the next transfer tries the setup again.
      throw http_exception(core.error().Text());
    }
    state_->core = std::move(core.value());
  }
  // Without a usable CA file every HTTPS server would fail verification; say why.
  if (state_->setup_error && starts_with_https(req.url())) {
    throw http_exception(*state_->setup_error);
  }

  http::Request core_request;
  core_request.method = method;
  core_request.url = req.url();
  for (const auto& [name, value] : req.headers()) {
    core_request.headers.push_back({name, value});
  }
  core_request.body = req.body();

  // Declared before the stop callback and so destroyed after it: the callback is unregistered
  // before the context goes away.
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  // Runs at once when the stop was requested already: nothing is sent then.
  const std::stop_callback link(state_->stop, cancel);
  auto result = state_->core->Do(ctx, core_request);
  if (!result) {
    const auto& error = result.error();
    // Only code_text is passed on, because callers are promised the exact message "Unsupported
    // protocol"; the other failures below carry their full text.
    if (const auto* transfer = error.As<http::TransferError>();
        transfer != nullptr &&
        transfer->kind == platform::http::TransferErrorKind::kUnsupportedProtocol) {
      throw http_exception(transfer->code_text);
    }
    if (error.Is(common::Canceled())) {
      throw http_exception("request interrupted");
    }
    throw http_exception(error.Text());
  }
  return response(result->status, std::move(result->body));
}

}  // namespace brakel::curl
