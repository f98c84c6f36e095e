#include "common/server/server.hpp"

#include <openssl/x509.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <future>

#include "core/os_error.hpp"
#include "internal.hpp"

namespace common::server {
namespace detail {

// ---- Core

namespace {

SSL_CTX* UpRef(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  return ctx;
}

}  // namespace

// The loops keep the default concurrency hint: with a hint of one a loop
// would queue what a thread posts for that thread alone, and a handler that
// posts to its connection and waits for the outcome would wait forever.
Core::Core(std::shared_ptr<const Router> r, SSL_CTX* tls, std::chrono::nanoseconds timeout,
           std::uint64_t body_limit, unsigned threads, unsigned max_threads)
    : ssl(UpRef(tls)),
      router(std::move(r)),
      header_timeout(timeout),
      max_body(body_limit),
      force(WithCancel(Context::Background())),
      max_threads_(std::max(max_threads, std::max(threads, 1u))) {
  work_.push_back(asio::make_work_guard(accept_loop_.ioc));
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    loops_.push_back(std::make_unique<Loop>());
    work_.push_back(asio::make_work_guard(loops_.back()->ioc));
  }
}

Loop& Core::NextLoop() {
  return *loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

Loop& Core::LoopOf(const Strand& executor) {
  auto& ioc = executor.get_inner_executor().context();
  for (auto& loop : loops_) {
    if (&loop->ioc == &ioc) return *loop;
  }
  return *loops_.front();
}

namespace {

// Connections guard their own steps; this is the last line for anything
// thrown outside them, so that it ends no thread of the server.
void RunLoop(asio::io_context& ioc) {
  while (true) {
    try {
      ioc.run();
      return;
    } catch (...) {
      LogConnectionFailure("", std::current_exception());
    }
  }
}

}  // namespace

void LogConnectionFailure(std::string_view remote_addr, std::exception_ptr failure) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "http: failure serving %.*s: %s; connection dropped\n",
               static_cast<int>(remote_addr.size()), remote_addr.data(), what.c_str());
}

void Core::StartThreads() {
  std::lock_guard<std::mutex> lock(threads_mu_);
  accept_thread_ = std::thread([this] { RunLoop(accept_loop_.ioc); });
  for (auto& loop : loops_) SpawnThreadLocked(*loop);
  monitor_ = std::thread([this] { Monitor(); });
}

void Core::SpawnThreadLocked(Loop& loop) {
  threads_.emplace_back([&loop] { RunLoop(loop.ioc); });
  loop.running.fetch_add(1, std::memory_order_acq_rel);
}

void Core::EnterHandler(Loop& loop) {
  const auto busy = loop.busy.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (busy < loop.running.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(threads_mu_);
  if (!loop.starved) {
    loop.starved = true;
    starved_ = true;
    monitor_cv_.notify_one();
  }
}

// Every thread of a loop is in a handler: that is a stall only if none of
// them finishes for a while; short handlers meeting by chance add no thread,
// as spare threads on busy cores cost throughput. A loop stays watched while
// it is full, since a loop whose threads are all blocked starts no handler
// that could ask again.
void Core::Monitor() {
  constexpr auto kGrace = std::chrono::milliseconds(1);
  std::vector<std::uint64_t> finished(loops_.size());
  std::unique_lock<std::mutex> lock(threads_mu_);
  while (true) {
    monitor_cv_.wait(lock, [this] { return starved_ || joining_; });
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      finished[i] = loops_[i]->finished.load(std::memory_order_relaxed);
    }
    if (monitor_cv_.wait_for(lock, kGrace, [this] { return joining_; })) return;
    starved_ = false;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      Loop& loop = *loops_[i];
      if (!loop.starved) continue;
      if (loop.busy.load(std::memory_order_acquire) <
          loop.running.load(std::memory_order_acquire)) {
        loop.starved = false;
      } else if (loop.finished.load(std::memory_order_relaxed) != finished[i]) {
        starved_ = true;  // handlers still finish: look again
      } else {
        loop.starved = false;
        if (threads_.size() < max_threads_) SpawnThreadLocked(loop);
      }
    }
  }
}

