// The server record and its run loop: listening, accepting, and the stop.

#include "common/server/server.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <charconv>
#include <future>

#include "core/os_error.hpp"
#include "internal.hpp"

namespace common::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class HTTPServer::Impl {
 public:
  std::unique_ptr<detail::Core> core;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry_timer;
  std::optional<asio::steady_timer> look_timer;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> serve_error;
  std::uint16_t port = 0;  // set by Listen, before any thread serves
  bool ran = false;
};

HTTPServer::HTTPServer(std::string address, std::shared_ptr<const Router> handler,
                       std::shared_ptr<SSL_CTX> tls)
    : address_(std::move(address)),
      router_(std::move(handler)),
      tls_(std::move(tls)),
      impl_(std::make_unique<Impl>()) {}

HTTPServer::~HTTPServer() = default;

std::unique_ptr<HTTPServer> NewHTTPServer(std::string address,
                                          std::shared_ptr<const Router> handler,
                                          std::shared_ptr<SSL_CTX> tls,
                                          const std::vector<ServerOption>& options) {
  auto server =
      std::make_unique<HTTPServer>(std::move(address), std::move(handler), std::move(tls));
  for (const auto& option : options) {
    if (option) option(*server);
  }
  return server;
}

ServerOption WithMaxBodyBytes(std::int64_t bytes) {
  return [bytes](HTTPServer& s) {
    if (bytes > 0) s.max_body_bytes = bytes;
  };
}

ServerOption WithConnectionBodyBudget(std::int64_t bytes) {
  return [bytes](HTTPServer& s) {
    if (bytes > 0) s.connection_body_budget = bytes;
  };
}

ServerOption WithServerBodyBudget(std::int64_t bytes) {
  return [bytes](HTTPServer& s) {
    if (bytes > 0) s.server_body_budget = bytes;
  };
}

ServerOption WithMaxConnections(int connections) {
  return [connections](HTTPServer& s) {
    if (connections > 0) s.max_connections = connections;
  };
}

RunOption WithShutdownTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](RunOptions& o) {
    if (timeout > std::chrono::nanoseconds::zero()) o.shutdown_timeout = timeout;
  };
}

namespace {

// The cores this process may run on, which a pinned service has fewer of
// than the machine.
unsigned DefaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 8u);
}

std::string SysText(const boost::system::error_code& ec) {
  return common::SystemMessageText(ec.message());
}

}  // namespace

