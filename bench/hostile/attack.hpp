#pragma once

// What the attacks share: their context, uploads and their goals, and
// connections kept busy.

#include "client.hpp"
#include "server.hpp"

namespace hostile {

// ---------------------------------------------------------------- the attacks

struct AttackContext {
  const Target& target;
  SSL_CTX* tls;
  const std::atomic<bool>& gone;  // the server has died or was killed
  int hold_seconds;
  pid_t pid;                         // the server's
  testsupport::ProcMemory idle;      // its figures before the attack
  long idle_fds;                     // its open descriptors then
  std::vector<std::string>* missed;  // the goals of the attack's own it missed

  void Miss(std::string what) const { missed->push_back(std::move(what)); }
};

// Runs fn(i) for i in [0, n) on `threads` threads.
inline void Parallel(int n, int threads, const std::function<void(int)>& fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i; (i = next++) < n;) fn(i);
    });
  }
  for (auto& t : pool) t.join();
}

// Sleeps up to d, less when the server is gone.
inline void Hold(const AttackContext& c, Clock::duration d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until && !c.gone) std::this_thread::sleep_for(100ms);
}

// ---------------------------------------------------------------- uploads

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kPiece = 256 * 1024;  // what an upload writes in its turn
constexpr auto kConnectTime = 10s;
constexpr auto kUploadTime = 60s;  // every upload answered by then
inline const std::string kBody(kPiece, 'u');

// "40 MiB", "60 MB", "61440 bytes".
inline std::string SizeText(std::size_t bytes) {
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % 1'000'000 == 0) return std::to_string(bytes / 1'000'000) + " MB";
  return std::to_string(bytes) + " bytes";
}

// One request body, and what came of it.
struct Upload {
  std::string label;
  std::size_t size = 0;
  bool chunked = false;     // no length announced (chunked on HTTP/1.1)
  std::size_t stop_at = 0;  // the client stops after this many body bytes; 0: sends all
  // What came of it; times since the start of its run.
  bool connected = false;
  std::size_t sent = 0;
  int status = 0;  // of the answer; 0 while none came
  std::string answer;
  bool closed = false;          // the connection ended (or the stream was reset) without an answer
  bool refused_stream = false;  // reset with REFUSED_STREAM
  bool early = false;           // answered or closed before the body was sent
  double sent_s = -1;
  double ended_s = -1;  // answered or closed

  [[nodiscard]] std::size_t Limit() const { return stop_at > 0 ? std::min(stop_at, size) : size; }
};

inline Upload NewUpload(bool http2, bool chunked, std::size_t size, std::size_t stop_at = 0) {
  Upload u;
  u.label = std::string(http2 ? "HTTP/2 " : "HTTP/1.1 ") +
            (chunked ? (http2 ? "unannounced " : "chunked ") : "announced ") + SizeText(size);
  u.size = size;
  u.chunked = chunked;
  u.stop_at = stop_at;
  return u;
}

// Answered as the goal counts it: an answer once the whole body was sent,
// which on bench_server is 200 with the byte count.
inline bool Answered(const Upload& u, const Target& t) {
  if (u.early || u.status == 0 || u.sent < u.size) return false;
  return !t.counts_upload || (u.status == 200 && u.answer == std::to_string(u.size) + "\n");
}

// Turned away rather than served: 503, or the stream refused.
inline bool Refused(const Upload& u) { return u.status == 503 || u.refused_stream; }

