#include "bridge/sse/sse.hpp"

#include <condition_variable>
#include <thread>
#include <utility>

#include "common/httputil/headers_file.hpp"
#include "core/strings.hpp"
#include "platform/http/headers.hpp"

namespace bridge::sse {

namespace {

constexpr std::string_view kModule = "sse";
constexpr std::string_view kEventStream = "text/event-stream";

struct LostDetail {
  common::Error cause;
};

common::Error Lost(const common::Error& cause) {
  return common::Error::WithDetail(ErrConnectionLost().Text() + ": " + cause.Text(),
                                   LostDetail{cause});
}

bool IsContextError(const common::Error& e) {
  return e.Is(common::Canceled()) || e.Is(common::DeadlineExceeded());
}

std::string_view After(std::string_view line, std::string_view prefix) {
  return common::Trim(line.substr(prefix.size()));
}

}  // namespace

const common::Error& ErrConnectionLost() {
  static const common::Error e("SSE connection lost");
  return e;
}

const common::Error& ErrLineTooLong() {
  static const common::Error e("line too long");
  return e;
}

const common::Error* ConnectionLostCause(const common::Error& err) {
  const auto* d = err.As<LostDetail>();
  return d != nullptr ? &d->cause : nullptr;
}

// ---- RetryState

RetryState::RetryState(Duration giveUp, const Timing& timing)
    : giveUp_(giveUp),
      initial_(timing.initial_delay),
      max_(timing.max_delay),
      now_(timing.now),
      delay_(timing.initial_delay) {}

common::Clock::time_point RetryState::Now() const { return now_ ? now_() : common::Clock::now(); }

void RetryState::Reset() {
  firstFailure_.reset();
  attempts_ = 0;
  delay_ = initial_;
}

void RetryState::RecordAttempt() {
  if (!firstFailure_) firstFailure_ = Now();
  ++attempts_;
}

bool RetryState::Expired() const { return firstFailure_ && Now() - *firstFailure_ >= giveUp_; }

void RetryState::IncreaseBackoff() {
  delay_ *= 2;
  if (delay_ > max_) delay_ = max_;
}

// ---- LineScanner

LineScanner::LineScanner(std::size_t maxLineBytes) : max_(maxLineBytes) {
  pending_.reserve(std::min<std::size_t>(max_, 65536));
}

common::Status LineScanner::Feed(std::string_view chunk,
                                 const std::function<bool(std::string_view)>& onLine) {
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    const std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
    if (pending_.size() + take > max_ ||
        (nl == std::string_view::npos && pending_.size() + take >= max_)) {
      pending_.clear();
      return ErrLineTooLong();
    }
    if (nl == std::string_view::npos) {
      pending_.append(chunk);
      return {};
    }
    std::string_view line;
    if (pending_.empty()) {
      line = chunk.substr(0, nl);
    } else {
      pending_.append(chunk.substr(0, nl));
      line = pending_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool more = onLine(line);
    pending_.clear();
    chunk.remove_prefix(take);
    if (!more) return {};
  }
  return {};
}

common::Status LineScanner::Finish(const std::function<bool(std::string_view)>& onLine) {
  if (pending_.empty()) return {};
  std::string line = std::move(pending_);
  pending_.clear();
  if (line.back() == '\r') line.pop_back();
  onLine(line);
  return {};
}

// ---- EventAssembler

EventAssembler::EventAssembler(std::size_t maxEventBytes) : maxEventBytes_(maxEventBytes) {}

common::Result<std::optional<Event>> EventAssembler::Take(std::string_view line) {
  if (line.empty()) {
    if (event_.Data.empty() && event_.ID.empty()) return std::optional<Event>();
    return std::optional<Event>(std::exchange(event_, Event{}));
  }
  if (IsComment(line)) return std::optional<Event>();
  if (line.starts_with("id:")) {
    event_.ID = std::string(After(line, "id:"));
  } else if (line.starts_with("event:")) {
    event_.Type = std::string(After(line, "event:"));
  } else if (line.starts_with("data:")) {
    const std::string_view value = After(line, "data:");
    const std::size_t grown = event_.Data.size() + (event_.Data.empty() ? 0 : 1) + value.size();
    if (grown > maxEventBytes_) {
      return common::Error("event data exceeds " + std::to_string(maxEventBytes_) + " bytes",
                           ErrLineTooLong());
    }
    if (!event_.Data.empty()) event_.Data.push_back('\n');
    event_.Data.append(value);
  }
  return std::optional<Event>();
}

// ---- Client

Option WithEventHandler(EventHandler handler) {
  return [handler = std::move(handler)](Client& c) { c.eventHandler_ = handler; };
}

Option WithTiming(Timing timing) {
  return [timing = std::move(timing)](Client& c) { c.timing_ = timing; };
}

Client::Client(const common::config::HvBridgeConfig& cfg,
               std::shared_ptr<common::logger::Interface> log,
               std::optional<common::httpclient::Client> http)
    : cfg_(cfg), log_(std::move(log)), http_(std::move(http)) {
  if (!http_) {
    auto plain = common::httpclient::New(common::tlsconfig::ClientConfig{});
    if (plain) {
      http_ = std::move(*plain);
    } else {
      httpError_ = plain.error();
    }
  }
}

std::shared_ptr<Client> NewClient(const common::config::HvBridgeConfig& cfg,
                                  std::shared_ptr<common::logger::Interface> log,
                                  std::optional<common::httpclient::Client> http,
                                  const std::vector<Option>& options) {
  auto c = std::make_shared<Client>(cfg, std::move(log), std::move(http));
  for (const auto& o : options) o(*c);
  return c;
}

std::size_t Client::SSEMaxLineBytes() const {
  return cfg_.SSEMaxLineBytes > 0 ? static_cast<std::size_t>(cfg_.SSEMaxLineBytes)
                                  : static_cast<std::size_t>(kDefaultMaxLineBytes);
}

Duration Client::SSEIdleTimeout() const {
  const std::string text = common::TrimCopy(cfg_.SSEIdleTimeout);
  if (text.empty()) return kDefaultIdleTimeout;
  auto d = common::ParseDuration(text);
  if (!d) {
    log_->Warn("Invalid sse_idle_timeout value, using default", kModule, "value", text, "default",
               kDefaultIdleTimeout);
    return kDefaultIdleTimeout;
  }
  return *d > Duration::zero() ? *d : Duration::zero();
}

Duration Client::SSETimeout() const {
  const std::string text = common::TrimCopy(cfg_.SSETimeout);
  if (text.empty()) return kDefaultGiveUp;
  auto d = common::ParseDuration(text);
  if (d && *d > Duration::zero()) return *d;
  log_->Warn("Invalid sse_timeout value, using default", kModule, "value", text, "default",
             kDefaultGiveUp);
  return kDefaultGiveUp;
}

void Client::Close() {
  common::Canceller cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel = cancel_;
  }
  cancel();
}

