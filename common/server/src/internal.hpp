#pragma once

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "body_budget.hpp"
#include "common/server/router.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace common::server::detail {

// What one request head may hold. HTTP/1.1 counts the bytes of its head;
// HTTP/2 counts its decoded header list as HPACK does (name, value and 32
// per field), since a field indexed in the dynamic table costs a byte on the
// wire but its full size in memory. The services' own requests carry under
// 2 KiB of headers.
inline constexpr std::uint32_t kHttp1HeaderLimit = 1u << 20;
inline constexpr std::size_t kHttp2HeaderListLimit = 64 * 1024;

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// Concrete executor types: a type-erased executor costs an allocation or a
// reference count on every operation.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = tcp::socket::rebind_executor<Strand>::other;
using TcpStream = beast::basic_stream<tcp, Strand>;
using TlsStream = beast::ssl_stream<TcpStream>;

// Steady-clock ticks read from the coarse clock, which costs a fraction of
// a precise read: the connection clocks measure seconds, and a few
// milliseconds either way change nothing.
inline std::int64_t CoarseTicks() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))
      .count();
}

// How far a busy connection gets: request body bytes received and answer
// bytes sent (not header or control bytes, which cost a peer nothing), and
// whether it waits on its peer or on the server. Written on the
// connection's strand; the accept side reads it without the strand to
// choose, at the connection limit, the busy connection that moves least.
// Times are steady-clock ticks.
struct Progress {
  enum Holder : int {
    kNone,    // not a protocol session, or closed: never reclaimed
    kPeer,    // the peer is to send or to read
    kServer,  // a handler runs, or the body waits in line for budget
    kWriter,  // a handler on the strand is blocked writing to the peer
  };
  std::atomic<int> holder{kNone};
  // Moved since the connection became busy; 0 since while idle.
  std::atomic<std::uint64_t> bytes{0};
  // Both moved forward by the time spent waiting on the server, whose
  // clock does not count against the peer.
  std::atomic<std::int64_t> busy_since{0};
  std::atomic<std::int64_t> moved_at{0};
  std::int64_t server_since = 0;  // strand only
  // While a write to the peer is pending (an answer, a 100 Continue, an
  // error, HTTP/2 frames): when it last moved a byte, at first when it
  // began; 0 while none is. The accept side ends a write that has moved
  // nothing for the send time-out.
  std::atomic<std::int64_t> send_moved_at{0};
};

// A served connection as the server tracks it; calls come on its strand.
class Connection {
 public:
  virtual ~Connection() = default;
  // Graceful stop: close now when idle, else after the work in progress.
  virtual void OnShutdown() = 0;
  // Drop the connection at once.
  virtual void ForceClose() = 0;
  // Closes the connection if it is idle, at once or after a last frame that
  // says so; false (nothing done) when busy or already closing.
  virtual bool Evict() = 0;
  // From any thread: stops the connection's traffic at once, so that a
  // handler blocked writing to it returns; the strand closes it afterwards.
  virtual void Abort() {}
  // Closes a busy connection that still moves too little (Core::Reclaimable);
  // false (nothing done) otherwise.
  virtual bool Reclaim() { return false; }
  virtual asio::any_io_executor Executor() = 0;

  // Steady-clock ticks since which the connection is idle (a pending
  // handshake, no request or stream in progress), 0 while busy or closed.
  // Set on the strand through Core; the accept side reads it to choose the
  // connection to close for a new one, and Evict decides on the strand.
  std::atomic<std::int64_t> idle_since{0};
  Progress progress;
};

// What the accept side may close when no connection is idle: the busy one
// that has moved no byte for `stalled` (the longest such), else the slowest
// below `min_rate` bytes a second since it became busy, once busy for
// `grace`. Time spent waiting on the server counts for neither.
struct ReclaimPolicy {
  std::chrono::nanoseconds stalled = std::chrono::seconds(30);
  std::uint64_t min_rate = 240;
  std::chrono::nanoseconds grace = std::chrono::seconds(2);
};

class Core;

// A connection's place in the count of open connections, given back when
// its socket closes (or with its last owner).
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(Core& core);
  ConnectionSlot(ConnectionSlot&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
      Release();
      core_ = std::exchange(other.core_, nullptr);
    }
    return *this;
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { Release(); }
  void Release();

 private:
  Core* core_ = nullptr;
};