void Core::StopThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    joining_ = true;
    threads.swap(threads_);
  }
  monitor_cv_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  work_.clear();
  accept_loop_.ioc.stop();
  for (auto& loop : loops_) loop->ioc.stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& t : threads) t.join();
}

std::uint64_t Core::Register(std::weak_ptr<Connection> c) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto id = next_id_++;
  conns_.emplace(id, std::move(c));
  return id;
}

void Core::Unregister(std::uint64_t id) {
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns_.erase(id);
    empty = conns_.empty();
  }
  if (empty) cv_.notify_all();
}

std::vector<std::shared_ptr<Connection>> Core::Snapshot() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, weak] : conns_) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

void Core::BeginShutdown() {
  shutting_down_.store(true, std::memory_order_release);
  for (auto& c : Snapshot()) {
    asio::post(c->Executor(), [c] { c->OnShutdown(); });
  }
}

void Core::ForceCloseAll() {
  // Close first: a handler that ends with its context must find its
  // connection gone rather than answer.
  for (auto& c : Snapshot()) {
    c->Abort();
    asio::post(c->Executor(), [c] { c->ForceClose(); });
  }
  force.second();
}

bool Core::WaitIdle(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto idle = [this] { return conns_.empty(); };
  if (!deadline) {
    cv_.wait(lock, idle);
    return true;
  }
  return cv_.wait_until(lock, *deadline, idle);
}

// ---- TLS handshake

namespace {

constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Our preference first: h2, then http/1.1; no common protocol means HTTP/1.1
// without ALPN.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  for (std::size_t i = 0; i < sizeof(kAlpn);) {
    const unsigned char len = kAlpn[i];
    for (unsigned int j = 0; j < inlen;) {
      const unsigned char clen = in[j];
      if (j + 1u + clen > inlen) break;
      if (clen == len && std::memcmp(in + j + 1, kAlpn + i + 1, len) == 0) {
        *out = in + j + 1;
        *outlen = clen;
        return SSL_TLSEXT_ERR_OK;
      }
      j += 1u + clen;
    }
    i += 1u + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string SubjectOf(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return out;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

class Handshake : public Connection, public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(Core& core, Socket socket)
      : core_(core), stream_(std::make_unique<TlsStream>(std::move(socket), core.ssl)) {}
  ~Handshake() override { core_.Unregister(id_); }

  void Start() {
    id_ = core_.Register(weak_from_this());
    boost::system::error_code ec;
    peer_.remote_addr =
        FormatEndpoint(beast::get_lowest_layer(*stream_).socket().remote_endpoint(ec));
    beast::get_lowest_layer(*stream_).socket().set_option(tcp::no_delay(true), ec);
    if (core_.ShuttingDown()) return;
    beast::get_lowest_layer(*stream_).expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(core_.header_timeout));
    stream_->async_handshake(asio::ssl::stream_base::server,
                             [self = shared_from_this()](const boost::system::error_code& e) {
                               try {
                                 self->OnHandshake(e);
                               } catch (...) {
                                 LogConnectionFailure(self->peer_.remote_addr,
                                                      std::current_exception());
                               }
                             });
  }

  void OnShutdown() override { ForceClose(); }
  void ForceClose() override {
    if (stream_) beast::get_lowest_layer(*stream_).close();
  }
  asio::any_io_executor Executor() override { return stream_executor_; }

  asio::any_io_executor stream_executor_;

 private:
  void OnHandshake(const boost::system::error_code& ec) {
    if (ec || core_.ShuttingDown()) return;  // the socket closes with the stream
    // The handshake limit ends here; each protocol sets its own from now on.
    beast::get_lowest_layer(*stream_).expires_never();
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_->native_handle(), &proto, &len);
    peer_.client_cert_subject = SubjectOf(stream_->native_handle());
    if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
      StartHttp2(core_, std::move(stream_), std::move(peer_));
    } else {
      StartHttp1(core_, std::move(stream_), std::move(peer_));
    }
  }

  Core& core_;
  std::unique_ptr<TlsStream> stream_;
  PeerInfo peer_;
  std::uint64_t id_ = 0;
};

}  // namespace

