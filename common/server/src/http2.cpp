// HTTP/2 over TLS with libnghttp2: streams are served concurrently, each
// handler on a network thread of its own, all frames on the connection's
// strand.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <optional>

#include "body_intake.hpp"
#include "core/strings.hpp"
#include "internal.hpp"
#include "platform/http/headers.hpp"

namespace common::server::detail {
namespace {

constexpr std::size_t kWriteBatch = 64 * 1024;
// Streams a client may have open, and at most the handlers that one
// connection may have running (fewer on a loop with a smaller thread share):
// a reset stream keeps its slot until its handler returns, so a client that
// resets and opens again cannot take more threads than this.
constexpr std::uint32_t kMaxStreams = 128;
// Header lists refused with 431 before the connection is ended instead.
constexpr unsigned kHeaderRefusals = 4;
// An idle connection keeps no larger write buffer.
constexpr std::size_t kIdleWriteBuffer = 4 * 1024;
// What an open stream costs besides its header list and body, as the body
// budget counts it: its state here and in nghttp2, its request and its
// reservation, some 2 KiB measured, and the heap's share around them.
constexpr std::uint64_t kStreamBytes = 4096;

class Http2Session;

struct Http2Stream : ResponseSink {
  explicit Http2Stream(std::int32_t stream_id) : id(stream_id) {}

  bool Begin(int status, const HeaderList& headers) override;
  bool Write(std::string_view bytes) override;

  std::int32_t id;
  std::shared_ptr<Http2Session> session;  // set while a handler runs
  // What the request holds (the stream, its header list, its body);
  // declared before the request, so that the bytes are given back after
  // what they count is freed.
  BodyBudget::Reservation held;
  // Its body as the budget takes it in; the stream's window ends where the
  // peer may send no further than what is counted.
  BodyIntake intake;
  std::uint64_t window = kFirstWindow;
  bool awaiting = false;  // waiting for a grant
  bool refused = false;   // no room for it: REFUSED_STREAM
  Request req;
  std::unique_ptr<RequestContext> rc;
  bool dispatched = false;  // complete: handed to a handler, or queued for one
  bool too_large = false;   // refused (413, or 431 for its header list), its body dropped
  // Decoded size of the header list received, trailers included; past the
  // limit its fields are no longer kept.
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  // The handler's context, its own so that a reset ends it; set at dispatch.
  std::optional<std::pair<Context, Canceller>> ctx;
  bool closed = false;
  bool responded = false;
  // Response bytes not yet taken by nghttp2.
  std::string out;
  std::size_t out_off = 0;
  bool eof = false;
  bool deferred = false;
  std::function<void(bool)> drained;  // a Push waiting for its bytes to be taken
};

nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                    const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

class Http2Session : public Session, public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(Core& core, std::unique_ptr<TlsStream> stream, PeerInfo peer)
      : Session(core, std::move(stream), std::move(peer)),
        max_running_(std::min<std::size_t>(kMaxStreams, core.ConnectionHandlers())) {}