// One event loop and the threads that run it. Each network thread starts
// with a loop of its own, so that threads do not contend for one queue.
struct Loop {
  asio::io_context ioc;
  std::atomic<std::size_t> running{0};
  // Threads inside a handler.
  std::atomic<std::size_t> busy{0};
  // Handlers admitted (running, or handed to a thread and about to), and
  // those waiting for a place.
  std::atomic<std::size_t> handlers{0};
  std::atomic<std::size_t> queued{0};
  // Most handlers at once since the monitor last looked.
  std::atomic<std::size_t> peak{0};
  // Threads asked to leave that have not yet.
  std::atomic<std::size_t> leaving{0};
  std::atomic<std::uint64_t> finished{0};
  bool starved = false;  // under Core's thread lock
  // Handlers waiting for a place, in turn; past the counts above, which
  // every handler touches.
  std::mutex queue_mu;
  std::deque<std::function<void()>> queue;
};

// What connections share: router, loops, TLS, limits and the connection set.
class Core {
 public:
  Core(std::shared_ptr<const Router> router, SSL_CTX* tls, std::chrono::nanoseconds header_timeout,
       std::uint64_t max_body, unsigned threads, unsigned max_threads, std::size_t max_connections,
       std::chrono::nanoseconds thread_idle);

  asio::ssl::context ssl;
  std::shared_ptr<const Router> router;
  std::chrono::nanoseconds header_timeout;
  std::uint64_t max_body;
  // What requests hold (header lists and bodies), for the whole server;
  // before the loops, so that requests still queued in them are given back
  // into it.
  BodyBudget bodies;

  // The loop for the next connection, in turn.
  Loop& NextLoop();
  // The listener's loop: its own thread, so that a handler never holds up
  // accepting.
  Loop& AcceptLoop() { return accept_loop_; }
  // The loop whose context runs this executor.
  Loop& LoopOf(const Strand& executor);

  // The network threads run the handlers too, which spares a hand-off to
  // another thread per request. A handler may block (a held answer, a
  // stream, a slow client), so when handlers have held every thread of a
  // loop for a while with none finishing, another thread joins that loop,
  // up to the loop's share of the limit. A loop admits one handler fewer
  // than its share, so that at the share one thread is always left for
  // handshakes, frames and the strands that streaming handlers wait on;
  // further handlers wait for a place in turn. An added thread leaves once
  // its loop has not needed it for thread_idle; the monitor joins it.
  //
  // Takes a place for a handler on the loop: false when none is free or
  // others wait for one.
  bool TryAdmitHandler(Loop& loop) { return loop.queued.load() == 0 && TakePlace(loop); }
  // Queues `start`, which runs once a place is free (at once if one freed
  // meanwhile), holding it. It must only hand the handler to a thread.
  void QueueHandler(Loop& loop, std::function<void()> start);
  // Gives a place back, to the first handler waiting if any.
  void ReleaseHandler(Loop& loop) {
    loop.handlers.fetch_sub(1);
    if (loop.queued.load() > 0) StartQueued(loop);
  }
  // Handlers one HTTP/2 connection may run at once: half its loop's share,
  // so that one client does not take every place of its loop.
  [[nodiscard]] std::size_t ConnectionHandlers() const { return loop_share_ / 2; }

  // Counts the thread of a handler that holds a place as busy, and gives
  // the place back once the handler returns.
  class HandlerScope {
   public:
    HandlerScope(Core& core, Loop& loop) : core_(core), loop_(loop) { core.EnterHandler(loop); }
    ~HandlerScope() {
      loop_.busy.fetch_sub(1, std::memory_order_acq_rel);
      loop_.finished.fetch_add(1, std::memory_order_relaxed);
      core_.ReleaseHandler(loop_);
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

   private:
    Core& core_;
    Loop& loop_;
  };
  void StartThreads();
  // Stops every loop and joins every thread; no thread starts afterwards.
  void StopThreads();
  // Network threads running now (added ones included, accept and monitor not).
  std::size_t Threads();
  // Ends when connections are dropped by force; request contexts derive from it.
  std::pair<Context, Canceller> force;

  [[nodiscard]] bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }

  std::uint64_t Register(std::weak_ptr<Connection> c);
  void Unregister(std::uint64_t id);