void Client::HandleEvent(const Event& event) {
  log_->Debug("SSE event received", kModule, "event_id", event.ID, "event_type", event.Type);
  if (eventHandler_) eventHandler_(event);
}

// What the reader and the connection's watchdog share.
struct Client::Connection {
  Connection(std::size_t maxLine, std::size_t maxEvent) : scanner(maxLine), assembler(maxEvent) {}

  std::mutex mu;
  std::condition_variable cv;
  bool headersArrived = false;  // under mu
  bool established = false;     // under mu
  bool done = false;            // under mu
  Duration idle{0};             // set before established
  std::atomic<common::Clock::rep> lastActivity{0};
  std::atomic<bool> timedOut{false};
  std::atomic<bool> headerTimedOut{false};

  // The reader's own state.
  LineScanner scanner;
  EventAssembler assembler;
  std::optional<common::Error> refused;    // status or content type
  std::optional<common::Error> readError;  // a line or an event over its limit
  bool stoppedByContext = false;

  void Notify() {
    { std::lock_guard<std::mutex> lock(mu); }
    cv.notify_all();
  }
};

common::Status Client::Connect(const common::Context& ctx) {
  const std::string url = common::TrimCopy(cfg_.URLs.SSEURL);
  if (url.empty()) return common::Error("missing SSE URL in configuration");
  auto headers = common::httputil::LoadHeadersFromPath(ResolveHeadersPath());
  if (!headers) return common::Wrap("load headers", headers.error());

  // Named variables, not a structured binding: the lambdas below capture them.
  auto withCancel = common::WithCancel(ctx);
  const common::Context connCtx = withCancel.first;
  const common::Canceller cancel = withCancel.second;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel_ = cancel;
  }
  if (httpError_) return common::Wrap("build SSE request", *httpError_);

  common::httpclient::Request request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Accept", std::string(kEventStream)},
                     {"Cache-Control", "no-cache"},
                     {"Connection", "keep-alive"}};
  common::httputil::ApplyHeaderFile(request.headers, *headers);

  Connection conn(SSEMaxLineBytes(), timing_.max_event_bytes);
  request.on_headers = [&](const common::httpclient::Response& r) {
    {
      std::lock_guard<std::mutex> lock(conn.mu);
      conn.headersArrived = true;
    }
    conn.cv.notify_all();
    if (r.status != 200) {
      log_->Error("SSE connection returned non-200 status", std::nullopt, kModule, "url", url,
                  "status_code", r.status, "status", r.StatusLine());
      conn.refused = common::Error("SSE connection returned status " + std::to_string(r.status));
      return false;
    }
    const std::string type = platform::http::FindHeader(r.headers, "Content-Type").value_or("");
    if (type.rfind(kEventStream, 0) != 0) {
      log_->Error("SSE connection returned unexpected content type", std::nullopt, kModule, "url",
                  url, "content_type", type, "expected", kEventStream);
      conn.refused = common::Error("unexpected content type: " + type);
      return false;
    }
    log_->Info("SSE connection established", kModule);
    conn.idle = SSEIdleTimeout();
    conn.lastActivity.store(common::Clock::now().time_since_epoch().count());
    {
      std::lock_guard<std::mutex> lock(conn.mu);
      conn.established = true;
    }
    conn.cv.notify_all();
    return true;
  };

  auto onLine = [&](std::string_view line) {
    if (connCtx.Done()) {
      conn.stoppedByContext = true;
      return false;
    }
    if (conn.idle > Duration::zero()) {
      conn.lastActivity.store(common::Clock::now().time_since_epoch().count(),
                              std::memory_order_relaxed);
    }
    if (EventAssembler::IsComment(line)) log_->Debug("SSE heartbeat received", kModule);
    auto event = conn.assembler.Take(line);
    if (!event) {
      conn.readError = event.error();
      return false;
    }
    if (*event) HandleEvent(**event);
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    auto st = conn.scanner.Feed(chunk, onLine);
    if (!st) {
      conn.readError = st.error();
      return false;
    }
    return !conn.stoppedByContext && !conn.readError;
  };

  // Bounds the wait for the response head, then watches for silence.
  std::thread watchdog([&, connCtx = connCtx] {
    auto wake = connCtx.OnDone([&conn] { conn.Notify(); });
    std::unique_lock<std::mutex> lock(conn.mu);
    const auto headDeadline = common::Clock::now() + timing_.response_header_timeout;
    if (!conn.cv.wait_until(lock, headDeadline,
                            [&] { return conn.headersArrived || conn.done || connCtx.Done(); })) {
      conn.headerTimedOut = true;
      lock.unlock();
      Close();
      return;
    }
    conn.cv.wait(lock, [&] { return conn.established || conn.done || connCtx.Done(); });
    if (!conn.established || conn.idle <= Duration::zero()) {
      conn.cv.wait(lock, [&] { return conn.done || connCtx.Done(); });
      return;
    }
    for (;;) {
      const common::Clock::time_point last{
          common::Clock::duration(conn.lastActivity.load(std::memory_order_relaxed))};
      const auto deadline = last + std::chrono::duration_cast<common::Clock::duration>(conn.idle);
      if (common::Clock::now() >= deadline) break;
      if (conn.cv.wait_until(lock, deadline, [&] { return conn.done || connCtx.Done(); })) return;
    }
    conn.timedOut = true;
    lock.unlock();
    log_->Warn("SSE idle timeout exceeded, closing connection to force reconnect", kModule,
               "idle_timeout", conn.idle);
    Close();
  });

  log_->Info("Connecting to SSE endpoint", kModule, "url", url);
  auto response = http_->Do(connCtx, request);
  {
    std::lock_guard<std::mutex> lock(conn.mu);
    conn.done = true;
  }
  conn.cv.notify_all();
  watchdog.join();
  // Ends what is left of the connection once its outcome has been read.
  struct CancelOnExit {
    common::Canceller cancel;
    ~CancelOnExit() { cancel(); }
  } cancelOnExit{cancel};

  bool established = false;
  {
    std::lock_guard<std::mutex> lock(conn.mu);
    established = conn.established;
  }
  if (!established) {
    if (conn.refused) return *conn.refused;
    if (response) return common::Error("SSE connection closed by server");
    common::Error err = response.error();
    if (conn.headerTimedOut) err = common::Error("timeout awaiting response headers");
    const bool transport = err.As<platform::http::TransferError>() != nullptr ||
                           IsContextError(err) || conn.headerTimedOut;
    if (!transport) return common::Wrap("build SSE request", err);
    if (!ctx.Done()) {
      log_->Error("SSE connection request failed", err, kModule, "url", url);
    }
    return common::Wrap("SSE connection failed", err);
  }
  return ReadOutcome(conn, connCtx, response, onLine);
}