Status HTTPServer::Listen() {
  if (impl_->acceptor) return {};
  if (!tls_) return Error("server TLS configuration is missing");
  if (!router_) return Error("server handler is missing");
  if (auto st = router_->Validate(); !st) return st;
  const unsigned io = io_threads > 0 ? io_threads : DefaultThreads();
  const auto positive = [](std::int64_t v, std::int64_t fallback) {
    return static_cast<std::uint64_t>(v > 0 ? v : fallback);
  };
  const auto connection_budget = positive(connection_body_budget, kDefaultConnectionBodyBudget);
  const auto server_budget = positive(server_body_budget, kDefaultServerBodyBudget);
  const auto stall = body_stall_timeout > std::chrono::nanoseconds::zero()
                         ? body_stall_timeout
                         : std::chrono::nanoseconds(kDefaultBodyStallTimeout);
  impl_->core = std::make_unique<detail::Core>(
      router_, tls_.get(), read_header_timeout, positive(max_body_bytes, kDefaultMaxBodyBytes), io,
      max_threads,
      static_cast<std::size_t>(max_connections > 0 ? max_connections : kDefaultMaxConnections),
      idle_thread_timeout);
  auto& core = *impl_->core;
  core.bodies.SetLimits(server_budget, connection_budget, detail::kGuaranteedBytes, stall);
  // A body that the budgets could never admit whole would wait for ever: it
  // is refused as too large instead.
  core.max_body = std::min(core.max_body, core.bodies.LargestClaim());
  if (stalled_connection_time > std::chrono::nanoseconds::zero()) {
    core.reclaim.stalled = stalled_connection_time;
  }
  core.reclaim.min_rate = positive(min_data_rate, kDefaultMinDataRate);
  if (min_data_rate_grace > std::chrono::nanoseconds::zero()) {
    core.reclaim.grace = min_data_rate_grace;
  }
  core.send_timeout = send_timeout > std::chrono::nanoseconds::zero()
                          ? send_timeout
                          : std::chrono::nanoseconds(kDefaultSendTimeout);
  detail::OfferAlpn(tls_.get());

  const std::string prefix = "listen tcp " + address_ + ": ";
  const auto colon = address_.rfind(':');
  if (colon == std::string::npos) return Error(prefix + "missing port in address");
  std::string host = address_.substr(0, colon);
  const std::string port = address_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto& ioc = impl_->core->AcceptLoop().ioc;
  tcp::endpoint endpoint;
  boost::system::error_code ec;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return Error(prefix + "lookup " + host + ": " + SysText(ec));
    endpoint = results.begin()->endpoint();
  }
  unsigned port_number = 0;
  const auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (perr != std::errc() || ptr != port.data() + port.size() || port_number > 65535) {
    return Error(prefix + "unknown port");
  }
  endpoint.port(static_cast<std::uint16_t>(port_number));

  tcp::acceptor acceptor(asio::make_strand(ioc));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.protocol() == tcp::v6() && host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    ec = {};
  }
  if (ec) return Error(prefix + "socket: " + SysText(ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error(prefix + "bind: " + SysText(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(prefix + "listen: " + SysText(ec));
  impl_->port = acceptor.local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(acceptor));
  return {};
}

std::uint16_t HTTPServer::Port() const { return impl_->port; }

std::uint64_t detail::ReservedBodyBytes(const HTTPServer& server) {
  return server.impl_->core ? server.impl_->core->bodies.Reserved() : 0;
}

std::size_t HTTPServer::Threads() const { return impl_->core ? impl_->core->Threads() : 0; }

namespace {

// Once descriptors ran out and no connection could be closed for it, accept
// is tried again this often (descriptors also free outside the server's
// connections, unseen), besides whenever a connection closes or becomes
// idle.
constexpr auto kRetryWithoutDescriptors = std::chrono::milliseconds(250);
// With no connection to close, a waiting client looks again this often:
// busy connections qualify over time, as they stall or fall behind.
constexpr auto kLookAgain = std::chrono::milliseconds(250);

// Accepts while fewer than max_connections are open and descriptors last.
// Otherwise it stops accepting, so that nothing spins on a listener that
// stays readable, and once a client waits it asks the longest-idle
// connection to close, or with none idle the busy one that moves least;
// with neither it waits for one, the new client waiting in the listen
// backlog meanwhile rather than being refused: the wait ends as soon as any
// connection finishes its request, or one falls behind. Runs on the
// listener's strand.
struct Acceptor : std::enable_shared_from_this<Acceptor> {
  HTTPServer::Impl& impl;
  bool accepting = false;
  bool watching = false;  // for a client while at the limit
  // The look that may act: one asked to close since voids the others, so
  // that one client never costs two connections.
  std::uint64_t look = 0;
  explicit Acceptor(HTTPServer::Impl& i) : impl(i) {}

  // The waker owns the acceptor while it waits with no operation under way;
  // both go with the core.
  void Start() {
    impl.core->SetWaker([self = shared_from_this()] {
      asio::post(self->impl.acceptor->get_executor(), [self] { self->Accept(); });
    });
    Accept();
  }

  void Accept() {
    if (accepting || !impl.acceptor->is_open()) return;
    auto& core = *impl.core;
    if (core.OpenConnections() >= core.max_connections) {
      // Armed before the second look, so that a slot freed meanwhile is seen.
      core.WatchSlots(/*idle=*/false);
      if (core.OpenConnections() >= core.max_connections) return WaitForClient();
      core.Unwatch();
    }
    boost::system::error_code ignored;
    if (watching) impl.acceptor->cancel(ignored);
    accepting = true;
    impl.acceptor->async_accept(
        asio::make_strand(core.NextLoop().ioc),
        [self = shared_from_this()](const boost::system::error_code& ec, detail::Socket socket) {
          self->OnAccept(ec, std::move(socket));
        });
  }

  // Room is made for a client that is there, not ahead of one.
  void WaitForClient() {
    if (watching) return;
    watching = true;
    impl.acceptor->async_wait(tcp::acceptor::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& ec) {
                                self->OnClientWaiting(ec);
                              });
  }

  void OnClientWaiting(const boost::system::error_code& ec) {
    watching = false;
    if (ec || accepting || !impl.acceptor->is_open()) return;
    if (impl.core->OpenConnections() < impl.core->max_connections) return Accept();
    MakeRoom();
  }

  // With one connection asked to close, only its close (or its refusal)
  // matters; with none to ask, also the next one to become idle, and a
  // while later another look.
  void MakeRoom() {
    auto& core = *impl.core;
    core.WatchSlots(/*idle=*/true);
    if (core.EvictIdlest() || core.ReclaimSlowest()) {
      ++look;
      core.WatchSlotsOnly();
      return;
    }
    impl.look_timer->expires_after(kLookAgain);
    impl.look_timer->async_wait(
        [self = shared_from_this(), mine = ++look](const boost::system::error_code& e) {
          if (!e && mine == self->look) self->Accept();
        });
  }

  void OnAccept(const boost::system::error_code& ec, detail::Socket socket) {
    accepting = false;
    if (ec == asio::error::operation_aborted || !impl.acceptor->is_open()) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      MakeRoom();
      impl.retry_timer->expires_after(kRetryWithoutDescriptors);
      impl.retry_timer->async_wait([self = shared_from_this()](const boost::system::error_code& e) {
        if (!e) self->Accept();
      });
      return;
    }
    if (ec && ec != asio::error::connection_aborted) {
      std::lock_guard<std::mutex> lock(impl.mu);
      impl.serve_error = Error("accept: " + SysText(ec));
      impl.cv.notify_all();
      return;
    }
    if (!ec) detail::StartConnection(*impl.core, std::move(socket));
    Accept();
  }
};

}  // namespace

