/*
 * Answers HTTPS requests from scripts filled in by a test and logs what arrived. The constructor
 * builds the TLS context, listens and runs the server on its own thread; requests land in
 * HttpsPeer::Serve, which logs them, takes the next Answer from the route's Script and passes it
 * to ServeAnswer, where it may wait at a Gate or draw its body from an EventStream. The peer's one
 * mutex guards the log, the routes and every Script, and is released before an answer is served;
 * Gate and EventStream lock their own.
 */
#include "testsupport/https_peer.hpp"

#include <stdexcept>

#include "testsupport/tls_context.hpp"

namespace testsupport {

using common::server::HeaderValue;
using common::server::RequestContext;

namespace {

// Static, so the index is reserved once per process and shared by all peers; each SSL_CTX keeps
// its own counter pointer in that slot.
int HandshakeCounterIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Marks a connection as counted: TLS 1.3 reports post-handshake messages
// (session tickets) as handshakes too.
int CountedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL calls this for many events of a connection; just the first handshake start adds one. The
// mark needs only a non-null address, so the value of the static int does not matter. The counter
// is found through the connection's SSL_CTX, so peers running side by side count separately.
void CountHandshake(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  SSL* s = const_cast<SSL*>(ssl);
  if (SSL_get_ex_data(s, CountedIndex()) != nullptr) return;
  static int counted_mark = 1;
  SSL_set_ex_data(s, CountedIndex(), &counted_mark);
  auto* counter = static_cast<std::atomic<int>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(s), HandshakeCounterIndex()));
  if (counter != nullptr) counter->fetch_add(1);
}

}  // namespace

// ---- Gate

void Gate::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = true;
  cv_.notify_all();
}

bool Gate::Released() const {
  std::lock_guard<std::mutex> lock(mu_);
  return released_;
}

int Gate::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

bool Gate::WaitForWaiting(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this, n] { return waiting_ >= n; });
}

bool Gate::Pass(const common::Context& ctx) {
  // The callback takes mu_ before notifying, so the wake-up cannot fall between the check of
  // ctx.Done() and the sleep, where it would be lost. It is registered before mu_ is locked here
  // because it needs that lock itself.
  auto wake = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  ++waiting_;
  cv_.notify_all();
  cv_.wait(lock, [this, &ctx] { return released_ || ctx.Done(); });
  --waiting_;
  return released_;
}

// ---- EventStream

void EventStream::Push(std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  chunks_.push_back(std::move(bytes));
  cv_.notify_all();
}

void EventStream::End() {
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

void EventStream::Abort() {
  std::lock_guard<std::mutex> lock(mu_);
  aborted_ = true;
  cv_.notify_all();
}

bool EventStream::WaitForClient(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return connected_; });
}

bool EventStream::ClientGone() const {
  std::lock_guard<std::mutex> lock(mu_);
  return gone_;
}

void EventStream::Serve(RequestContext& c) {
  auto wake = c.Ctx().OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  {
    std::lock_guard<std::mutex> lock(mu_);
    connected_ = true;
    cv_.notify_all();
  }
  bool alive = c.StartStream();
  while (alive) {
    std::string chunk;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock,
               [this, &c] { return !chunks_.empty() || ended_ || aborted_ || c.Ctx().Done(); });
      // Queued chunks go first: after Push("a"), Push("b"), Abort(), both pieces are offered to
      // the client before the connection is dropped. An ended ctx with an empty queue leaves
      // through the same return.
      if (chunks_.empty()) {
        if (aborted_) c.CloseConnection();
        return;
      }
      chunk = std::move(chunks_.front());
      chunks_.pop_front();
    }
    // Sent without mu_, so a slow client does not block the test's Push, End or Abort.
    alive = c.Push(chunk);
  }
  // Reached only when StartStream or Push returned false; End, Abort and an ended ctx return
  // inside the loop and leave gone_ unset.
  std::lock_guard<std::mutex> lock(mu_);
  gone_ = true;
}

// ---- answers

Answer Respond(int status, std::string body, HeaderList headers) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

Answer RespondJSON(int status, const nlohmann::ordered_json& body, HeaderList headers) {
  headers.push_back({"Content-Type", "application/json"});
  // Invalid UTF-8 in a string is written as the replacement character; the default handler would
  // throw.
  return Respond(status,
                 body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                 std::move(headers));
}