inline std::string Describe(const Upload& u) {
  std::string answer = u.answer.substr(0, 40);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  char status[100];
  std::snprintf(status, sizeof status, "answered %d \"%s\"", u.status, answer.c_str());
  const std::string ending = u.status != 0      ? status
                             : u.refused_stream ? "refused (REFUSED_STREAM)"
                                                : "closed without an answer";
  const double mib = static_cast<double>(u.sent) / static_cast<double>(kMiB);
  char out[300];
  if (!u.connected) {
    std::snprintf(out, sizeof out, "%s: no connection", u.label.c_str());
  } else if (u.early) {
    std::snprintf(out, sizeof out, "%s: ended early, %s at %.1f s after %.1f MiB sent",
                  u.label.c_str(), ending.c_str(), u.ended_s, mib);
  } else if (u.ended_s >= 0) {
    std::snprintf(out, sizeof out, "%s: sent in %.1f s, %s at %.1f s", u.label.c_str(), u.sent_s,
                  ending.c_str(), u.ended_s);
  } else if (u.sent_s >= 0) {
    std::snprintf(out, sizeof out, "%s: %.1f MiB sent in %.1f s, no answer", u.label.c_str(), mib,
                  u.sent_s);
  } else {
    std::snprintf(out, sizeof out, "%s: stuck, %.1f of %.1f MiB sent, no answer", u.label.c_str(),
                  mib, static_cast<double>(u.Limit()) / static_cast<double>(kMiB));
  }
  return out;
}

// One line per upload, and the goal: every one answered, none ended early.
// Within a time limit: also none refused, and a miss of its own for each
// one that is not answered in time or is refused.
inline std::string UploadGoal(const AttackContext& c, const std::vector<Upload>& uploads,
                              std::optional<Clock::duration> within = std::nullopt) {
  const std::string limit =
      within ? " within " + std::to_string(std::lround(Seconds(*within))) + " s" : "";
  int answered = 0;
  std::string lines;
  for (const auto& u : uploads) {
    const bool ok =
        Answered(u, c.target) && (!within || (!Refused(u) && u.ended_s <= Seconds(*within)));
    answered += ok ? 1 : 0;
    lines += "\n     " + Describe(u);
    if (within && !ok) c.Miss(u.label + (Refused(u) ? " refused" : " not answered" + limit));
  }
  const std::string count =
      std::to_string(answered) + "/" + std::to_string(uploads.size()) + " uploads answered" + limit;
  if (!within && answered < static_cast<int>(uploads.size())) c.Miss(count);
  return count + (c.target.counts_upload ? " with their byte count" : "") + lines;
}

// The head of an HTTP/1.1 POST to the upload route; chunked without a length.
inline std::string UploadHead(const Target& t, std::optional<std::size_t> length) {
  return t.upload_method + " " + t.upload_path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         (length ? "Content-Length: " + std::to_string(*length) : "Transfer-Encoding: chunked") +
         "\r\n\r\n";
}

// The header block of an HTTP/2 upload; a method other than POST goes as a
// literal.
inline std::string UploadBlock(const Target& t, std::optional<std::size_t> length) {
  if (t.upload_method == "POST") return RequestBlock(true, t.upload_path, length);
  std::string b;
  HpackField(b, 2, t.upload_method);  // :method
  b += static_cast<char>(0x87);       // :scheme https
  HpackField(b, 4, t.upload_path);
  HpackField(b, 1, "127.0.0.1");
  if (length) HpackField(b, 28, std::to_string(*length));
  return b;
}

// HTTP/1.1 uploads driven from one thread: each writes at most a piece in
// its turn and none waits on another, so that they go at one pace as far
// as the server takes them.
class H1Uploads {
 public:
  // interval: the least time between two pieces of one upload.
  H1Uploads(const AttackContext& c, std::vector<Upload> uploads, std::size_t piece = kPiece,
            Clock::duration interval = Clock::duration::zero())
      : c_(c),
        uploads_(std::move(uploads)),
        slots_(uploads_.size()),
        piece_(std::min(piece, kPiece)),
        interval_(interval) {}

