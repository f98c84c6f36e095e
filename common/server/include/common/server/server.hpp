#pragma once

// The HTTPS server record and its run loop. One server offers HTTP/2 and
// HTTP/1.1 (chosen through ALPN) in front of one Router; handlers run on the
// server's small pool of network threads, never on the accepting one.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/server/router.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace common::server {

inline constexpr std::chrono::seconds kDefaultReadHeaderTimeout{5};
inline constexpr std::chrono::seconds kDefaultShutdownTimeout{10};
// Well above the largest body the services exchange (a forwarded event is at
// most the decoded form of a 64 MiB stream event), and small enough that one
// request cannot take the process's memory.
inline constexpr std::int64_t kDefaultMaxBodyBytes = std::int64_t{64} << 20;
// The services have two peers on their host: this leaves ample room for
// them and bounds what idle connections can hold (descriptors, and some
// 120-160 KB of TLS and HTTP/2 state each: about 80 MiB at most).
inline constexpr int kDefaultMaxConnections = 512;
// Long enough that a load coming back every few seconds keeps its threads,
// short enough that a burst's threads are gone well within a minute (a
// thread leaves 20 to 40 s after it was last needed).
inline constexpr std::chrono::seconds kDefaultIdleThreadTimeout{20};
// What a busy connection must keep up once every connection is taken: a
// byte within 30 s, and on average 240 bytes a second (a slow mobile link
// does far better) once it has been busy for 2 s.
inline constexpr std::chrono::seconds kDefaultStalledConnectionTime{30};
inline constexpr std::int64_t kDefaultMinDataRate = 240;
inline constexpr std::chrono::seconds kDefaultMinDataRateGrace{2};
// A client that takes no byte of an answer for a minute has gone, as
// nginx's send_timeout has it.
inline constexpr std::chrono::seconds kDefaultSendTimeout{60};

// Bodies admitted on one connection beyond their first bytes: one body of
// the largest size, so that a peer's uploads on one HTTP/2 connection take
// no more than one would.
inline constexpr std::int64_t kDefaultConnectionBodyBudget = std::int64_t{64} << 20;
// What all requests may hold beyond each connection's small guaranteed part
// (32 KiB): the largest body and then some, so that with the connections'
// own state (512 busy HTTP/2 connections with every stream open and every
// body arriving cost some 150 MiB more) the server stays within some
// 320 MiB whatever its peers send.
inline constexpr std::int64_t kDefaultServerBodyBudget = std::int64_t{128} << 20;
// While others wait for budget, a body that holds some and has received
// nothing for this long is ended (408).
inline constexpr std::chrono::seconds kDefaultBodyStallTimeout{30};

class HTTPServer;

namespace detail {
// Bytes that requests hold beyond the connections' guaranteed parts; for tests.
[[nodiscard]] std::uint64_t ReservedBodyBytes(const HTTPServer& server);
}  // namespace detail

class HTTPServer {
 public:
  // `tls` is the server TLS context; it is shared, not copied. The server adds
  // its ALPN selection (h2, http/1.1) to it.
  HTTPServer(std::string address, std::shared_ptr<const Router> handler,
             std::shared_ptr<SSL_CTX> tls);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  [[nodiscard]] const std::string& Address() const { return address_; }