  ~Http2Session() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void Start() {
    Register(weak_from_this());
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return Close();
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &OnFrameSent);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return Close();
    }
    // The window reopens as the body budget admits DATA, not as it arrives.
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Close();
    bodies_ =
        core_.bodies.OpenAccount([weak = weak_from_this(), executor = stream_->get_executor()] {
          asio::post(executor, [weak] {
            if (auto self = weak.lock()) self->Guard([&self] { self->OnBudget(); });
          });
        });
    const std::array<nghttp2_settings_entry, 3> settings = {{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kFirstWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHttp2HeaderListLimit)},
    }};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 24);
    // The client's preface falls under the handshake's time limit; once it
    // came, an idle connection is kept.
    beast::get_lowest_layer(*stream_).expires_at(
        peer_.accepted +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(core_.header_timeout));
    if (core_.ShuttingDown()) OnShutdown();
    Flush();
    DoRead();
  }

  void OnShutdown() override {
    if (closed_ || draining_) return;
    draining_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    Flush();
  }
  void ForceClose() override { Close(); }
  // GOAWAY tells the client that no stream was lost; the connection closes
  // once it is written, within a second.
  bool Evict() override {
    if (!Idle() || writing_) return false;
    beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(1));
    OnShutdown();
    return true;
  }
  // GOAWAY, then the close once it is written, within a second. A write
  // still pending is not waited for: it is what does not move.
  bool Reclaim() override {
    NoteWaits();
    if (closed_ || !core_.Reclaimable(*this)) return false;
    if (writing_) {
      Close();
      return true;
    }
    progress.holder.store(Progress::kNone);
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(1));
    Flush();
    return true;
  }
  // Handler threads reach the strand through their stream.
  using Session::OnStrand;

  // Strand side of the stream's sink.
  void BeginStream(Http2Stream& st, int status, const HeaderList& headers) {
    Submit(st, status, headers, std::string(), false);
    Flush();
  }
  void PushStream(Http2Stream& st, std::string_view bytes, std::function<void(bool)> done) {
    if (closed_ || st.closed) return done(false);
    st.out.append(bytes);
    if (!st.drained) ++pushing_;
    st.drained = std::move(done);
    Resume(st);
    Flush();
  }
  [[nodiscard]] bool Closed(const Http2Stream& st) const { return closed_ || st.closed; }

 private:
  static Http2Session& Self(void* user) { return *static_cast<Http2Session*>(user); }

  // nghttp2 calls back from C: nothing may be thrown through it. A failure
  // fails the session's input, which ends the connection.
  template <class F>
  static int Guarded(void* user, F&& f) noexcept {
    try {
      return f(Self(user));
    } catch (...) {
      LogConnectionFailure(Self(user).peer_.remote_addr, std::current_exception());
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    return Guarded(user, [frame](Http2Session& self) {
      // Trailers go on counting in their stream's header list (see OnHeader).
      if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      auto st = std::make_shared<Http2Stream>(frame->hd.stream_id);
      st->req.proto = "HTTP/2.0";
      st->req.remote_addr = self.peer_.remote_addr;
      st->req.client_cert_subject = self.peer_.client_cert_subject;
      st->held = BodyBudget::Reservation(self.bodies_);
      st->held.OnStall(
          [weak = self.weak_from_this(), executor = self.stream_->get_executor(), id = st->id] {
            asio::post(executor, [weak, id] {
              if (auto s = weak.lock()) s->Guard([&s, id] { s->OnStalled(id); });
            });
          });
      st->refused = !st->held.Take(kStreamBytes);
      self.streams_[frame->hd.stream_id] = std::move(st);
      return 0;
    });
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
    return Guarded(user, [&](Http2Session& self) {
      const auto it = self.streams_.find(frame->hd.stream_id);
      if (it == self.streams_.end() || it->second->dispatched) return 0;
      Http2Stream& st = *it->second;
      Request& r = st.req;
      // Counted before anything is copied: a field indexed in the dynamic
      // table costs one byte on the wire and its whole size here.
      st.header_bytes += namelen + valuelen + 32;
      if (st.header_bytes > kHttp2HeaderListLimit && !st.headers_too_large) {
        st.headers_too_large = true;
        HeaderList().swap(r.headers);
      }
      if (st.headers_too_large || st.responded || st.refused) return 0;
      // Trailers count in the head's bound, and are dropped: a trailer
      // must not supply a header that the head lacked, and nothing reads
      // them.
      if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) return 0;
      if (!st.held.Take(namelen + valuelen + 32)) {
        st.refused = true;
        HeaderList().swap(r.headers);
        return 0;
      }
      const std::string_view n(reinterpret_cast<const char*>(name), namelen);
      std::string v(reinterpret_cast<const char*>(value), valuelen);
      if (n == ":method") {
        r.method = std::move(v);
      } else if (n == ":path") {
        if (!SplitTarget(v, r.path, r.raw_query)) return int{NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE};
      } else if (n == ":authority") {
        r.host = std::move(v);
      } else if (!n.empty() && n.front() != ':') {
        // nghttp2 has checked that an announced length is a number.
        if (n == "content-length" && self.TooLarge(std::strtoull(v.c_str(), nullptr, 10))) {
          st.too_large = true;
        }
        if (n == "host" && r.host.empty()) r.host = v;
        r.headers.push_back(HeaderField{std::string(n), std::move(v)});
      }
      return 0;
    });
  }

  // The connection's window never holds a stream back: what the peer may
  // send is bounded by the stream windows, which end where the budget does.
  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                         const std::uint8_t* data, std::size_t len, void* user) {
    return Guarded(user, [&](Http2Session& self) {
      self.NoteProgress(len);
      self.ConsumeConnection(len);
      const auto it = self.streams_.find(stream_id);
      if (it == self.streams_.end()) return 0;
      Http2Stream& st = *it->second;
      if (st.too_large || st.refused || st.dispatched) return 0;
      if (self.TooLarge(st.intake.Received() + len)) {
        self.Refuse(st);
        return 0;
      }
      // The first bytes are counted as they come; the window never let the
      // peer send past them and what the pool granted.
      if (!st.intake.Arrive(len)) {
        st.refused = true;
        self.RefuseStream(st);
        return 0;
      }
      ReserveBody(st.req.body, len, st.intake.Most());
      st.req.body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    });
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return Guarded(user, [frame](Http2Session& self) {
      if (frame->hd.type == NGHTTP2_SETTINGS && !self.preface_) self.OnPreface();
      const bool headers = frame->hd.type == NGHTTP2_HEADERS;
      if (!headers && frame->hd.type != NGHTTP2_DATA) return 0;
      const auto it = self.streams_.find(frame->hd.stream_id);
      if (it == self.streams_.end() || it->second->dispatched) return 0;
      Http2Stream& st = *it->second;
      if (headers && st.headers_too_large) {
        if (!st.responded) self.RefuseHeaderList(st);
        return 0;
      }
      if (st.refused) return self.RefuseStream(st);
      // An announced length past the limit is refused once the header block
      // is complete, before any of the body is kept.
      if (st.too_large) {
        if (headers && !st.responded) self.Refuse(st);
        return 0;
      }
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        st.dispatched = true;
        self.SetAwaiting(st, false);
        // It holds what it received, and waits for nothing more.
        st.held.Complete();
        st.intake.End();
        self.completed_.push_back(it->second);
      } else if (headers && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        self.StartBody(st);
      } else if (!headers) {
        self.Grow(st);
      }
      return 0;
    });
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    return Guarded(user, [stream_id](Http2Session& self) {
      const auto it = self.streams_.find(stream_id);
      if (it == self.streams_.end()) return 0;
      self.SetAwaiting(*it->second, false);
      MarkClosed(*it->second);
      if (it->second->dispatched) std::erase(self.waiting_, it->second);
      self.streams_.erase(it);
      return 0;
    });
  }

  // The refusal is complete: the client is told to stop sending the body.
  static int OnFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_DATA) Self(user).NoteProgress(frame->hd.length);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    return Guarded(user, [session, frame](Http2Session& self) {
      const auto it = self.streams_.find(frame->hd.stream_id);
      if (it != self.streams_.end() && it->second->too_large) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  NGHTTP2_NO_ERROR);
      }
      return 0;
    });
  }

  [[nodiscard]] bool TooLarge(std::uint64_t bytes) const { return bytes > core_.max_body; }

  // A complete 413 (431, 408) answer before the request is complete, then a
  // reset with NO_ERROR that tells the client to stop sending its body; the
  // connection and its other streams go on.
  void Refuse(Http2Stream& st, int status = 413) {
    st.too_large = true;
    st.req.body.clear();
    st.req.body.shrink_to_fit();
    st.held.Release();
    static const HeaderList kHeaders = {{"Content-Type", "text/plain; charset=utf-8"}};
    Submit(st, status, kHeaders,
           status == 431   ? "431 Request Header Fields Too Large"
           : status == 408 ? "408 Request Timeout"
                           : "413 Request Entity Too Large",
           true);
  }

  // A client that keeps sending header lists past the limit is not worth
  // decoding for: it loses the connection.
  void RefuseHeaderList(Http2Stream& st) {
    if (++header_refusals_ > kHeaderRefusals) {
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
      return;
    }
    Refuse(st, 431);
  }

  // The client's first SETTINGS completes its preface: no time limit from
  // now on, idle or not.
  void OnPreface() {
    preface_ = true;
    beast::get_lowest_layer(*stream_).expires_never();
  }

  // The bytes are off the connection's window at once.
  void ConsumeConnection(std::size_t bytes) {
    if (!closed_ && bytes > 0) nghttp2_session_consume_connection(session_, bytes);
  }

  // What the body may hold; nothing is taken before its bytes come.
  // nghttp2 has checked that an announced length is a number and that DATA
  // keeps to it.
  void StartBody(Http2Stream& st) {
    const auto length = HeaderValue(st.req.headers, "content-length");
    const std::uint64_t most =
        length.empty() ? core_.max_body : std::strtoull(length.c_str(), nullptr, 10);
    st.held.Expect(most);
    st.intake.Start(st.held, most, false);
  }

  // Once its data comes, a body takes the rest of its first bytes, then
  // asks the pool ahead of what arrives, and its window opens as far as they
  // go; a body that ends within its first bytes never asks the pool.
  void Grow(Http2Stream& st) {
    if (st.awaiting || st.intake.Received() == 0) return;
    if (!st.intake.Ask()) {
      SetAwaiting(st, true);
      return;
    }
    OpenWindow(st);
  }

  // Moves the end of the stream's window to where the grants reach.
  void OpenWindow(Http2Stream& st) {
    constexpr std::uint64_t kMaxWindow = (std::uint64_t{1} << 31) - 1;
    const std::uint64_t end = std::min(st.intake.Window(), st.intake.Received() + kMaxWindow);
    if (end <= st.window || closed_) return;
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, st.id,
                                 static_cast<std::int32_t>(end - st.window));
    st.window = end;
  }

  // Grants came: windows reopen.
  void OnBudget() {
    if (closed_) return;
    for (auto& [id, st] : streams_) {
      if (!st->awaiting || st->held.Waiting()) continue;
      SetAwaiting(*st, false);
      st->intake.Granted();
      OpenWindow(*st);
      Grow(*st);
    }
    Flush();
  }

  // No room for what the stream would hold: the client may try it again,
  // and what it sent goes with the bytes that counted it.
  int RefuseStream(Http2Stream& st) {
    if (st.responded) return 0;
    st.responded = true;
    HeaderList().swap(st.req.headers);
    std::string().swap(st.req.body);
    st.held.Release();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }

  // A body that held budget and received nothing for the stall time while
  // others wait: the stream is answered and reset, the connection goes on.
  void OnStalled(std::int32_t id) {
    const auto it = streams_.find(id);
    if (closed_ || it == streams_.end()) return;
    Http2Stream& st = *it->second;
    if (st.dispatched || st.responded || st.closed) return;
    Refuse(st, 408);
    Flush();
  }

  // Once served, the request and its body go, and so do the bytes they held.
  void FreeBody(Http2Stream& st) {
    st.rc.reset();
    st.held.Release();
    Flush();
  }

  static void MarkClosed(Http2Stream& st) {
    st.closed = true;
    if (st.ctx) st.ctx->second();
    if (st.drained) TakeDrained(st)(false);
  }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& st = *static_cast<Http2Stream*>(source->ptr);
    const std::size_t avail = st.out.size() - st.out_off;
    if (avail == 0) {
      if (st.eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      st.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(avail, length);
    std::memcpy(buf, st.out.data() + st.out_off, n);
    st.out_off += n;
    if (st.out_off == st.out.size()) {
      st.out.clear();
      st.out_off = 0;
      if (st.eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (st.drained) TakeDrained(st)(true);
    }
    return static_cast<ssize_t>(n);
  }

  // Requests completed by the input just taken, unless reset in the same
  // input, join the queue; handlers start while the connection has room and
  // its loop a place. With the loop full, the connection waits for one
  // place at a time, so that connections take turns for them.
  void DispatchReady() {
    for (auto& st : completed_) {
      if (!st->closed) waiting_.push_back(std::move(st));
    }
    completed_.clear();
    while (!closed_ && !queued_ && running_ < max_running_ && !waiting_.empty()) {
      if (!core_.TryAdmitHandler(loop_)) {
        queued_ = true;
        core_.QueueHandler(loop_, [self = shared_from_this()] {
          asio::post(self->stream_->get_executor(),
                     [self] { self->Guard([&self] { self->OnPlace(); }); });
        });
        return;
      }
      DispatchNext();
    }
  }

  // The loop's place came; it goes back if nothing waits for it any more.
  void OnPlace() {
    queued_ = false;
    if (closed_ || running_ >= max_running_ || waiting_.empty()) {
      return core_.ReleaseHandler(loop_);
    }
    DispatchNext();
    DispatchReady();
  }

  // Hands the first waiting request, with the place taken for it, to a
  // thread of the loop.
  void DispatchNext() {
    auto st = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    try {
      if (st->req.method.empty()) st->req.method = "GET";
      st->session = shared_from_this();
      st->ctx.emplace(WithCancel(conn_.first));
      st->rc = core_.router->NewContext(std::move(st->req), st->ctx->first, st.get());
      asio::post(loop_.ioc, [st] { st->session->RunHandler(st); });
    } catch (...) {
      st->session = nullptr;
      core_.ReleaseHandler(loop_);
      throw;
    }
  }

  // On a network thread, off the strand, holding a place of the loop. A
  // stream reset while it waited for the thread is not served.
  void RunHandler(const std::shared_ptr<Http2Stream>& st) {
    bool served = false;
    bool failed = false;
    try {
      Core::HandlerScope busy(core_, loop_);
      served = !st->ctx->first.Done();
      if (served) core_.router->Serve(*st->rc);
    } catch (...) {
      LogConnectionFailure(peer_.remote_addr, std::current_exception());
      failed = true;
    }
    asio::post(stream_->get_executor(), [st, served, failed] {
      auto self = st->session;
      self->Guard([&] {
        if (failed) {
          st->session = nullptr;
          return self->Close();
        }
        self->OnHandled(st, served);
      });
      self->Guard([&] { self->FreeBody(*st); });
    });
  }

  // The handler's slot is free for the next request waiting.
  void OnHandled(const std::shared_ptr<Http2Stream>& st, bool served) {
    auto keep = std::move(st->session);  // drop the cycle once done here
    st->session = nullptr;
    --running_;
    if (closed_) return;
    if (!st->closed) {
      if (!served) {
        // Its context ended with the stream still open: a forced stop.
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      } else if (st->rc->ClosesConnection()) {
        return Close();
      } else if (st->rc->Streaming()) {
        st->eof = true;
        Resume(*st);
      } else {
        Submit(*st, st->rc->StatusCode(), st->rc->ResponseHeaders(), st->rc->TakeBufferedBody(),
               true);
      }
    }
    DispatchReady();
    Flush();
  }

  void Submit(Http2Stream& st, int status, const HeaderList& headers, std::string body,
              bool complete) {
    if (closed_ || st.closed || st.responded) return;
    st.responded = true;
    if (status < 100 || status > 999) status = 500;
    const bool head = st.rc && st.rc->Method() == "HEAD";
    const bool no_body = StatusHasNoBody(status);
    std::vector<std::string> texts;
    texts.reserve(2 * headers.size() + 4);
    texts.push_back(":status");
    texts.push_back(std::to_string(status));
    for (const auto& h : headers) {
      if (!platform::http::IsToken(h.name) || IsConnectionHeader(h.name)) continue;
      texts.push_back(common::ToLower(h.name));
      texts.push_back(SafeHeaderValue(h.value));
    }
    if (complete && !no_body) {
      texts.push_back("content-length");
      texts.push_back(std::to_string(body.size()));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(texts.size() / 2);
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2)
      nva.push_back(MakeNv(texts[i], texts[i + 1]));

    nghttp2_data_provider provider{};
    const nghttp2_data_provider* prd = nullptr;
    if (!no_body && !head && (!complete || !body.empty())) {
      st.out = std::move(body);
      st.out_off = 0;
      st.eof = complete;
      provider.source.ptr = &st;
      provider.read_callback = &ReadBody;
      prd = &provider;
    }
    if (nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), prd) != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  void Resume(Http2Stream& st) {
    if (st.deferred && st.responded) {
      st.deferred = false;
      nghttp2_session_resume_data(session_, st.id);
    }
  }

  void DoRead() {
    stream_->async_read_some(
        asio::buffer(rbuf_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          self->Guard([&] { self->OnRead(ec, n); });
        });
  }

  void OnRead(const boost::system::error_code& ec, std::size_t n) {
    if (ec || closed_) return Close();
    if (nghttp2_session_mem_recv(session_, rbuf_.data(), n) < 0) return Close();
    DispatchReady();
    Flush();
    if (!closed_) DoRead();
  }

  // Idle only with nothing pending either way: while a write is pending,
  // the connection is busy, with its peer as holder unless a handler runs
  // for it, so that one whose client stops reading can be reclaimed.
  void Flush() {
    NoteWaits();
    if (closed_) return;
    if (!writing_) {
      wbuf_.clear();
      while (wbuf_.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return Close();
        if (n == 0) break;
        wbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
    }
    if (Idle() && !writing_ && wbuf_.empty()) {
      core_.MarkIdle(*this);
    } else {
      Core::MarkBusy(*this);
    }
    NoteWaits();
    if (writing_) return;
    if (wbuf_.empty()) {
      if (wbuf_.capacity() > kIdleWriteBuffer && streams_.empty()) std::string().swap(wbuf_);
      if ((nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) ||
          (draining_ && streams_.empty())) {
        Close();
      }
      return;
    }
    writing_ = true;
    // Answer bytes were counted as nghttp2 framed them.
    Send(asio::buffer(wbuf_), kNoAnswerBytes,
         [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
           self->writing_ = false;
           if (ec) return self->Close();
           self->Guard([&self] { self->Flush(); });
         });
  }

  // The connection waits on the server while a handler runs that is not
  // blocked on an answer the client does not take, while a request waits
  // for a handler's place, or while a body waits in line for the budget.
  void NoteWaits() {
    if (closed_) return;
    WaitOn(awaiting_ > 0 || running_ > pushing_ || !waiting_.empty() ? Progress::kServer
                                                                     : Progress::kPeer);
  }

  void SetAwaiting(Http2Stream& st, bool awaiting) {
    if (st.awaiting == awaiting) return;
    st.awaiting = awaiting;
    if (awaiting) {
      ++awaiting_;
    } else {
      --awaiting_;
    }
  }

  // A handler's push whose bytes are taken or lost: it no longer waits on
  // the client.
  static std::function<void(bool)> TakeDrained(Http2Stream& st) {
    if (st.session) --st.session->pushing_;
    auto d = std::move(st.drained);
    st.drained = nullptr;
    return d;
  }

  // No stream open and no handler running.
  [[nodiscard]] bool Idle() const {
    return !closed_ && !draining_ && streams_.empty() && running_ == 0;
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [sid, st] : streams_) MarkClosed(*st);
    awaiting_ = 0;
    streams_.clear();
    completed_.clear();
    waiting_.clear();
    CloseSocket();
  }

  nghttp2_session* session_ = nullptr;
  std::shared_ptr<BodyBudget::Account> bodies_;
  std::map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  // Requests completed during the input being taken: dispatched once
  // nghttp2 is done with it, so that a reset in the same read is seen first.
  std::vector<std::shared_ptr<Http2Stream>> completed_;
  // Complete requests waiting for one of the connection's handler slots.
  std::deque<std::shared_ptr<Http2Stream>> waiting_;
  std::size_t running_ = 0;  // handlers dispatched and not yet back
  // Streams waiting for a grant, and handlers waiting for their pushed
  // bytes to be taken: what the connection waits on, counted as they change.
  std::size_t awaiting_ = 0;
  std::size_t pushing_ = 0;
  const std::size_t max_running_;
  bool queued_ = false;  // waiting in the loop's queue for a place
  unsigned header_refusals_ = 0;
  bool preface_ = false;
  std::array<std::uint8_t, 16 * 1024> rbuf_{};
  std::string wbuf_;
  bool writing_ = false;
  bool draining_ = false;
  bool closed_ = false;
};

bool Http2Stream::Begin(int status, const HeaderList& headers) {
  auto s = session;
  return s->OnStrand([&](const std::function<void(bool)>& done) {
    if (s->Closed(*this)) return done(false);
    s->BeginStream(*this, status, headers);
    done(!s->Closed(*this));
  });
}

bool Http2Stream::Write(std::string_view bytes) {
  auto s = session;
  return s->OnStrand(
      [&](const std::function<void(bool)>& done) { s->PushStream(*this, bytes, done); });
}

}  // namespace

void StartHttp2(Core& core, std::unique_ptr<TlsStream> stream, PeerInfo peer) {
  std::make_shared<Http2Session>(core, std::move(stream), std::move(peer))->Start();
}

}  // namespace common::server::detail