  // Connects them all, then drives them until each is answered, ended or
  // at its stop, or until the deadline, or once no byte has moved for stall.
  void Run(Clock::time_point deadline, Clock::duration stall = Clock::duration::max()) {
    start_ = Clock::now();
    const auto connect_by = std::min(deadline, start_ + kConnectTime);
    const int n = static_cast<int>(slots_.size());
    Parallel(n, n, [&](int i) {
      const auto at = static_cast<std::size_t>(i);
      uploads_[at].connected = slots_[at].conn.Tls(c_.target.port, c_.tls, "http/1.1", connect_by);
      slots_[at].done = !uploads_[at].connected;
    });
    auto moved_at = Clock::now();
    while (Clock::now() < deadline && !c_.gone) {
      bool moved = false, finished = true;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        moved = Turn(i) || moved;
        const Upload& u = uploads_[i];
        finished = finished && (slots_[i].done || (u.Limit() < u.size && u.sent == u.Limit()));
      }
      if (finished) break;
      if (moved) {
        moved_at = Clock::now();
      } else if (Clock::now() - moved_at > stall) {
        break;
      } else {
        Poll(20ms);
      }
    }
  }

  // Leaves at once: every connection reset.
  void Close() {
    for (auto& s : slots_) s.conn.Close();
  }

  [[nodiscard]] const std::vector<Upload>& Results() const { return uploads_; }

 private:
  struct Slot {
    Conn conn;
    std::string wire;  // the piece being written
    std::size_t at = 0;
    std::size_t body = 0;  // body bytes in the piece
    Clock::time_point next{};
    std::string in;
    bool done = false;
  };

  [[nodiscard]] double Since() const { return Seconds(Clock::now() - start_); }

  // One turn: the answer or the end when either has come, else the next
  // bytes of the body; true when bytes moved.
  bool Turn(std::size_t i) {
    Slot& s = slots_[i];
    Upload& u = uploads_[i];
    if (s.done) return false;
    const int got = s.conn.Recv(s.in, 0ms);
    if (got != 0) return End(s, u, got < 0);
    if (s.at == s.wire.size()) {
      if (u.sent == u.Limit() || Clock::now() < s.next) return false;
      NextPiece(s, u);
    }
    const long n = s.conn.SendSome(std::string_view(s.wire).substr(s.at), 0ms);
    if (n < 0) {
      (void)s.conn.Recv(s.in, 100ms);  // an answer may explain it
      return End(s, u, true);
    }
    s.at += static_cast<std::size_t>(n);
    if (s.at == s.wire.size()) {
      u.sent += s.body;
      if (u.sent == u.Limit()) u.sent_s = Since();
    }
    return n > 0;
  }

  // Something came (or the connection ended): done once the answer is whole
  // or nothing more can come.
  bool End(Slot& s, Upload& u, bool ended) {
    const auto answer = ParseH1(s.in);
    if (!answer && !ended) return true;
    if (answer) {
      u.status = answer->status;
      u.answer = answer->body;
    } else {
      u.closed = true;
    }
    u.early = u.sent < u.size;
    u.ended_s = Since();
    s.done = true;
    return true;
  }

  void NextPiece(Slot& s, const Upload& u) {
    const std::size_t n = std::min(piece_, u.Limit() - u.sent);
    s.wire.clear();
    if (u.sent == 0)
      s.wire = UploadHead(c_.target, u.chunked ? std::nullopt : std::optional(u.size));
    if (u.chunked) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      s.wire += size;
    }
    s.wire.append(kBody, 0, n);
    if (u.chunked) s.wire += u.sent + n == u.size ? "\r\n0\r\n\r\n" : "\r\n";
    s.at = 0;
    s.body = n;
    s.next = Clock::now() + interval_;
  }

  // Waits a little for any connection to take bytes or bring some.
  void Poll(std::chrono::milliseconds wait) {
    std::vector<pollfd> fds;
    for (const auto& s : slots_) {
      if (s.done) continue;
      const short out = s.at < s.wire.size() ? POLLOUT : 0;
      fds.push_back({s.conn.Fd(), static_cast<short>(POLLIN | out), 0});
    }
    if (fds.empty()) {
      std::this_thread::sleep_for(wait);
    } else {
      (void)::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    }
  }

  const AttackContext& c_;
  std::vector<Upload> uploads_;
  std::vector<Slot> slots_;
  const std::size_t piece_;
  const Clock::duration interval_;
  Clock::time_point start_{};
};