common::Status Client::ReadOutcome(Connection& conn, const common::Context& connCtx,
                                   const common::Result<common::httpclient::Response>& response,
                                   const std::function<bool(std::string_view)>& onLine) {
  const auto idleError = [&conn] {
    return Lost(common::Error("SSE idle timeout after " + common::FormatDuration(conn.idle)));
  };
  if (conn.stoppedByContext) {
    if (conn.timedOut) return idleError();
    log_->Info("SSE connection closed (shutdown requested)", kModule);
    return {};
  }
  if (conn.timedOut) return idleError();
  if (!conn.readError && response) {
    (void)conn.scanner.Finish(onLine);
    if (!conn.readError && !conn.stoppedByContext) {
      return Lost(common::Error("SSE connection closed by server"));
    }
  }
  if (!conn.readError && (connCtx.Done() || (!response && IsContextError(response.error())))) {
    log_->Info("SSE connection closed (context cancelled)", kModule);
    return {};
  }
  const common::Error err = conn.readError ? *conn.readError : response.error();
  if (err.Is(ErrLineTooLong())) {
    log_->Error("SSE line exceeded maximum size, increase sse_max_line_bytes", err, kModule,
                "max_line_bytes", SSEMaxLineBytes());
  }
  return Lost(common::Wrap("SSE read error", err));
}

