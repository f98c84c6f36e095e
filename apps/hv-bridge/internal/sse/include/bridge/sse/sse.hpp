#pragma once

// The client of the cloud's event stream: one long GET read line by line
// into events, an idle watchdog, and reconnection with a doubling delay until
// the give-up time has passed since the stream was last lost.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.hpp"
#include "common/httpclient/httpclient.hpp"
#include "common/logger/logger.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/result.hpp"

namespace bridge::sse {

using common::Duration;

struct Event {
  std::string ID;
  std::string Type;
  std::string Data;

  bool operator==(const Event&) const = default;
};

// Runs on the reader's thread: it must not block.
using EventHandler = std::function<void(const Event&)>;

inline constexpr int kDefaultMaxLineBytes = 1048576;
inline constexpr Duration kDefaultIdleTimeout = std::chrono::seconds(60);
inline constexpr Duration kDefaultGiveUp = std::chrono::hours(3);
inline constexpr Duration kInitialDelay = std::chrono::seconds(1);
inline constexpr Duration kMaxDelay = std::chrono::seconds(30);
// A stalled cloud fails an attempt instead of holding it: connecting with
// the TLS handshake (the stream's HTTP client) and waiting for the response
// head are bounded.
inline constexpr Duration kConnectTimeout = std::chrono::seconds(30);
inline constexpr Duration kResponseHeaderTimeout = std::chrono::seconds(60);
// One event's data may not grow past this; going over is treated as an
// over-long line.
inline constexpr std::size_t kMaxEventBytes = std::size_t{64} << 20;

using NowFn = std::function<common::Clock::time_point()>;

// The hidden time constants and limits, for tests.
struct Timing {
  Duration initial_delay = kInitialDelay;
  Duration max_delay = kMaxDelay;
  Duration response_header_timeout = kResponseHeaderTimeout;
  std::size_t max_event_bytes = kMaxEventBytes;
  NowFn now;  // unset: the steady clock
};

// The bookkeeping of one series of failed connections.
class RetryState {
 public:
  RetryState(Duration giveUp, const Timing& timing = {});
  void Reset();
  void RecordAttempt();
  [[nodiscard]] bool Expired() const;
  void IncreaseBackoff();
  [[nodiscard]] Duration Delay() const { return delay_; }
  [[nodiscard]] int Attempts() const { return attempts_; }

 private:
  [[nodiscard]] common::Clock::time_point Now() const;
  Duration giveUp_;
  Duration initial_;
  Duration max_;
  NowFn now_;
  std::optional<common::Clock::time_point> firstFailure_;
  int attempts_ = 0;
  Duration delay_;
};

// Splits a body into lines at LF (a CR before it is dropped). A line may hold
// at most maxLineBytes bytes with its line end.
class LineScanner {
 public:
  explicit LineScanner(std::size_t maxLineBytes);
  // Calls onLine for each complete line; stops at a line that is too long.
  [[nodiscard]] common::Status Feed(std::string_view chunk,
                                    const std::function<bool(std::string_view)>& onLine);
  // The last line when the body ended without a line feed.
  [[nodiscard]] common::Status Finish(const std::function<bool(std::string_view)>& onLine);

 private:
  std::size_t max_;
  std::string pending_;
};

// Builds events from the stream's lines, taken without their line ends:
// fields collect until a blank line gives out the event, when it has data or
// an id; data lines are joined with a line feed; comments (":") and unknown
// fields are ignored. Besides the lines themselves it holds only the one
// event under way.
class EventAssembler {
 public:
  explicit EventAssembler(std::size_t maxEventBytes = kMaxEventBytes);
  // The event this line completes, if any; ErrLineTooLong when a data line
  // would take the event's data past the limit.
  [[nodiscard]] common::Result<std::optional<Event>> Take(std::string_view line);
  [[nodiscard]] static bool IsComment(std::string_view line) {
    return !line.empty() && line.front() == ':';
  }

 private:
  std::size_t maxEventBytes_;
  Event event_;
};

// The fixed error values of the reader.
const common::Error& ErrConnectionLost();  // "SSE connection lost"
const common::Error& ErrLineTooLong();     // a line or one event's data over its limit

// A connection that had been established and then ended carries the
// connection-lost mark; this gives the reader's error behind it.
[[nodiscard]] const common::Error* ConnectionLostCause(const common::Error& err);

class Client;
using Option = std::function<void(Client&)>;
[[nodiscard]] Option WithEventHandler(EventHandler handler);
[[nodiscard]] Option WithTiming(Timing timing);

class Client {
 public:
  // http: the stream's client; none gives a plain default client.
  Client(const common::config::HvBridgeConfig& cfg, std::shared_ptr<common::logger::Interface> log,
         std::optional<common::httpclient::Client> http);

  // One connection, read until it ends. Nothing when the context (or Close)
  // ended it.
  [[nodiscard]] common::Status Connect(const common::Context& ctx);
  // Connects again and again until ctx ends (nothing) or failures have
  // lasted the give-up time (the give-up error).
  [[nodiscard]] common::Status ConnectWithRetry(const common::Context& ctx);
  // Ends the most recent connection.
  void Close();

  // The settings as read from the configuration.
  [[nodiscard]] std::string ResolveHeadersPath() const { return cfg_.HeadersPath; }
  [[nodiscard]] std::size_t SSEMaxLineBytes() const;
  [[nodiscard]] Duration SSEIdleTimeout() const;
  [[nodiscard]] Duration SSETimeout() const;

 private:
  friend Option WithEventHandler(EventHandler handler);
  friend Option WithTiming(Timing timing);
  class Connection;

  void HandleEvent(const Event& event);

  common::config::HvBridgeConfig cfg_;
  std::shared_ptr<common::logger::Interface> log_;
  std::optional<common::httpclient::Client> http_;
  std::optional<common::Error> httpError_;
  std::mutex mu_;
  common::Canceller cancel_;
  EventHandler eventHandler_;
  Timing timing_;
};

[[nodiscard]] std::shared_ptr<Client> NewClient(const common::config::HvBridgeConfig& cfg,
                                                std::shared_ptr<common::logger::Interface> log,
                                                std::optional<common::httpclient::Client> http,
                                                const std::vector<Option>& options = {});

}  // namespace bridge::sse