// Bodies on one HTTP/2 connection, a frame of each in turn as the windows
// allow, until each is answered or ended, or the deadline.
inline void H2Uploads(const AttackContext& c, std::vector<Upload>& uploads,
                      Clock::time_point deadline) {
  const auto start = Clock::now();
  const auto since = [start] { return Seconds(Clock::now() - start); };
  H2 h;
  if (!h.Open(c.target.port, c.tls, std::min(deadline, start + kConnectTime))) return;
  std::vector<std::uint32_t> ids;
  std::string heads;
  for (auto& u : uploads) {
    u.connected = true;
    ids.push_back(h.NextUpload());
    heads += HeaderFrames(ids.back(),
                          UploadBlock(c.target, u.chunked ? std::nullopt : std::optional(u.size)),
                          false, h.MaxFrame());
  }
  bool open = h.Send(heads, deadline);
  std::size_t next = 0;
  while (open && Clock::now() < deadline && !c.gone) {
    std::string batch;
    for (std::size_t idle = 0; idle < ids.size() && batch.size() < kPiece;
         next = (next + 1) % ids.size()) {
      Upload& u = uploads[next];
      const std::int64_t window = h.Window(ids[next]);
      if (u.sent == u.size || window <= 0) {
        ++idle;
        continue;
      }
      idle = 0;
      const std::size_t n =
          std::min({static_cast<std::size_t>(window), u.size - u.sent, kBody.size()});
      u.sent += n;
      batch += Frame(kData, u.sent == u.size ? kEndStream : 0, ids[next],
                     std::string_view(kBody).substr(0, n));
      h.Spend(ids[next], static_cast<std::int64_t>(n));
      if (u.sent == u.size) u.sent_s = since();
    }
    open = (batch.empty() || h.Send(batch, deadline)) && h.Pump(batch.empty() ? 50ms : 0ms);
    bool all = true;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      Upload& u = uploads[i];
      if (h.Closed(ids[i]) && u.ended_s < 0) {
        u.status = h.StatusOf(ids[i]);
        u.answer = h.BodyOf(ids[i]);
        u.closed = u.status == 0;
        u.refused_stream = h.Refused(ids[i]);
        u.early = u.sent < u.size;
        u.ended_s = since();
      }
      all = all && u.ended_s >= 0;
    }
    if (all) return;
  }
  if (open) return;
  for (auto& u : uploads) {
    if (u.ended_s >= 0) continue;
    u.closed = true;
    u.early = u.sent < u.size;
    u.ended_s = since();
  }
}

// HTTP/1.1 uploads (each on a connection of its own) and HTTP/2 ones (each
// group on a connection of its own) at once, until the deadline.
inline std::vector<Upload> RunUploads(const AttackContext& c, std::vector<Upload> h1_uploads,
                                      std::vector<std::vector<Upload>> h2,
                                      Clock::time_point deadline) {
  H1Uploads h1(c, std::move(h1_uploads));
  std::vector<std::thread> connections;
  for (auto& uploads : h2) {
    connections.emplace_back([&c, &uploads, deadline] { H2Uploads(c, uploads, deadline); });
  }
  h1.Run(deadline);
  for (auto& t : connections) t.join();
  std::vector<Upload> all = h1.Results();
  for (const auto& uploads : h2) all.insert(all.end(), uploads.begin(), uploads.end());
  return all;
}

// What the attacks against holders and floods share.
constexpr std::size_t kHeld = 64 * kMiB;  // the default largest body
constexpr auto kHonestTime = 45s;

// ---------------------------------------------------------------- the cap's worth of HTTP/2
// streams

constexpr int kCap = 512;                     // the servers' connection cap
constexpr int kCapStreams = 128;              // the streams a connection may have open
constexpr std::size_t kFreeBody = 64 * 1024;  // what every body may send before budgets count
constexpr std::size_t kFreeAnnounced = 1'000'000;

// Among statuses: a stream the server refused (RST_STREAM REFUSED_STREAM).
constexpr int kRefusedEnding = -1;

