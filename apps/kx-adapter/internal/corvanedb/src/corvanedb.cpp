/*
 * Sends query texts and status requests to the database over HTTP and hands back the raw body of a
 * 200 answer. NewHTTPClient applies the options first and builds a default HTTP client only if
 * none was given, keeping a failure for later. Query and GetStatus each prepare a request and pass
 * it to Exchange, which sends it, logs the outcome and forms the errors. They differ there only in
 * their set of texts.
 */
#include "adapter/corvanedb/corvanedb.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

namespace adapter::corvanedb {
namespace {

constexpr std::string_view kModule = "corvanedb";

// The cast cuts off fractions, so 0.9 ms is logged as 0.
std::int64_t MillisSince(common::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(common::Clock::now() - start)
      .count();
}

// A token goes into a header: control characters could split or smuggle
// header lines, so such a token never leaves the process.
bool HoldsControlCharacter(std::string_view token) {
  for (const char c : token) {
    // char may be signed; a UTF-8 byte such as 0xC3 would then be negative and wrongly count as
    // below 0x20.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// The log messages and error of one kind of request.
struct Texts {
  // failed is for a request that got no answer, not_ok for an answer with a status other than 200.
  std::string_view failed;
  std::string_view done;
  std::string_view body;
  std::string_view not_ok;
  std::string_view error_body;
  // The status number is appended directly, so this text has to end in a blank.
  std::string_view status_error;
};

// Filled by position, so the order must follow the fields of Texts.
constexpr Texts kQueryTexts{"CorvaneDB request failed",
                            "CorvaneDB query completed",
                            "CorvaneDB query response body",
                            "CorvaneDB query returned non-OK status",
                            "CorvaneDB query error response body",
                            "corvanedb query returned status "};
constexpr Texts kStatusTexts{
    "CorvaneDB status request failed",      "CorvaneDB status fetched",
    "CorvaneDB status response body",       "CorvaneDB status returned non-OK status",
    "CorvaneDB status error response body", "corvanedb status returned status "};

// Sends req and turns the answer into the body of a 200 answer or an error.
common::Result<std::string> Exchange(const common::Result<common::httpclient::Client>& http,
                                     common::logger::Interface* log, const common::Context& ctx,
                                     const common::httpclient::Request& req,
                                     common::Clock::time_point start, const std::string& endpoint,
                                     const Texts& texts) {
  // A client that could not be built at construction is reported here, on each request.
  if (!http) return common::Wrap("create request", http.error());

  auto resp = http->Do(ctx, req);
  if (!resp) {
    if (log) {
      log->Error(texts.failed, resp.error(), kModule, "endpoint", endpoint, "duration_ms",
                 MillisSince(start));
    }
    return common::Wrap("execute request", resp.error());
  }
  // Only 200 counts as success; even 201 and 204 become errors.
  if (resp->status == 200) {
    if (log) {
      log->Debug(texts.done, kModule, "endpoint", endpoint, "status_code", resp->status,
                 "response_size", resp->body.size(), "duration_ms", MillisSince(start));
      log->Trace(texts.body, kModule, "endpoint", endpoint, "response_body", resp->body);
    }
    // resp is a Result, so its body would be copied without the move. The log calls above read the
    // body and must come first.
    return std::move(resp->body);
  }
  if (log) {
    log->Warn(texts.not_ok, kModule, "endpoint", endpoint, "status_code", resp->status,
              "response_size", resp->body.size(), "duration_ms", MillisSince(start));
    log->Debug(texts.error_body, kModule, "endpoint", endpoint, "response_body", resp->body);
  }
  // The error names only the status; the body goes to the debug log.
  return common::Error(std::string(texts.status_error) + std::to_string(resp->status));
}

}  // namespace

Option WithHTTPClient(common::httpclient::Client client) {
  return [client = std::move(client)](HTTPClient& c) {
    c.http_ = client;
    c.http_error_.reset();
  };
}

Option WithLogger(std::shared_ptr<common::logger::Interface> log) {
  return [log = std::move(log)](HTTPClient& c) { c.log_ = log; };
}

std::shared_ptr<HTTPClient> NewHTTPClient(std::string_view baseURL,
                                          const std::vector<Option>& options) {
  // The constructor is private, which rules out make_shared; this function is a friend and may
  // call it.
  std::shared_ptr<HTTPClient> c(new HTTPClient());
  // Paths are appended as they are and start with "/", so a slash left here would be doubled.
  if (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  c->base_url_ = std::string(baseURL);
  for (const auto& apply : options) {
    // Calling an empty std::function throws, so empty options are skipped. Of two options for the
    // same setting the later wins.
    if (apply) apply(*c);
  }
  if (!c->http_) {
    auto made = common::httpclient::NewDefault();
    if (made) {
      c->http_ = std::move(made.value());
    } else {
      // The function returns a bare pointer, so the failure is stored and Http() reports it.
      c->http_error_ = made.error();
    }
  }
  return c;
}

common::Result<common::httpclient::Client> HTTPClient::Http() const {
  if (http_) return *http_;
  return http_error_.value_or(common::Error("no HTTP client"));
}

common::Result<std::string> HTTPClient::Query(const common::Context& ctx, std::string_view path,
                                              const nlohmann::ordered_json& query,
                                              std::string_view token) const {
  const auto start = common::Clock::now();
  const std::string endpoint(path);

  common::httpclient::Request req;
  req.method = "POST";
  req.url = base_url_ + endpoint;
  try {
    // The text nodes[certname] becomes {"query":"nodes[certname]"}. dump throws on invalid UTF-8,
    // hence the catch.
    req.body = query.is_object() ? query.dump() : nlohmann::ordered_json{{"query", query}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return common::Wrap("marshal query", common::Error(e.what()));
  }
  if (log_) {
    // Only the presence of the token is logged, not its value.
    log_->Debug("Executing CorvaneDB query", kModule, "endpoint", endpoint, "request_size",
                req.body.size(), "has_auth_token", !token.empty());
  }

  if (HoldsControlCharacter(token)) {
    return common::Wrap("create request",
                        common::Error("authentication token holds control characters"));
  }
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // Without a token the header is left out altogether, not sent empty.
  if (!token.empty()) req.headers.push_back({"X-Authentication", std::string(token)});
  return Exchange(Http(), log_.get(), ctx, req, start, endpoint, kQueryTexts);
}

common::Result<std::string> HTTPClient::GetStatus(const common::Context& ctx,
                                                  std::string_view path) const {
  const auto start = common::Clock::now();
  const std::string endpoint(path);
  if (log_) log_->Debug("Fetching CorvaneDB status", kModule, "endpoint", endpoint);

  common::httpclient::Request req;
  req.method = "GET";
  req.url = base_url_ + endpoint;
  req.headers = {{"Accept", "application/json"}};
  return Exchange(Http(), log_.get(), ctx, req, start, endpoint, kStatusTexts);
}

}  // namespace adapter::corvanedb
