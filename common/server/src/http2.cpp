// HTTP/2 over TLS with libnghttp2: streams are served concurrently, each
// handler on a network thread of its own, all frames on the connection's
// strand.

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <cstring>
#include <future>

#include "core/strings.hpp"
#include "internal.hpp"
#include "platform/http/headers.hpp"

namespace common::server::detail {
namespace {

constexpr std::size_t kWriteBatch = 64 * 1024;
// An idle connection keeps no larger write buffer.
constexpr std::size_t kIdleWriteBuffer = 4 * 1024;

class Http2Session;

struct Http2Stream : ResponseSink {
  explicit Http2Stream(std::int32_t stream_id) : id(stream_id) {}

  bool Begin(int status, const HeaderList& headers) override;
  bool Write(std::string_view bytes) override;

  std::int32_t id;
  std::shared_ptr<Http2Session> session;  // set while a handler runs
  Request req;
  std::unique_ptr<RequestContext> rc;
  bool dispatched = false;
  bool too_large = false;  // refused with 413, its body dropped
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
      : Session(core, std::move(stream), std::move(peer)) {}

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
    const int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Close();
    const std::array<nghttp2_settings_entry, 2> settings = {{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 20},
    }};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 24);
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
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    return Guarded(user, [frame](Http2Session& self) {
      auto st = std::make_shared<Http2Stream>(frame->hd.stream_id);
      st->req.proto = "HTTP/2.0";
      st->req.remote_addr = self.peer_.remote_addr;
      st->req.client_cert_subject = self.peer_.client_cert_subject;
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

  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                         const std::uint8_t* data, std::size_t len, void* user) {
    return Guarded(user, [&](Http2Session& self) {
      const auto it = self.streams_.find(stream_id);
      if (it == self.streams_.end()) return 0;
      Http2Stream& st = *it->second;
      if (st.too_large || st.dispatched) return 0;
      if (self.TooLarge(st.req.body.size() + len)) {
        self.Refuse(st);
        return 0;
      }
      st.req.body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    });
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return Guarded(user, [frame](Http2Session& self) {
      const bool headers = frame->hd.type == NGHTTP2_HEADERS;
      if (!headers && frame->hd.type != NGHTTP2_DATA) return 0;
      const auto it = self.streams_.find(frame->hd.stream_id);
      if (it == self.streams_.end() || it->second->dispatched) return 0;
      // An announced length past the limit is refused once the header block
      // is complete, before any of the body is kept.
      if (it->second->too_large) {
        if (headers && !it->second->responded) self.Refuse(*it->second);
        return 0;
      }
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self.Dispatch(it->second);
      return 0;
    });
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    return Guarded(user, [stream_id](Http2Session& self) {
      const auto it = self.streams_.find(stream_id);
      if (it == self.streams_.end()) return 0;
      MarkClosed(*it->second);
      self.streams_.erase(it);
      return 0;
    });
  }

  // The refusal is complete: the client is told to stop sending the body.
  static int OnFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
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

  // A complete 413 answer before the request is complete, then a reset
  // with NO_ERROR that tells the client to stop sending its body; the
  // connection and its other streams go on.
  void Refuse(Http2Stream& st) {
    st.too_large = true;
    st.req.body.clear();
    st.req.body.shrink_to_fit();
    static const HeaderList kHeaders = {{"Content-Type", "text/plain; charset=utf-8"}};
    Submit(st, 413, kHeaders, "413 Request Entity Too Large", true);
  }

  static void MarkClosed(Http2Stream& st) {
    st.closed = true;
    if (st.drained) {
      auto d = std::move(st.drained);
      st.drained = nullptr;
      d(false);
    }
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
      if (st.drained) {
        auto d = std::move(st.drained);
        st.drained = nullptr;
        d(true);
      }
    }
    return static_cast<ssize_t>(n);
  }

  void Dispatch(const std::shared_ptr<Http2Stream>& st) {
    st->dispatched = true;
    if (st->req.method.empty()) st->req.method = "GET";
    st->session = shared_from_this();
    ++handlers_;
    st->rc = core_.router->NewContext(std::move(st->req), conn_.first, st.get());
    asio::post(loop_.ioc, [st] { st->session->RunHandler(st); });
  }

  // On a network thread, off the strand.
  void RunHandler(const std::shared_ptr<Http2Stream>& st) {
    bool failed = false;
    try {
      Core::HandlerScope busy(core_, loop_);
      core_.router->Serve(*st->rc);
    } catch (...) {
      LogConnectionFailure(peer_.remote_addr, std::current_exception());
      failed = true;
    }
    asio::post(stream_->get_executor(), [st, failed] {
      auto self = st->session;
      --self->handlers_;
      self->Guard([&] {
        if (failed) {
          st->session = nullptr;
          return self->Close();
        }
        self->OnHandled(st);
      });
    });
  }

  void OnHandled(const std::shared_ptr<Http2Stream>& st) {
    auto keep = std::move(st->session);  // drop the cycle once done here
    st->session = nullptr;
    if (closed_ || st->closed) return;
    if (st->rc->ClosesConnection()) return Close();
    if (st->rc->Streaming()) {
      st->eof = true;
      Resume(*st);
      return Flush();
    }
    Submit(*st, st->rc->StatusCode(), st->rc->ResponseHeaders(), st->rc->TakeBufferedBody(), true);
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
    Flush();
    if (!closed_) DoRead();
  }

  void Flush() {
    if (writing_ || closed_) return;
    wbuf_.clear();
    while (wbuf_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return Close();
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (Idle()) {
      core_.MarkIdle(*this);
    } else {
      Core::MarkBusy(*this);
    }
    if (wbuf_.empty()) {
      if (wbuf_.capacity() > kIdleWriteBuffer && streams_.empty()) std::string().swap(wbuf_);
      if ((nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) ||
          (draining_ && streams_.empty())) {
        Close();
      }
      return;
    }
    writing_ = true;
    asio::async_write(
        *stream_, asio::buffer(wbuf_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          self->writing_ = false;
          if (ec) return self->Close();
          self->Guard([&self] { self->Flush(); });
        });
  }

  // No stream open and no handler running.
  [[nodiscard]] bool Idle() const {
    return !closed_ && !draining_ && streams_.empty() && handlers_ == 0;
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [sid, st] : streams_) MarkClosed(*st);
    streams_.clear();
    CloseSocket();
  }

  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  std::array<std::uint8_t, 16 * 1024> rbuf_{};
  std::string wbuf_;
  std::size_t handlers_ = 0;  // running for this connection's streams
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