Answer CloseConnection() {
  Answer a;
  a.kind = Answer::Kind::kCloseConnection;
  return a;
}

Answer Stream(std::shared_ptr<EventStream> stream, int status, HeaderList headers) {
  Answer a;
  a.kind = Answer::Kind::kStream;
  a.status = status;
  if (HeaderValue(headers, "Content-Type").empty()) {
    headers.push_back({"Content-Type", "text/event-stream"});
  }
  a.headers = std::move(headers);
  a.stream = std::move(stream);
  return a;
}

Answer Handle(common::server::Handler handler) {
  Answer a;
  a.kind = Answer::Kind::kHandler;
  a.handler = std::move(handler);
  return a;
}

Answer HeldBy(std::shared_ptr<Gate> gate, Answer answer) {
  answer.gate = std::move(gate);
  return answer;
}

void ServeAnswer(const Answer& answer, RequestContext& c) {
  // The gate comes before the kind, so any answer can be held. If the request ends while waiting,
  // nothing scripted is sent.
  if (answer.gate && !answer.gate->Pass(c.Ctx())) {
    c.CloseConnection();
    return;
  }
  switch (answer.kind) {
    case Answer::Kind::kCloseConnection:
      c.CloseConnection();
      return;
    case Answer::Kind::kHandler:
      if (answer.handler) answer.handler(c);
      return;
    case Answer::Kind::kStream:
      for (const auto& h : answer.headers) c.AddHeader(h.name, h.value);
      c.SetHeader("Cache-Control", "no-cache");
      c.Status(answer.status);
      if (answer.stream) answer.stream->Serve(c);
      return;
    case Answer::Kind::kRespond:
      for (const auto& h : answer.headers) c.AddHeader(h.name, h.value);
      if (!answer.body.empty() && HeaderValue(answer.headers, "Content-Type").empty()) {
        c.SetHeader("Content-Type", "text/plain; charset=utf-8");
      }
      c.Status(answer.status);
      c.Write(answer.body);
      return;
  }
}

// ---- RecordedRequest

std::string RecordedRequest::Header(std::string_view name) const {
  return HeaderValue(headers, name);
}

std::string RecordedRequest::Query(std::string_view key) const {
  return common::server::QueryValue(raw_query, key);
}

nlohmann::ordered_json RecordedRequest::Json() const { return nlohmann::ordered_json::parse(body); }

// ---- Script

HttpsPeer::Script& HttpsPeer::Script::Then(Answer answer) {
  // mu_ is the peer's own mutex, so appending cannot collide with Next, which Serve calls with it
  // held.
  std::lock_guard<std::mutex> lock(mu_);
  answers_.push_back(std::move(answer));
  return *this;
}

HttpsPeer::Script& HttpsPeer::Script::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  answers_.clear();
  next_ = 0;
  return *this;
}

// The caller must hold mu_. With two answers, next_ runs 0, 1, 2 and the indexes are 0, 1, 1, so
// the last one repeats. Because next_ stops at the size, a third answer appended then is served
// next, at index 2. The result is a copy, so Clear does not affect a request already being served.
std::optional<Answer> HttpsPeer::Script::Next() {
  if (answers_.empty()) return std::nullopt;
  const std::size_t i = std::min(next_, answers_.size() - 1);
  if (next_ < answers_.size()) ++next_;
  return answers_[i];
}

// ---- HttpsPeer

HttpsPeer::HttpsPeer(PeerOptions options) {
  if (options.server_leaf) {
    server_leaf_ = *options.server_leaf;
  } else {
    own_ca_.emplace(CertificateAuthority::Create("Scripted Peer CA"));
    server_leaf_ = own_ca_->Issue();
  }
  const std::string& client_ca =
      options.client_ca_pem.empty() ? server_leaf_.ca_pem : options.client_ca_pem;
  auto router = std::make_shared<common::server::Router>();
  // The router has no routes of its own, so requests fall through to Serve, which searches
  // routes_; that lets Route add scripts while the server runs.
  router->NoRoute([this](RequestContext& c) { Serve(c); });
  auto tls = MakeServerTlsContext(server_leaf_.cert_pem, server_leaf_.key_pem, client_ca,
                                  options.require_client_cert);
  if (options.tune_tls) options.tune_tls(tls.get());
  SSL_CTX_set_ex_data(tls.get(), HandshakeCounterIndex(), &handshakes_);
  // An SSL_CTX has one info callback, so this replaces one installed by tune_tls.
  SSL_CTX_set_info_callback(tls.get(), &CountHandshake);
  server_ = common::server::NewHTTPServer(options.address, router, std::move(tls));
  server_->read_header_timeout = options.read_header_timeout;
  server_->io_threads = 2;
  // Listening comes before the thread starts, so port_ is known when the constructor returns and a
  // throw leaves no running thread behind.
  if (auto st = server_->Listen(); !st) throw std::runtime_error(st.error().Text());
  port_ = server_->Port();
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  cancel_ = cancel;
  runner_ = std::thread([this, ctx = ctx] {
    (void)common::server::Run(ctx, *server_,
                              common::server::WithShutdownTimeout(std::chrono::seconds(2)));
  });
}