Status HTTPServer::Serve(const Context& ctx, const RunOptions& options) {
  if (impl_->ran) return Error("server already run");
  impl_->ran = true;
  if (auto st = Listen(); !st) return st;
  if (SSL_CTX_get0_certificate(tls_.get()) == nullptr) {
    return Error("server TLS configuration has no certificate");
  }
  auto& core = *impl_->core;
  impl_->retry_timer.emplace(impl_->acceptor->get_executor());
  impl_->look_timer.emplace(impl_->acceptor->get_executor());
  core.StartThreads();
  std::make_shared<Acceptor>(*impl_)->Start();

  bool ended = false;
  auto on_done = ctx.OnDone([this, &ended] {
    std::lock_guard<std::mutex> lock(impl_->mu);
    ended = true;
    impl_->cv.notify_all();
  });
  std::optional<Error> serve_error;
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->cv.wait(lock, [this, &ended] { return ended || impl_->serve_error.has_value(); });
    if (!ended) serve_error = impl_->serve_error;
  }

  std::promise<void> closed;
  asio::post(impl_->acceptor->get_executor(), [this, &closed] {
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
    impl_->retry_timer->cancel();
    impl_->look_timer->cancel();
    closed.set_value();
  });
  closed.get_future().wait();

  Status result;
  if (serve_error) {
    core.ForceCloseAll();
    result = *serve_error;
  } else {
    core.BeginShutdown();
    if (!core.WaitIdle(std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           options.shutdown_timeout))) {
      core.ForceCloseAll();
      result = DeadlineExceeded();
    }
  }
  // Handlers still running hold their connections; they end with their
  // request contexts.
  core.WaitIdle(std::nullopt);
  core.StopThreads();
  return result;
}

Status RunWithOptions(const Context& ctx, HTTPServer& server,
                      const std::vector<RunOption>& options) {
  RunOptions o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  return server.Serve(ctx, o);
}

}  // namespace common::server