void StartConnection(Core& core, Socket socket) {
  auto executor = socket.get_executor();
  auto h = std::make_shared<Handshake>(core, std::move(socket));
  h->stream_executor_ = executor;
  h->Start();
}

bool SplitTarget(std::string_view target, std::string& path, std::string& raw_query) {
  if (!target.empty() && target.front() != '/' && target != "*") {
    // absolute form: drop scheme and authority
    const auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const auto slash = target.find('/', scheme + 3);
      const auto q = target.find('?', scheme + 3);
      target = slash == std::string_view::npos
                   ? (q == std::string_view::npos ? std::string_view("/") : target.substr(q))
                   : target.substr(slash);
    }
  }
  const auto q = target.find('?');
  raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  const std::string_view p = target.substr(0, q);
  path.clear();
  path.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      path.push_back(p[i]);
      continue;
    }
    if (i + 2 >= p.size() || !std::isxdigit(static_cast<unsigned char>(p[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(p[i + 2]))) {
      return false;
    }
    int v = 0;
    std::from_chars(p.data() + i + 1, p.data() + i + 3, v, 16);
    path.push_back(static_cast<char>(v));
    i += 2;
  }
  if (path.empty()) path = "/";
  return true;
}

std::string SafeHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool IsConnectionHeader(std::string_view name) {
  for (const std::string_view h : {"connection", "keep-alive", "proxy-connection",
                                   "transfer-encoding", "upgrade", "content-length"}) {
    if (HeaderNameEquals(name, h)) return true;
  }
  return false;
}

}  // namespace detail

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class HTTPServer::Impl {
 public:
  std::unique_ptr<detail::Core> core;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry_timer;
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
  const unsigned io = io_threads > 0 ? io_threads : DefaultThreads();
  const auto max_body = static_cast<std::uint64_t>(
      max_body_bytes > 0 ? max_body_bytes : std::int64_t{kDefaultMaxBodyBytes});
  impl_->core = std::make_unique<detail::Core>(router_, tls_.get(), read_header_timeout, max_body,
                                               io, max_threads);
  SSL_CTX_set_alpn_select_cb(tls_.get(), detail::SelectAlpn, nullptr);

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

namespace {

struct Acceptor : std::enable_shared_from_this<Acceptor> {
  HTTPServer::Impl& impl;
  explicit Acceptor(HTTPServer::Impl& i) : impl(i) {}

  void Accept() {
    auto& core = *impl.core;
    impl.acceptor->async_accept(
        asio::make_strand(core.NextLoop().ioc),
        [self = shared_from_this()](const boost::system::error_code& ec, detail::Socket socket) {
          self->OnAccept(ec, std::move(socket));
        });
  }

  void OnAccept(const boost::system::error_code& ec, detail::Socket socket) {
    if (ec == asio::error::operation_aborted || !impl.acceptor->is_open()) return;
    if (ec) {
      // Running out of descriptors or a connection reset before accept: try
      // again shortly; anything else ends serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::no_memory ||
          ec.value() == ENFILE) {
        impl.retry_timer->expires_after(std::chrono::milliseconds(10));
        impl.retry_timer->async_wait(
            [self = shared_from_this()](const boost::system::error_code& e) {
              if (!e) self->Accept();
            });
        return;
      }
      std::lock_guard<std::mutex> lock(impl.mu);
      impl.serve_error = Error("accept: " + SysText(ec));
      impl.cv.notify_all();
      return;
    }
    detail::StartConnection(*impl.core, std::move(socket));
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
  core.StartThreads();
  std::make_shared<Acceptor>(*impl_)->Accept();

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