HttpsPeer::~HttpsPeer() { Stop(); }

void HttpsPeer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [key, script] : routes_) {
      for (auto& a : script->answers_) {
        if (a.gate) a.gate->Release();
        if (a.stream) a.stream->End();
      }
    }
  }
  // Done without mu_, because requests still in progress may need it in Serve before the server
  // can finish and join can return.
  cancel_();
  if (runner_.joinable()) runner_.join();
}

HttpsPeer::Script& HttpsPeer::Route(std::string method, std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& slot = routes_[{std::move(method), std::move(path)}];
  // Uses new because Script's constructor is private and std::make_unique cannot reach it. Entries
  // are never erased, so the returned reference stays valid as long as the peer.
  if (!slot) slot.reset(new Script(mu_));
  return *slot;
}

std::string HttpsPeer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

platform::http::TlsOptions HttpsPeer::ClientTls(const CertOptions& options) const {
  const Leaf leaf = ClientLeaf(options);
  platform::http::TlsOptions tls;
  tls.system_roots = false;
  tls.roots = platform::http::ParseCertificates(CaPem());
  auto pair = platform::http::ParseKeyPair(leaf.cert_pem, leaf.key_pem);
  if (!pair) throw std::runtime_error(pair.error().Text());
  tls.client_cert = std::move(*pair);
  return tls;
}

Leaf HttpsPeer::ClientLeaf(const CertOptions& options) const {
  if (!own_ca_)
    throw std::runtime_error("the peer was given its PKI; issue client certificates there");
  return own_ca_->Issue(options);
}

std::vector<RecordedRequest> HttpsPeer::Log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

// match runs with mu_ held, here and in WaitForRequests, so it must not call Log, Count or Route
// on this peer: the mutex is not recursive.
std::size_t HttpsPeer::Count(const RequestMatcher& match) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& r : log_) {
    if (match(r)) ++n;
  }
  return n;
}

bool HttpsPeer::WaitForRequests(const RequestMatcher& match, std::size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return log_cv_.wait_for(lock, timeout, [this, &match, n] {
    std::size_t seen = 0;
    for (const auto& r : log_) {
      if (match(r)) ++seen;
    }
    return seen >= n;
  });
}

void HttpsPeer::ClearLog() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

RequestMatcher HttpsPeer::Match(std::string method, std::string path) {
  return [method = std::move(method), path = std::move(path)](const RecordedRequest& r) {
    return r.method == method && r.path == path;
  };
}

RequestMatcher HttpsPeer::Any() {
  return [](const RecordedRequest&) { return true; };
}

void HttpsPeer::Serve(RequestContext& c) {
  RecordedRequest r;
  r.method = c.Method();
  r.path = c.Path();
  r.raw_query = c.RawQuery();
  r.proto = c.Proto();
  r.headers = c.Req().headers;
  r.body = c.Body();
  r.client_cert_subject = c.ClientCertSubject();
  r.remote_addr = c.RemoteAddr();
  std::optional<Answer> answer;
  {
    // One lock covers logging and picking, so a route's requests are logged in the order in which
    // they take its answers.
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(std::move(r));
    const auto it = routes_.find({c.Method(), c.Path()});
    if (it != routes_.end()) answer = it->second->Next();
  }
  log_cv_.notify_all();

  // Also taken when the route exists but its script is empty.
  if (!answer) {
    c.String(404, "404 page not found");
    return;
  }
  ServeAnswer(*answer, c);
}

}  // namespace testsupport
