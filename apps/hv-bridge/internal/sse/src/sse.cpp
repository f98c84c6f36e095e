/*
 * Holds one long GET open, turns its bytes into lines and its lines into events, and reconnects
 * after failures. ConnectWithRetry calls Connect repeatedly; each connection runs its request on
 * the calling thread, where body chunks pass through the line scanner and the event assembler to
 * the handler. A second thread watches the connection and cancels it when the response head is
 * late or no line arrives for too long. Once both are finished, flags tell how the connection
 * ended, and the kind of error decides whether the retry series starts over.
 */
#include "bridge/sse/sse.hpp"

#include <condition_variable>
#include <thread>
#include <utility>

#include "common/httputil/headers_file.hpp"
#include "common/service/retry.hpp"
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

// Null when err does not carry the mark, as with a refused status. The pointer leads into err, so
// use it only while err lives.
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

// Also forgets the first failure, so the give-up time starts afresh at the next RecordAttempt.
void RetryState::Reset() {
  firstFailure_.reset();
  attempts_ = 0;
  delay_ = initial_;
}

void RetryState::RecordAttempt() {
  if (!firstFailure_) firstFailure_ = Now();
  ++attempts_;
}

// False until a failure is recorded. The time runs from the first failure of the series, not the
// latest, and reaching the limit exactly counts as expired.
bool RetryState::Expired() const { return firstFailure_ && Now() - *firstFailure_ >= giveUp_; }

// With the defaults the delays run 1, 2, 4, 8 and 16 s, then 30 s, because 32 is cut to the
// maximum.
void RetryState::IncreaseBackoff() {
  delay_ *= 2;
  if (delay_ > max_) delay_ = max_;
}

// ---- LineScanner

LineScanner::LineScanner(std::size_t maxLineBytes) : max_(maxLineBytes) {
  pending_.reserve(std::min<std::size_t>(max_, 65536));
}

// Only a line split across chunks is copied into pending_; the view given to onLine is valid only
// during that call. When onLine returns false, the rest of the chunk is dropped and the status is
// still success, so the caller must record why it stopped.
common::Status LineScanner::Feed(std::string_view chunk,
                                 const std::function<bool(std::string_view)>& onLine) {
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    const std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
    // The limit counts the line end. With a limit of 10, nine bytes and a line feed fit; ten bytes
    // without one are refused at once, since the line feed would be the eleventh.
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
    // Cleared only after the call, because line may point into pending_.
    pending_.clear();
    chunk.remove_prefix(take);
    if (!more) return {};
  }
  return {};
}

// Needs no limit check, as Feed keeps pending_ below the limit. A lone CR left over is passed on
// as an empty line.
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

// Returns an empty optional when the line completes no event. An id or event line replaces the
// earlier value, while data lines add up; after an error the event under way is left as it was.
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
    // The joining line feed counts too: "ab" held and "cde" arriving makes 2 + 1 + 3 = 6 bytes.
    // The check comes before the append, so Data stays within the limit.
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
  // The constructor cannot return an error, so a failed default client is kept in httpError_,
  // which Connect tests before Run uses http_.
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

// Empty text gives the default quietly, unreadable text gives it with a warning. Zero or a
// negative duration becomes zero, which turns the silence watch off.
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
  // Unlike the idle timeout, zero or less is refused here and falls back to the default of 3
  // hours.
  if (d && *d > Duration::zero()) return *d;
  log_->Warn("Invalid sse_timeout value, using default", kModule, "value", text, "default",
             kDefaultGiveUp);
  return kDefaultGiveUp;
}

// The canceller is copied under the lock and called after it, so nothing the cancel sets off runs
// while mu_ is held. The watchdog also ends a timed-out connection this way.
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