  // The TLS handshake of each connection (with an HTTP/2 client's preface,
  // counted from the same start) and, on HTTP/1.1, the header of each
  // request must each arrive within this time (5 s); bodies, responses that
  // keep moving (see send_timeout) and idle keep-alive connections are not
  // limited.
  std::chrono::nanoseconds read_header_timeout = kDefaultReadHeaderTimeout;
  // A write to a client (an answer or part of a streamed one, a 100
  // Continue, an error answer, HTTP/2 frames) that moves no byte for this
  // long (60 s) closes its connection, and a handler blocked in that write
  // returns, its write failed. Each piece of the write that the socket
  // takes restarts the clock. A non-positive value keeps the default.
  std::chrono::nanoseconds send_timeout = kDefaultSendTimeout;
  // Threads running the network side and the handlers, each with an event
  // loop of its own; 0 means one per core that the process may run on (at
  // most 8). One more thread accepts connections. When handlers hold every
  // thread of a loop and none finishes for a moment, the loop gets another
  // thread, up to its share of max_threads (max_threads / io_threads, at
  // least two), so that blocked handlers never starve the network side or
  // other requests, and handlers blocked on one loop never take the others'
  // threads. A loop runs one handler fewer than its share at once, so that
  // one thread always stays for handshakes and frames; further requests
  // wait for a place in turn, and one HTTP/2 connection runs at most half
  // the share. An added thread leaves once its loop has not needed it for
  // idle_thread_timeout.
  unsigned io_threads = 0;
  unsigned max_threads = 256;
  std::chrono::nanoseconds idle_thread_timeout = kDefaultIdleThreadTimeout;
  // Connections held at once. At this number, or when the process runs out
  // of descriptors, the longest-idle connection (a pending handshake, once
  // min_data_rate_grace old if the client began it, an HTTP/1.1 connection
  // between requests, an HTTP/2 connection without streams, handlers or a
  // write pending) is closed to admit the new one. With none idle,
  // the busy connection that moves least is closed instead: the one that
  // has moved no request body or answer byte for the longest, once past
  // stalled_connection_time; else the slowest of those below min_data_rate
  // bytes a second since they became busy, once busy for
  // min_data_rate_grace. Time spent waiting on the server (a handler that
  // runs, a body in line for budget) counts for neither; a handler blocked
  // on an answer the client does not read is not such a wait, nor is an
  // HTTP/2 write the client does not take. With no such connection either,
  // new connections wait in the listen backlog. Idle and slow connections
  // are otherwise kept without a time limit (but see send_timeout).
  int max_connections = kDefaultMaxConnections;
  std::chrono::nanoseconds stalled_connection_time = kDefaultStalledConnectionTime;
  std::int64_t min_data_rate = kDefaultMinDataRate;
  std::chrono::nanoseconds min_data_rate_grace = kDefaultMinDataRateGrace;
  // A request body may hold at most this many bytes. A larger announced
  // length is refused before any of it is read, a chunked (HTTP/1.1) or DATA
  // (HTTP/2) body as soon as it grows past it: the answer is 413, and the
  // HTTP/1.1 connection is closed while an HTTP/2 connection only loses the
  // stream.
  std::int64_t max_body_bytes = kDefaultMaxBodyBytes;
  // What requests hold before and while they are served is counted from
  // the first byte read (request heads as they arrive, HTTP/2 header lists,
  // body bytes as they come): at most server_body_budget in all beyond a
  // small part of each connection's own. A body's first 64 KiB are taken at
  // once as they come; the rest is granted as it arrives, a step ahead,
  // from three quarters of the budget, each body claiming its length (or
  // the largest body), at most connection_body_budget of claims on one
  // connection, and a grant is made only if the bodies can all still
  // finish in the order they came. A body waiting for a grant is not read:
  // HTTP/1.1 sends 100 Continue for a body past its first 64 KiB only once
  // it may come, HTTP/2 keeps the stream's window shut. An HTTP/2 stream
  // whose head or first bytes find no room is refused (REFUSED_STREAM); an
  // HTTP/1.1 head gets 503. A body no budget could hold is refused as one
  // past max_body_bytes. A slow body is never ended for being slow while
  // nobody waits; but while others wait, one that holds budget and has
  // received nothing for body_stall_timeout gets 408 (HTTP/1.1: and the
  // connection closes; HTTP/2: that stream only), and once a body has
  // waited that long, so does the one before it that would take longest
  // to finish at its pace, if that is longer too and under 1 MiB/s.
  std::int64_t connection_body_budget = kDefaultConnectionBodyBudget;
  std::int64_t server_body_budget = kDefaultServerBodyBudget;
  std::chrono::nanoseconds body_stall_timeout = kDefaultBodyStallTimeout;

  // Binds the address now (Run does it otherwise), so that a caller listening
  // on port 0 can learn the port before serving. Errors read as
  // "listen tcp <address>: <reason>".
  [[nodiscard]] Status Listen();
  // The bound port; 0 before Listen.
  [[nodiscard]] std::uint16_t Port() const;
  // Network threads running now (io_threads and those added for blocked
  // handlers); 0 when not serving.
  [[nodiscard]] std::size_t Threads() const;

  struct RunOptions {
    std::chrono::nanoseconds shutdown_timeout = kDefaultShutdownTimeout;
  };
  // What Run does, with its options applied.
  [[nodiscard]] Status Serve(const Context& ctx, const RunOptions& options);

  class Impl;

 private:
  friend std::uint64_t detail::ReservedBodyBytes(const HTTPServer& server);

  std::string address_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<SSL_CTX> tls_;
  std::unique_ptr<Impl> impl_;
};

using ServerOption = std::function<void(HTTPServer&)>;

// A non-positive limit changes nothing.
[[nodiscard]] ServerOption WithMaxBodyBytes(std::int64_t bytes);
[[nodiscard]] ServerOption WithConnectionBodyBudget(std::int64_t bytes);
[[nodiscard]] ServerOption WithServerBodyBudget(std::int64_t bytes);
// A non-positive limit changes nothing.
[[nodiscard]] ServerOption WithMaxConnections(int connections);

[[nodiscard]] std::unique_ptr<HTTPServer> NewHTTPServer(
    std::string address, std::shared_ptr<const Router> handler, std::shared_ptr<SSL_CTX> tls,
    const std::vector<ServerOption>& options = {});

using RunOptions = HTTPServer::RunOptions;
using RunOption = std::function<void(RunOptions&)>;

// A non-positive timeout changes nothing.
[[nodiscard]] RunOption WithShutdownTimeout(std::chrono::nanoseconds timeout);

// Serves until ctx ends, then stops gracefully: the listener and idle
// connections close at once and requests in progress get shutdown_timeout
// to finish. Past it every connection is dropped, request contexts end, and
// the result is DeadlineExceeded(). A bind failure returns at once. Every
// thread, handlers included, has been joined when Run returns, so handlers
// must end once their request context ends. A server runs once.
[[nodiscard]] Status RunWithOptions(const Context& ctx, HTTPServer& server,
                                    const std::vector<RunOption>& options);

template <class... Options>
[[nodiscard]] Status Run(const Context& ctx, HTTPServer& server, Options&&... options) {
  return RunWithOptions(ctx, server, std::vector<RunOption>{RunOption(options)...});
}

}  // namespace common::server