// "200x3 413x2 refused x4 no answer x1", or "none".
inline std::string Counts(const std::map<int, int>& statuses) {
  std::string out;
  for (const auto& [status, n] : statuses) {
    out += (out.empty() ? "" : " ") +
           (status == 0                ? std::string("no answer ")
            : status == kRefusedEnding ? std::string("refused ")
                                       : std::to_string(status)) +
           "x" + std::to_string(n);
  }
  return out.empty() ? "none" : out;
}

// ---------------------------------------------------------------- busy connections

constexpr int kBusyThreads = 32;
constexpr auto kBusyRound = 200ms;
constexpr auto kBusyOpenTime = 2s;
constexpr auto kBusyReadyTime = 30s;  // the most that the first opening may take

// A connection an attack keeps busy; opened again once the server ends it.
class Busy {
 public:
  virtual ~Busy() = default;
  virtual bool Open(const AttackContext& c, Clock::time_point deadline) = 0;
  // One round; tick once its period has come. False once the server has
  // ended the connection.
  virtual bool Step(bool tick) = 0;
  // The statuses of the requests the server ended since the last call (0:
  // reset or closed without an answer).
  std::vector<int> TakeEndings() { return std::exchange(endings_, {}); }

 protected:
  std::vector<int> endings_;
};

struct BusyTally {
  std::atomic<int> opened{0}, failed{0}, ended{0}, open{0};
  std::atomic<int> ready{0};  // threads that have tried each of their connections once
  std::mutex mu;
  std::map<int, int> endings;
};

// The threads that keep n connections busy.
inline int BusyThreads(int n) { return std::min(n, kBusyThreads); }

// n connections of make's kind, shared out to threads that step each one a
// round and tick it every period, opening again those the server ended,
// until stop. A thread tries at most one failing open a round, so that a
// server that stops accepting does not stall its other connections.
inline void KeepBusy(const AttackContext& c, int n,
                     const std::function<std::unique_ptr<Busy>()>& make, Clock::duration period,
                     const std::atomic<bool>& stop, BusyTally& tally) {
  const int threads = BusyThreads(n);
  Parallel(threads, threads, [&](int thread) {
    std::vector<std::unique_ptr<Busy>> mine;
    std::vector<Clock::time_point> next;
    for (int i = thread; i < n; i += threads) {
      mine.emplace_back();
      next.push_back(Clock::now());
    }
    for (bool first = true; !stop && !c.gone; first = false) {
      bool failed = false;
      for (std::size_t i = 0; i < mine.size() && !stop; ++i) {
        auto& busy = mine[i];
        const auto now = Clock::now();
        if (!busy) {
          if (failed) continue;
          auto fresh = make();
          if (fresh->Open(c, now + kBusyOpenTime)) {
            busy = std::move(fresh);
            next[i] = Clock::now() + period;
            ++tally.opened;
          } else {
            failed = true;
            ++tally.failed;
          }
          continue;
        }
        const bool tick = now >= next[i];
        if (tick) next[i] = now + period;
        const bool going = busy->Step(tick);
        const auto endings = busy->TakeEndings();
        if (!endings.empty()) {
          std::lock_guard lock(tally.mu);
          for (const int e : endings) ++tally.endings[e];
        }
        if (!going) {
          ++tally.ended;
          busy.reset();
        }
      }
      if (first) ++tally.ready;
      std::this_thread::sleep_for(kBusyRound);
    }
    for (const auto& busy : mine) tally.open += busy ? 1 : 0;
  });
}

// A request body that a busy connection holds: the length it announces,
// the bytes it sends at once (as far as the windows allow), and whether it
// then sends a byte a tick.
struct HeldBody {
  std::size_t announced;
  std::size_t first;
  bool trickle;
};

// An HTTP/1.1 POST that holds its body.
class H1Holder : public Busy {
 public:
  explicit H1Holder(HeldBody body) : body_(body) {}
  bool Open(const AttackContext& c, Clock::time_point deadline) override {
    return conn_.Tls(c.target.port, c.tls, "http/1.1", deadline) &&
           conn_.Send(UploadHead(c.target, body_.announced).append(kBody, 0, body_.first),
                      deadline);
  }
  bool Step(bool tick) override {
    const int got = conn_.Recv(in_, 0ms);
    if (got != 0) {
      // Answered or closed: the request is over; a new connection takes its place.
      const auto answer = ParseH1(in_);
      endings_.push_back(answer ? answer->status : 0);
      return false;
    }
    return !tick || !body_.trickle || conn_.Send("u", Clock::now() + 1s);
  }