// One connection to the stream: its own context, the request, the reader of
// its lines and a watchdog thread that bounds the wait for the response head
// and then watches for silence. The reader runs on the calling thread, inside
// the HTTP client's callbacks.
class Client::Connection {
 public:
  // Derives its own context, so this connection can end without touching the caller's, and leaves
  // the canceller in the client for Close to use.
  Connection(Client& client, const common::Context& ctx, std::string url)
      : client_(client),
        ctx_(ctx),
        url_(std::move(url)),
        scanner_(client.SSEMaxLineBytes()),
        assembler_(client.timing_.max_event_bytes) {
    auto [connCtx, cancel] = common::WithCancel(ctx);
    connCtx_ = connCtx;
    cancel_ = cancel;
    std::lock_guard<std::mutex> lock(client_.mu_);
    client_.cancel_ = cancel_;
  }
  // Ends what is left of the connection.
  ~Connection() { cancel_(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the request, reads the stream until it ends and says how it ended.
  common::Status Run(const common::httputil::HeaderMap& headers);

 private:
  [[nodiscard]] common::httpclient::Request BuildRequest(
      const common::httputil::HeaderMap& headers);
  // The response head: only a 200 with an event stream is read.
  bool OnHeaders(const common::httpclient::Response& response);
  bool OnBody(std::string_view chunk);
  bool OnLine(std::string_view line);

  // The watchdog thread.
  void Watch();
  // False when the head did not arrive in time (the connection is closed).
  bool AwaitHead(std::unique_lock<std::mutex>& lock);
  // Returns when the reader is done; true when the stream fell silent.
  bool AwaitSilence(std::unique_lock<std::mutex>& lock);
  void Notify();
  [[nodiscard]] bool Established();

  // How a connection that never got established failed.
  common::Status RequestOutcome(const common::Result<common::httpclient::Response>& response);
  // How an established connection ended.
  common::Status ReadOutcome(const common::Result<common::httpclient::Response>& response);

  Client& client_;
  const common::Context& ctx_;
  common::Context connCtx_ = common::Context::Background();
  common::Canceller cancel_;
  const std::string url_;

  // Shared with the watchdog.
  std::mutex mu_;
  std::condition_variable cv_;
  bool headersArrived_ = false;  // under mu_
  bool established_ = false;     // under mu_
  bool done_ = false;            // under mu_
  Duration idle_{0};             // set before established_
  std::atomic<common::Clock::rep> lastActivity_{0};
  std::atomic<bool> timedOut_{false};
  std::atomic<bool> headerTimedOut_{false};

  // The reader's own.
  LineScanner scanner_;
  EventAssembler assembler_;
  std::optional<common::Error> refused_;    // status or content type
  std::optional<common::Error> readError_;  // a line or an event over its limit
  bool stoppedByContext_ = false;
};

common::Status Client::Connect(const common::Context& ctx) {
  const std::string url = common::TrimCopy(cfg_.URLs.SSEURL);
  if (url.empty()) return common::Error("missing SSE URL in configuration");
  auto headers = common::httputil::LoadHeadersFromPath(ResolveHeadersPath());
  if (!headers) return common::Wrap("load headers", headers.error());
  Connection conn(*this, ctx, url);
  if (httpError_) return common::Wrap("build SSE request", *httpError_);
  return conn.Run(*headers);
}

common::Status Client::Connection::Run(const common::httputil::HeaderMap& headers) {
  const common::httpclient::Request request = BuildRequest(headers);
  // Started before Do, which blocks for the life of the stream, so that the head deadline covers
  // connecting as well.
  std::thread watchdog([this] { Watch(); });
  client_.log_->Info("Connecting to SSE endpoint", kModule, "url", url_);
  auto response = client_.http_->Do(connCtx_, request);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so the watchdog cannot miss it between testing and sleeping. The join
    // below makes the timeout flags final before the outcome is worked out.
    done_ = true;
  }
  cv_.notify_all();
  watchdog.join();
  if (!Established()) return RequestOutcome(response);
  return ReadOutcome(response);
}

common::httpclient::Request Client::Connection::BuildRequest(
    const common::httputil::HeaderMap& headers) {
  common::httpclient::Request request;
  request.method = "GET";
  request.url = url_;
  request.headers = {{"Accept", std::string(kEventStream)},
                     {"Cache-Control", "no-cache"},
                     {"Connection", "keep-alive"}};
  common::httputil::ApplyHeaderFile(request.headers, headers);
  request.on_headers = [this](const common::httpclient::Response& r) { return OnHeaders(r); };
  request.on_body = [this](std::string_view chunk) { return OnBody(chunk); };
  return request;
}

bool Client::Connection::OnHeaders(const common::httpclient::Response& r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    headersArrived_ = true;
  }
  cv_.notify_all();
  auto& log = *client_.log_;
  if (r.status != 200) {
    log.Error("SSE connection returned non-200 status", std::nullopt, kModule, "url", url_,
              "status_code", r.status, "status", r.StatusLine());
    refused_ = common::Error("SSE connection returned status " + std::to_string(r.status));
    return false;
  }
  const std::string type = platform::http::FindHeader(r.headers, "Content-Type").value_or("");
  // A prefix test, so parameters pass: "text/event-stream; charset=utf-8" is accepted.
  if (type.rfind(kEventStream, 0) != 0) {
    log.Error("SSE connection returned unexpected content type", std::nullopt, kModule, "url", url_,
              "content_type", type, "expected", kEventStream);
    refused_ = common::Error("unexpected content type: " + type);
    return false;
  }
  log.Info("SSE connection established", kModule);
  // The idle time and a first activity stamp must be in place before established_ is set, as the
  // watchdog reads them once it sees that flag. With the stamp still at 0 the deadline could
  // already have passed.
  idle_ = client_.SSEIdleTimeout();
  lastActivity_.store(common::Clock::now().time_since_epoch().count());
  {
    std::lock_guard<std::mutex> lock(mu_);
    established_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Client::Connection::OnBody(std::string_view chunk) {
  auto st = scanner_.Feed(chunk, [this](std::string_view line) { return OnLine(line); });
  if (!st) {
    readError_ = st.error();
    return false;
  }
  // Feed reports success when OnLine stops it, so these flags are what ends the transfer.
  return !stoppedByContext_ && !readError_;
}

bool Client::Connection::OnLine(std::string_view line) {
  // Tested per line, so events already received but not yet handed out are dropped after a cancel
  // by the caller, Close or the watchdog.
  if (connCtx_.Done()) {
    stoppedByContext_ = true;
    return false;
  }
  // Each complete line counts as activity, heartbeat comments included, so a stream without events
  // stays open while they keep coming in time.
  if (idle_ > Duration::zero()) {
    lastActivity_.store(common::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  if (EventAssembler::IsComment(line)) client_.log_->Debug("SSE heartbeat received", kModule);
  auto event = assembler_.Take(line);
  if (!event) {
    readError_ = event.error();
    return false;
  }
  if (*event) client_.HandleEvent(**event);
  return true;
}

// The empty locked block is needed: the context's end is not set under mu_, so a bare notify could
// fall between the watchdog's test and its sleep and be lost.
void Client::Connection::Notify() {
  { std::lock_guard<std::mutex> lock(mu_); }
  cv_.notify_all();
}

bool Client::Connection::Established() {
  std::lock_guard<std::mutex> lock(mu_);
  return established_;
}

void Client::Connection::Watch() {
  auto wake = connCtx_.OnDone([this] { Notify(); });
  std::unique_lock<std::mutex> lock(mu_);
  if (!AwaitHead(lock)) {
    // The flag goes up before the cancel, so Run's thread finds it set when Do returns. The lock
    // is released first, because the cancel leads to Notify, which takes the same mutex.
    headerTimedOut_ = true;
    lock.unlock();
    client_.Close();
    return;
  }
  if (!AwaitSilence(lock)) return;
  timedOut_ = true;
  lock.unlock();
  client_.log_->Warn("SSE idle timeout exceeded, closing connection to force reconnect", kModule,
                     "idle_timeout", idle_);
  client_.Close();
}

// True also when the request ended or was cancelled without a head; only a plain timeout gives
// false.
bool Client::Connection::AwaitHead(std::unique_lock<std::mutex>& lock) {
  const auto headDeadline = common::Clock::now() + client_.timing_.response_header_timeout;
  return cv_.wait_until(lock, headDeadline,
                        [this] { return headersArrived_ || done_ || connCtx_.Done(); });
}

// A refused response sets headersArrived_ but not established_, so the first wait then lasts until
// the reader is done or the context ends.
bool Client::Connection::AwaitSilence(std::unique_lock<std::mutex>& lock) {
  const auto ended = [this] { return done_ || connCtx_.Done(); };
  cv_.wait(lock, [this, &ended] { return established_ || ended(); });
  if (!established_ || idle_ <= Duration::zero()) {
    cv_.wait(lock, ended);
    return false;
  }
  // The reader does not wake this loop for each line; it wakes at the old deadline and looks
  // again. With 60 s idle and a line at second 50, it wakes at 60, finds the new deadline 110 and
  // sleeps on.
  for (;;) {
    const common::Clock::time_point last{
        common::Clock::duration(lastActivity_.load(std::memory_order_relaxed))};
    const auto deadline = last + std::chrono::duration_cast<common::Clock::duration>(idle_);
    if (common::Clock::now() >= deadline) return true;
    if (cv_.wait_until(lock, deadline, ended)) return false;
  }
}

common::Status Client::Connection::RequestOutcome(
    const common::Result<common::httpclient::Response>& response) {
  // Comes first, because OnHeaders has cut the request short and what Do returned need not name
  // the reason.
  if (refused_) return *refused_;
  if (response) return common::Error("SSE connection closed by server");
  common::Error err = response.error();
  // The watchdog's cancel would otherwise show up as a plain cancellation.
  if (headerTimedOut_) err = common::Error("timeout awaiting response headers");
  if (!headerTimedOut_ && !common::service::IsRetryableFailure(connCtx_, err)) {
    return common::Wrap("build SSE request", err);
  }
  // Tests the caller's context, because connCtx_ is also done after a head timeout, which is still
  // logged.
  if (!ctx_.Done()) {
    client_.log_->Error("SSE connection request failed", err, kModule, "url", url_);
  }
  return common::Wrap("SSE connection failed", err);
}

common::Status Client::Connection::ReadOutcome(
    const common::Result<common::httpclient::Response>& response) {
  const auto idleError = [this] {
    return Lost(common::Error("SSE idle timeout after " + common::FormatDuration(idle_)));
  };
  auto& log = *client_.log_;
  // An idle timeout also cancels the context, so timedOut_ is tested before a cancel is taken for
  // an orderly shutdown.
  if (stoppedByContext_) {
    if (timedOut_) return idleError();
    log.Info("SSE connection closed (shutdown requested)", kModule);
    return {};
  }
  if (timedOut_) return idleError();
  // A body that ended normally may leave a last line without a line feed. Passing it on can still
  // hit the event limit or a cancel, hence the second look at the flags.
  if (!readError_ && response) {
    (void)scanner_.Finish([this](std::string_view line) { return OnLine(line); });
    if (!readError_ && !stoppedByContext_) {
      return Lost(common::Error("SSE connection closed by server"));
    }
  }
  if (!readError_ && (connCtx_.Done() || (!response && IsContextError(response.error())))) {
    log.Info("SSE connection closed (context cancelled)", kModule);
    return {};
  }
  // Without readError_ the response must have failed: a successful one has returned above, either
  // as closed by the server or through the cancelled context.
  const common::Error err = readError_ ? *readError_ : response.error();
  if (err.Is(ErrLineTooLong())) {
    log.Error("SSE line exceeded maximum size, increase sse_max_line_bytes", err, kModule,
              "max_line_bytes", client_.SSEMaxLineBytes());
  }
  return Lost(common::Wrap("SSE read error", err));
}

common::Status Client::ConnectWithRetry(const common::Context& ctx) {
  const Duration giveUp = SSETimeout();
  RetryState state(giveUp, timing_);
  common::service::RetryLoop<void> loop;
  loop.attempt = [this, &ctx](int) -> common::service::Attempt<void> {
    return {Connect(ctx), true};
  };
  // A stream that had been established and was then lost starts a new
  // series; an over-long line does not.
  loop.schedule = [&state](int, const common::Error& err) -> std::optional<Duration> {
    // A lost stream resets, then counts as attempt 1 with a 1 s delay; a refused reconnect after
    // it is attempt 2 with 2 s. If an over-long line reset the series too, a stream sending one on
    // each connection could keep the give-up time from being reached.
    if (const common::Error* cause = ConnectionLostCause(err);
        cause != nullptr && !cause->Is(ErrLineTooLong())) {
      state.Reset();
    }
    // Must come before Expired, which measures from the first recorded failure. Expiry is tested
    // only after a failure, so the give-up time does not cut a running attempt short.
    state.RecordAttempt();
    if (state.Expired()) return std::nullopt;
    const Duration delay = state.Delay();
    state.IncreaseBackoff();
    return delay;
  };
  loop.context_first = true;
  loop.give_up = [&](const common::Error& err) {
    log_->Error("SSE reconnect timeout exceeded, giving up", err, kModule, "timeout", giveUp,
                "attempts", state.Attempts());
    return common::Error("SSE reconnect timeout exceeded after " + common::FormatDuration(giveUp) +
                             " (" + std::to_string(state.Attempts()) +
                             " attempts): last error: " + err.Text(),
                         err);
  };
  loop.before_wait = [&](int, const common::Error& err,
                         Duration delay) -> std::optional<common::Error> {
    log_->Warn("SSE connection failed, retrying", kModule, "error", err.Text(), "retry_in", delay,
               "attempt", state.Attempts());
    return std::nullopt;
  };
  // A stop is the orderly end; a deadline of the task's context is not.
  loop.on_context_end = [](const common::Error& end) -> common::Status {
    if (end.Is(common::Canceled())) return {};
    return end;
  };
  return common::service::Retry(ctx, loop);
}

}  // namespace bridge::sse