  // At most max_connections are open; at that number, or when descriptors
  // run out, the accept side closes the longest-idle connection for the new
  // one, else the busy one that moves least, or waits for one to close,
  // become idle or fall behind.
  const std::size_t max_connections;
  [[nodiscard]] std::size_t OpenConnections() const { return open_.load(); }
  // On the connection's strand. A connection that becomes busy starts
  // counting its progress afresh. One idle `after` from now may be closed
  // for a new client only from then on.
  void MarkIdle(Connection& c, std::chrono::nanoseconds after = std::chrono::nanoseconds::zero());
  static void MarkBusy(Connection& c) {
    c.idle_since.store(0);
    if (c.progress.busy_since.load(std::memory_order_relaxed) == 0) RestartProgress(c);
  }
  // Accept side: the function that resumes accepting, from any thread.
  void SetWaker(std::function<void()> wake) { waker_ = std::move(wake); }
  // Accept side: the waker runs once after the next slot frees (a
  // connection closes, or one asked to close stays open) and, with `idle`,
  // after a connection becomes idle. Armed before looking, so that nothing
  // is missed between the look and the wait.
  void WatchSlots(bool idle) { watch_.store(idle ? kWatchIdle : kWatchSlots); }
  // Only slots from now on, unless the waker already ran.
  void WatchSlotsOnly() {
    int idle = kWatchIdle;
    watch_.compare_exchange_strong(idle, kWatchSlots);
  }
  void Unwatch() { watch_.store(0); }
  // Accept side: asks the longest-idle connection to close; false when none
  // is idle.
  bool EvictIdlest();
  // Set before serving.
  ReclaimPolicy reclaim;
  // A write to a peer that moves no byte for this long closes its
  // connection. Set before serving.
  std::chrono::nanoseconds send_timeout = std::chrono::seconds(60);
  // Accept side, with none idle: asks the busy connection that moves least
  // under `reclaim` to close; false when none qualifies.
  bool ReclaimSlowest();
  // Whether c qualifies under `reclaim` now; on c's strand, where the choice
  // is confirmed.
  [[nodiscard]] bool Reclaimable(const Connection& c) const;

  // Marks the shutdown and tells every connection.
  void BeginShutdown();
  void ForceCloseAll();
  // True when no connection is left before the deadline.
  bool WaitIdle(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  friend class ConnectionSlot;
  static constexpr int kWatchSlots = 1;
  static constexpr int kWatchIdle = 2;

  std::vector<std::shared_ptr<Connection>> Snapshot();
  static void RestartProgress(Connection& c);
  // Sequentially consistent with the queue count, so that a place given
  // back is either seen by a handler queueing or sees it.
  bool TakePlace(Loop& loop) {
    auto n = loop.handlers.load();
    do {
      if (n >= loop_handlers_) return false;
    } while (!loop.handlers.compare_exchange_weak(n, n + 1));
    return true;
  }
  void StartQueued(Loop& loop);
  void EnterHandler(Loop& loop);
  void SpawnThreadLocked(Loop& loop);
  void RunThread(Loop& loop);
  void Monitor();
  void JoinExitedLocked(std::unique_lock<std::mutex>& lock);
  // Asks the threads that no loop needed since the last look to leave; the
  // end of the next look, or none when no loop has added threads.
  std::chrono::steady_clock::time_point TrimLocked(std::chrono::steady_clock::time_point now);
  // Runs the waker if the accept side waits for this kind of event.
  void Wake(int event);
  void FreeSlot();
  // Now and then, bodies that stall while others wait are ended, and so are
  // writes past the send time-out.
  void ScheduleSweep();
  void EndStalledSends(std::chrono::steady_clock::time_point now);

  std::vector<std::unique_ptr<Loop>> loops_;
  // Declared after the loops, so destroyed before them: an accept still
  // queued in it owns a socket of one of them.
  Loop accept_loop_;
  asio::steady_timer sweep_{accept_loop_.ioc};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::atomic<std::size_t> next_loop_{0};
  const unsigned max_threads_;
  // Threads one loop may have: no loop takes the others' threads, so each
  // can always grow while below its share.
  const std::size_t loop_share_;
  // Handlers one loop runs at once: one fewer than its share.
  const std::size_t loop_handlers_;
  const std::chrono::nanoseconds thread_idle_;
  std::mutex threads_mu_;
  std::condition_variable monitor_cv_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> exited_;  // left their loop, not yet joined
  std::thread accept_thread_;
  std::thread monitor_;
  bool starved_ = false;
  bool joining_ = false;

  std::atomic<bool> shutting_down_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_id_ = 1;
  struct Entry {
    std::weak_ptr<Connection> weak;
    // Valid while registered: a connection unregisters in its destructor.
    const Connection* conn;
  };
  std::map<std::uint64_t, Entry> conns_;

  std::atomic<std::size_t> open_{0};
  std::atomic<int> watch_{0};
  std::function<void()> waker_;
};

// Makes the TLS context offer h2 and http/1.1 through ALPN.
void OfferAlpn(SSL_CTX* tls);
// Starts serving an accepted socket: TLS handshake, then HTTP/1.1 or HTTP/2.
void StartConnection(Core& core, Socket socket);

// Reports on standard error what was thrown while serving a connection; the
// connection is dropped, the process goes on.
void LogConnectionFailure(std::string_view remote_addr, std::exception_ptr failure);

// HTTP/1.1 and HTTP/2 halves, started once the handshake is done.
struct PeerInfo {
  std::string remote_addr;
  std::string client_cert_subject;
  // When the handshake began: the HTTP/2 preface falls under its time limit.
  std::chrono::steady_clock::time_point accepted{};
  ConnectionSlot slot;
};

// What both protocol sessions keep: the stream, the peer, the connection's
// context (ended when the connection closes) and its place in the server's set.
class Session : public Connection {
 public:
  asio::any_io_executor Executor() override { return stream_->get_executor(); }