 private:
  const HeldBody body_;
  Conn conn_;
  std::string in_;
};

// HTTP/2 POST streams on one connection that hold their bodies; a stream
// the server ends is opened again at once.
class H2Holder : public Busy {
 public:
  explicit H2Holder(std::vector<HeldBody> bodies) : bodies_(std::move(bodies)) {}
  bool Open(const AttackContext& c, Clock::time_point deadline) override {
    path_ = c.target.upload_path;
    if (!h_.Open(c.target.port, c.tls, deadline)) return false;
    std::string out;
    for (std::size_t i = 0; i < bodies_.size(); ++i) streams_.push_back(Begin(i, out));
    return h_.Send(out, deadline);
  }
  bool Step(bool tick) override {
    if (!h_.Pump(0ms) || h_.Goaway()) return false;
    std::string out;
    for (auto& s : streams_) {
      if (h_.Closed(s.id)) {
        endings_.push_back(h_.Refused(s.id) ? kRefusedEnding : h_.StatusOf(s.id));
        s = Begin(s.body, out);
      } else {
        More(s, tick, out);
      }
    }
    return out.empty() || h_.Send(out, Clock::now() + 1s);
  }

 private:
  struct Stream {
    std::size_t body;  // its entry in bodies_
    std::uint32_t id;
    std::size_t sent;
  };

  Stream Begin(std::size_t body, std::string& out) {
    Stream s{body, h_.NextUpload(), 0};
    out += HeaderFrames(s.id, RequestBlock(true, path_, bodies_[body].announced), false,
                        h_.MaxFrame());
    More(s, false, out);
    return s;
  }

  // The first bytes as far as the windows allow, then a byte a tick.
  void More(Stream& s, bool tick, std::string& out) {
    const HeldBody& b = bodies_[s.body];
    const auto window = static_cast<std::size_t>(std::max<std::int64_t>(0, h_.Window(s.id)));
    std::size_t n = 0;
    if (s.sent < b.first) {
      n = std::min({window, b.first - s.sent, kBody.size()});
    } else if (tick && b.trickle) {
      n = std::min<std::size_t>(window, 1);
    }
    n = std::min(n, b.announced - s.sent);
    if (n == 0) return;
    out += Frame(kData, 0, s.id, std::string_view(kBody).substr(0, n));
    h_.Spend(s.id, static_cast<std::int64_t>(n));
    s.sent += n;
  }

  const std::vector<HeldBody> bodies_;
  H2 h_;
  std::string path_;
  std::vector<Stream> streams_;
};

inline std::string BusyFigures(const BusyTally& tally) {
  char out[300];
  std::snprintf(out, sizeof out,
                "%d connections opened (%d failed), %d ended by the server, %d open at the end; "
                "requests ended by the server: %s",
                tally.opened.load(), tally.failed.load(), tally.ended.load(), tally.open.load(),
                Counts(tally.endings).c_str());
  return out;
}

// n connections of make's kind kept busy for duration from now; meanwhile
// runs beside them once every one has had its try.
inline void BusyBeside(const AttackContext& c, int n,
                       const std::function<std::unique_ptr<Busy>()>& make, Clock::duration period,
                       Clock::duration duration, BusyTally& tally,
                       const std::function<void()>& meanwhile) {
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  std::thread busy(
      [&c, n, &make, period, &stop, &tally] { KeepBusy(c, n, make, period, stop, tally); });
  while (tally.ready < BusyThreads(n) && !c.gone && Clock::now() - start < kBusyReadyTime) {
    std::this_thread::sleep_for(50ms);
  }
  if (meanwhile) meanwhile();
  Hold(c, start + duration - Clock::now());
  stop = true;
  busy.join();
}

}  // namespace hostile
