/*
 * Matches a request to its handler, runs it behind the middleware and collects or streams the
 * answer. NewContext builds a chain of handler pointers, the middleware in order and then the
 * route, and Serve walks it through an index that Next and Abort share. Handlers write into the
 * context: bytes gather in a buffer until a stream starts, after which they go straight to the
 * sink. The status is fixed by the first write, so it has to be set before it. Middleware and
 * routes are registered first, and the router must outlive its contexts, which point into it.
 */
#include "common/server/router.hpp"

#include <arpa/inet.h>

#include <limits>

#include "core/strings.hpp"

namespace common::server {
namespace {

// Beyond the length of a real chain, yet far enough below the maximum that the increments Next
// still makes after an abort neither overflow nor bring the index back under it.
constexpr std::ptrdiff_t kAbortIndex = std::numeric_limits<std::ptrdiff_t>::max() / 2;

bool IsIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // inet_pton wants a terminated string and a view has no terminator, hence the copy: 64
  // characters at most plus the NUL.
  char buf[65];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  unsigned char addr[16];
  return inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1;
}

// The leftmost entry when every comma-separated entry is an IP address.
std::optional<std::string> LeftmostIfAllIPs(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::optional<std::string> first;
  while (true) {
    const auto comma = header.find(',');
    const std::string_view item = Trim(header.substr(0, comma));
    // One bad entry voids the whole header, an empty one included, so a trailing comma is enough
    // to get nothing.
    if (!IsIP(item)) return std::nullopt;
    if (!first) first = std::string(item);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return first;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: '+' is a space, bad escapes stay as they are.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      // Both digits must lie inside the string: "%4" at the end is copied as it stands, while
      // "%41" gives "A" and skips the two digits.
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (HeaderNameEquals(h.name, name)) return h.value;
  }
  return {};
}

// The first match wins: "a=1&a=2" gives "1" for "a". Keys are decoded before comparing, and the
// value runs from the first '=', so "a=b=c" gives "b=c". A key without '=' and a missing key both
// give an empty string.
std::string QueryValue(std::string_view q, std::string_view key) {
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    if (QueryUnescape(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

bool HeaderNameEquals(std::string_view a, std::string_view b) { return common::EqualFold(a, b); }

std::string Response::Header(std::string_view name) const { return HeaderValue(headers, name); }

// ---- RequestContext

RequestContext::RequestContext(Request request, Context ctx, std::vector<const Handler*> chain,
                               ResponseSink* sink)
    : req_(std::move(request)), ctx_(std::move(ctx)), chain_(std::move(chain)), sink_(sink) {}

std::string RequestContext::GetHeader(std::string_view name) const {
  return HeaderValue(req_.headers, name);
}

std::vector<std::string> RequestContext::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : req_.headers) {
    if (HeaderNameEquals(h.name, name)) out.push_back(h.value);
  }
  return out;
}

std::string RequestContext::Query(std::string_view key) const {
  return QueryValue(req_.raw_query, key);
}

std::string RequestContext::ClientIP() const {
  for (const std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    // Repeated fields are joined with commas into one list, in order, so the leftmost entry comes
    // from the first field. X-Real-IP is looked at only when X-Forwarded-For yields nothing.
    std::string joined;
    for (const auto& h : req_.headers) {
      if (!HeaderNameEquals(h.name, name)) continue;
      if (!joined.empty()) joined.push_back(',');
      joined += h.value;
    }
    if (auto ip = LeftmostIfAllIPs(joined)) return *ip;
  }
  std::string_view addr = req_.remote_addr;
  // A bracketed host is taken without its brackets, since its own colons would confuse the search
  // for the port: "[h]:80" gives "h".
  if (!addr.empty() && addr.front() == '[') {
    const auto end = addr.find(']');
    return end == std::string_view::npos ? std::string() : std::string(addr.substr(1, end - 1));
  }
  const auto colon = addr.rfind(':');
  return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

// A handler may call this to run the rest of the chain inside itself, or just return and let the
// loop go on. With three handlers where the first calls Next, the inner call moves the index from
// 0 to 3; back outside it becomes 4 and the loop ends, so none runs twice.
void RequestContext::Next() {
  ++index_;
  while (index_ < static_cast<std::ptrdiff_t>(chain_.size())) {
    (*chain_[static_cast<std::size_t>(index_)])(*this);
    ++index_;
  }
}

// Keeps later handlers from starting; the one that calls it runs on until it returns.
void RequestContext::Abort() { index_ = kAbortIndex; }

bool RequestContext::IsAborted() const { return index_ >= kAbortIndex; }

void RequestContext::AbortWithStatus(int status) {
  // Before WriteHeaderNow, as Status ignores changes once the head counts as written.
  Status(status);
  WriteHeaderNow();
  Abort();
}

void RequestContext::AbortWithStatusJSON(int status, const nlohmann::ordered_json& body) {
  Abort();
  JSON(status, body);
}

void RequestContext::Error(const common::Error& error, std::optional<std::string> meta) {
  errors_.push_back(RecordedError{error, std::move(meta)});
}

void RequestContext::Status(int status) {
  if (!Written()) status_ = status;
}

// Overwrites the first match in place and erases further ones: setting "a" to 9 in a:1, b:2, A:3
// leaves a:9, b:2. The name keeps its earlier spelling.
void RequestContext::SetHeader(std::string_view name, std::string_view value) {
  bool replaced = false;
  for (auto it = resp_headers_.begin(); it != resp_headers_.end();) {
    if (HeaderNameEquals(it->name, name)) {
      if (!replaced) {
        it->value = std::string(value);
        replaced = true;
        ++it;
      } else {
        it = resp_headers_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!replaced) AddHeader(name, value);
}

void RequestContext::AddHeader(std::string_view name, std::string_view value) {
  resp_headers_.push_back(HeaderField{std::string(name), std::string(value)});
}

void RequestContext::WriteHeaderNow() {
  // From here written_ counts body bytes, so 0 means a head with no body yet.
  if (!Written()) written_ = 0;
}

// Push does its own counting, so streamed bytes return early here and are not counted twice. Its
// result is dropped; a handler that must know whether the peer is still there calls Push itself.
void RequestContext::Write(std::string_view bytes) {
  WriteHeaderNow();
  if (streaming_) {
    Push(bytes);
    return;
  }
  body_.append(bytes);
  written_ += static_cast<std::int64_t>(bytes.size());
}

void RequestContext::Data(int status, std::string_view content_type, std::string_view bytes) {
  // A second call cannot change the status, but it still replaces the content type and appends to
  // the body.
  Status(status);
  SetHeader("Content-Type", content_type);
  Write(bytes);
}

void RequestContext::String(int status, std::string_view text) {
  Data(status, "text/plain; charset=utf-8", text);
}

void RequestContext::JSON(int status, const nlohmann::ordered_json& value) {
  // Compact output with non-ASCII text kept as it is. The replace handler puts U+FFFD for invalid
  // UTF-8, where the default would throw.
  Data(status, "application/json; charset=utf-8",
       value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Hands status and headers to the sink once; later calls only report whether the stream still
// works. Without a sink the context counts as streaming but goes on buffering.
bool RequestContext::StartStream() {
  if (streaming_) return !stream_broken_;
  WriteHeaderNow();
  streaming_ = true;
  if (sink_ == nullptr) return true;
  if (!sink_->Begin(status_, resp_headers_)) {
    stream_broken_ = true;
    return false;
  }
  if (!body_.empty()) {
    // Bytes written before the stream began go out first, to keep their order. They are already in
    // written_, and body_ is cleared so that they are not delivered again.
    const std::string pending = std::move(body_);
    body_.clear();
    if (!sink_->Write(pending)) stream_broken_ = true;
  }
  return !stream_broken_;
}

bool RequestContext::Push(std::string_view bytes) {
  if (!streaming_ && !StartStream()) return false;
  written_ += static_cast<std::int64_t>(bytes.size());
  if (sink_ == nullptr) {
    body_.append(bytes);
    return true;
  }
  if (stream_broken_) return false;
  // A failed write marks the stream broken for good, and later pushes return false without
  // touching the sink. Empty pieces are not passed on.
  if (!bytes.empty() && !sink_->Write(bytes)) stream_broken_ = true;
  return !stream_broken_;
}

void RequestContext::Run() {
  index_ = -1;
  Next();
}

void RequestContext::FailUnhandled() {
  Abort();
  // The head has been handed to the sink and cannot be taken back, so the connection is closed to
  // end the answer. Otherwise everything gathered is thrown away for an empty 500, set directly
  // because Status would refuse after a write.
  if (streaming_ && sink_ != nullptr) {
    close_connection_ = true;
    return;
  }
  status_ = 500;
  written_ = 0;
  resp_headers_.clear();
  body_.clear();
}

// ---- Router

void Router::Use(Handler middleware) {
  // Held by pointer so that a handler keeps its address when the vector grows; chains store those
  // addresses.
  middleware_.push_back(std::make_unique<Handler>(std::move(middleware)));
}

void Router::Handle(std::string method, std::string path, Handler handler) {
  // The first registration stays in force, and only the first clash is remembered, for Validate to
  // report.
  if (Find(method, path) != nullptr) {
    if (!refused_) refused_ = common::Error("route " + method + " " + path + " registered twice");
    return;
  }
  routes_.push_back(
      Route{std::move(method), std::move(path), std::make_unique<Handler>(std::move(handler))});
}

void Router::NoRoute(Handler handler) { no_route_ = std::move(handler); }

Status Router::Validate() const {
  if (refused_) return *refused_;
  return {};
}

// Exact, case-sensitive comparison of both parts, so "/a" and "/a/" are different routes.
const Handler* Router::Find(std::string_view method, std::string_view path) const {
  for (const auto& r : routes_) {
    if (r.path == path && r.method == method) return r.handler.get();
  }
  return nullptr;
}

namespace {
const Handler& DefaultNotFound() {
  // Static, since the chain keeps its address after this function returns.
  static const Handler h = [](RequestContext& c) { c.String(404, "404 page not found"); };
  return h;
}
}  // namespace

std::unique_ptr<RequestContext> Router::NewContext(Request request, Context ctx,
                                                   ResponseSink* sink) const {
  std::vector<const Handler*> chain;
  chain.reserve(middleware_.size() + 1);
  for (const auto& m : middleware_) chain.push_back(m.get());
  // Looked up before the request is moved into the context below. Middleware is already in the
  // chain, so it also runs for paths without a route.
  const Handler* h = Find(request.method, request.path);
  if (h == nullptr) h = no_route_ ? &no_route_ : &DefaultNotFound();
  chain.push_back(h);
  return std::make_unique<RequestContext>(std::move(request), std::move(ctx), std::move(chain),
                                          sink);
}

void Router::Serve(RequestContext& ctx) const {
  try {
    ctx.Run();
  } catch (...) {
    // Whatever a handler throws stops here and becomes a 500 or a closed connection.
    ctx.FailUnhandled();
  }
}

Response Router::ServeRequest(Request request, const Context& ctx) const {
  auto c = NewContext(std::move(request), ctx);
  Serve(*c);
  Response r;
  // Read only after Serve, since a throwing handler changes status, headers and body.
  r.status = c->StatusCode();
  r.headers = c->ResponseHeaders();
  r.body = c->TakeBufferedBody();
  r.streamed = c->Streaming();
  r.close_connection = c->ClosesConnection();
  return r;
}

}  // namespace common::server