 protected:
  Session(Core& core, std::unique_ptr<TlsStream> stream, PeerInfo peer)
      : core_(core),
        stream_(std::move(stream)),
        peer_(std::move(peer)),
        conn_(WithCancel(core.force.first)),
        loop_(core.LoopOf(stream_->get_executor())),
        fd_(beast::get_lowest_layer(*stream_).socket().native_handle()) {
    progress.holder.store(Progress::kPeer);
    Core::MarkBusy(*this);
  }
  ~Session() override {
    conn_.second();
    core_.Unregister(id_);
  }

  void Register(std::weak_ptr<Connection> self) { id_ = core_.Register(std::move(self)); }

  // Runs one step of the connection (a completion, a handler's outcome):
  // whatever it throws ends this connection and nothing else.
  template <class Step>
  void Guard(Step&& step) noexcept {
    try {
      step();
    } catch (...) {
      LogConnectionFailure(peer_.remote_addr, std::current_exception());
      ForceClose();
    }
  }

  // For handler threads: runs op on the connection's strand and waits for
  // the outcome that op reports through its callback.
  template <class Op>
  bool OnStrand(Op op) {
    std::promise<bool> p;
    auto f = p.get_future();
    asio::post(stream_->get_executor(),
               [&op, &p] { op(std::function<void(bool)>([&p](bool ok) { p.set_value(ok); })); });
    return f.get();
  }

  // Body bytes received or answer bytes sent.
  void NoteProgress(std::size_t bytes) {
    if (bytes == 0) return;
    progress.bytes.fetch_add(bytes, std::memory_order_relaxed);
    progress.moved_at.store(CoarseTicks());
  }

  // Who the connection waits on now. The clocks are moved past a wait on
  // the server before another holder is published, so that the accept side
  // never reads that wait as the peer's.
  void WaitOn(Progress::Holder holder) {
    const int old = progress.holder.load(std::memory_order_relaxed);
    if (old == Progress::kNone || old == holder) return;
    const auto now = CoarseTicks();
    // An idle connection has no clock to move: it starts one afresh once busy.
    if (old == Progress::kServer && progress.busy_since.load(std::memory_order_relaxed) != 0) {
      const auto waited = now - progress.server_since;
      progress.busy_since.fetch_add(waited);
      progress.moved_at.fetch_add(waited);
    }
    if (holder == Progress::kServer) progress.server_since = now;
    progress.holder.store(holder);
  }

  // Who the connection waits on while it lives; the previous holder after.
  class Turn {
   public:
    Turn(Session& session, Progress::Holder holder)
        : session_(session),
          previous_(static_cast<Progress::Holder>(session.progress.holder.load())) {
      session_.WaitOn(holder);
    }
    ~Turn() { session_.WaitOn(previous_); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Session& session_;
    Progress::Holder previous_;
  };