common::Status Client::ConnectWithRetry(const common::Context& ctx) {
  const Duration giveUp = SSETimeout();
  RetryState state(giveUp, timing_);
  for (;;) {
    auto result = Connect(ctx);
    if (result) return {};
    const common::Error& err = result.error();
    if (const common::Error* cause = ConnectionLostCause(err);
        cause != nullptr && !cause->Is(ErrLineTooLong())) {
      state.Reset();
    }
    state.RecordAttempt();
    if (auto end = ctx.Err()) {
      if (end->Is(common::Canceled())) return {};
      return *end;
    }
    if (state.Expired()) {
      log_->Error("SSE reconnect timeout exceeded, giving up", err, kModule, "timeout", giveUp,
                  "attempts", state.Attempts());
      return common::Error(
          "SSE reconnect timeout exceeded after " + common::FormatDuration(giveUp) + " (" +
              std::to_string(state.Attempts()) + " attempts): last error: " + err.Text(),
          err);
    }
    log_->Warn("SSE connection failed, retrying", kModule, "error", err.Text(), "retry_in",
               state.Delay(), "attempt", state.Attempts());
    if (ctx.WaitFor(std::chrono::duration_cast<common::Clock::duration>(state.Delay()))) {
      if (ctx.Err()->Is(common::Canceled())) return {};
      return *ctx.Err();
    }
    state.IncreaseBackoff();
  }
}

}  // namespace bridge::sse