  // A write's completion condition: each piece that leaves restarts the
  // write's clock, and answer bytes past the first `skip` (the answer's
  // head; kNoAnswerBytes for framing and control bytes) count as progress.
  static constexpr std::size_t kNoAnswerBytes = SIZE_MAX;
  class WriteProgress {
   public:
    WriteProgress(Session& session, std::size_t skip) : session_(&session), skip_(skip) {}
    std::size_t operator()(const boost::system::error_code& ec, std::size_t sent) {
      if (sent > sent_) {
        session_->SendMoved();
        if (sent > skip_) session_->NoteProgress(sent - std::max(sent_, skip_));
        sent_ = sent;
      }
      return ec ? 0 : kWritePiece;
    }

   private:
    // Small enough that a large answer is noted as it goes.
    static constexpr std::size_t kWritePiece = 64 * 1024;
    Session* session_;
    std::size_t skip_;
    std::size_t sent_ = 0;
  };

  // A write to the peer began or moved bytes (its clock starts afresh), or
  // none is pending any more.
  void SendMoved() { progress.send_moved_at.store(std::max<std::int64_t>(CoarseTicks(), 1)); }
  void SendEnded() { progress.send_moved_at.store(0); }

  // A handler's write on the strand, which holds it until done: the send
  // time-out ends it through Abort, from the accept side. False when it
  // failed.
  template <class Buffers>
  bool SendNow(const Buffers& buffers, std::size_t skip) {
    Turn writing(*this, Progress::kWriter);
    boost::system::error_code ec;
    SendMoved();
    asio::write(*stream_, buffers, WriteProgress(*this, skip), ec);
    SendEnded();
    return !ec;
  }

  // A write from the strand under the send time-out; `done` runs as
  // async_write's handler once it ends.
  template <class Buffers, class Done>
  void Send(const Buffers& buffers, std::size_t skip, Done&& done) {
    SendMoved();
    asio::async_write(*stream_, buffers, WriteProgress(*this, skip),
                      [this, done = std::forward<Done>(done)](const boost::system::error_code& ec,
                                                              std::size_t n) mutable {
                        SendEnded();
                        done(ec, n);
                      });
  }

  // Drops the socket and ends the connection's context; its slot is free
  // once the descriptor is.
  void CloseSocket() {
    conn_.second();
    progress.holder.store(Progress::kNone);
    SendEnded();
    Core::MarkBusy(*this);
    {
      std::lock_guard<std::mutex> lock(fd_mu_);
      fd_ = -1;
      boost::system::error_code ec;
      beast::get_lowest_layer(*stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*stream_).close();
    }
    peer_.slot.Release();
  }

 public:
  // Only the descriptor is touched, under the lock that keeps it from being
  // closed (and its number reused) meanwhile.
  void Abort() override {
    std::lock_guard<std::mutex> lock(fd_mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 protected:
  Core& core_;
  std::unique_ptr<TlsStream> stream_;
  PeerInfo peer_;
  std::pair<Context, Canceller> conn_;
  Loop& loop_;
  std::uint64_t id_ = 0;

 private:
  std::mutex fd_mu_;
  int fd_;
};

// Header values never carry line breaks, or any other control character but
// the tab, onto the wire: a client would take the first for the end of the
// field and refuse the others.
std::string SafeHeaderValue(std::string_view value);
void StartHttp1(Core& core, std::unique_ptr<TlsStream> stream, PeerInfo peer);
void StartHttp2(Core& core, std::unique_ptr<TlsStream> stream, PeerInfo peer);

// Splits a request target into decoded path and raw query; false when the
// path holds a bad escape.
bool SplitTarget(std::string_view target, std::string& path, std::string& raw_query);

// Makes room in a request body for `more` bytes. Within its first bytes a
// body grows as a string does; past them it takes at once the most it may
// hold (its length, or the largest body). Grown by doubling, a large body
// would leave as much again behind in the heap, and many of them would
// scatter it; a large block taken at once is mapped on its own, and its
// pages cost memory only as the bytes come.
inline void ReserveBody(std::string& body, std::size_t more, std::uint64_t most) {
  const std::size_t needed = body.size() + more;
  if (needed <= body.capacity()) return;
  const std::uint64_t target =
      needed <= kFirstBodyBytes
          ? std::min<std::uint64_t>(
                std::max<std::uint64_t>(2 * std::uint64_t{body.capacity()}, needed),
                kFirstBodyBytes)
          : most;
  body.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(target, needed)));
}

// True for statuses that carry no body (1xx, 204, 304).
inline bool StatusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Headers that HTTP/2 forbids and that the connection layer sets itself.
bool IsConnectionHeader(std::string_view name);

}  // namespace common::server::detail
