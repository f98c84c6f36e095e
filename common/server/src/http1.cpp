// HTTP/1.1 over TLS: one request at a time per connection, keep-alive.

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>
#include <vector>

#include "body_intake.hpp"
#include "internal.hpp"
#include "platform/http/headers.hpp"

namespace common::server::detail {
namespace {

namespace http = beast::http;
using SteadyClock = std::chrono::steady_clock;

// An idle connection reads the next request's first bytes into a small
// buffer, and keeps no larger answer buffer: most requests fit, and idle
// connections are the many. A request in progress reads in larger pieces.
constexpr std::size_t kIdleBuffer = 4 * 1024;
constexpr std::size_t kReadBuffer = 16 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = std::size_t{16} << 20;
// A body is read in pieces of at most this size, each admitted by the body
// budget before it is read: one TLS record.
constexpr std::size_t kBodyPiece = 16 * 1024;

const HeaderField* FindContentLength(const HeaderList& headers) {
  const HeaderField* found = nullptr;
  for (const auto& h : headers) {
    if (HeaderNameEquals(h.name, "Content-Length")) found = &h;
  }
  return found;
}

// Where a body ends must be beyond doubt, or its bytes would be read as
// the next request. The status that refuses a complete head, 0 when its body
// can be read. A Transfer-Encoding (its lines are one list) must end in
// chunked and name it once, or no length can be told: 400, whatever else it
// names, so `chunked, gzip` is 400 too. Framed so, any other coding (identity
// included, which is deprecated) is one this server does not decode: 501.
int FramingError(const http::request_parser<http::string_body>& parser) {
  const auto& req = parser.get();
  if (req.version() >= 11 && req.count(http::field::host) != 1) return 400;
  const auto lines = req.equal_range(http::field::transfer_encoding);
  if (lines.first == lines.second) return 0;
  if (req.version() < 11 || req.count(http::field::content_length) > 0) return 400;
  std::size_t chunked = 0;
  bool chunked_last = false;
  bool unknown = false;
  for (auto it = lines.first; it != lines.second; ++it) {
    beast::string_view list = it->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      beast::string_view coding = list.substr(0, comma);
      list = comma == beast::string_view::npos ? beast::string_view() : list.substr(comma + 1);
      const auto first = coding.find_first_not_of(" \t");
      if (first == beast::string_view::npos) continue;  // empty elements are allowed
      coding = coding.substr(first, coding.find_last_not_of(" \t") + 1 - first);
      chunked_last = beast::iequals(coding, "chunked");
      if (chunked_last) {
        ++chunked;
      } else {
        unknown = true;
      }
    }
  }
  // The parser must have taken it as chunked too, or it reads no body.
  if (!chunked_last || chunked != 1 || !parser.chunked()) return 400;
  return unknown ? 501 : 0;
}

// Beast waits for the CRLF that ends a chunk-size line, or the trailer
// section, however long that takes: a line ended by a bare LF would park the
// request for ever, and one without end would fill the body budget. So what
// it leaves waiting in a chunked body holds no bare LF and at most what a
// chunk line with extensions or a trailer section needs.
constexpr std::size_t kChunkFramingLimit = 64 * 1024;

bool BadChunkFraming(std::string_view waiting) {
  if (waiting.size() > kChunkFramingLimit) return true;
  for (auto lf = waiting.find('\n'); lf != std::string_view::npos;
       lf = waiting.find('\n', lf + 1)) {
    if (lf == 0 || waiting[lf - 1] != '\r') return true;
  }
  return false;
}

unsigned ValidStatus(int status) {
  return (status >= 100 && status <= 999) ? static_cast<unsigned>(status) : 500u;
}

// Status line and header block of an answer. `framing` is the line that
// tells where the body ends (Content-Length or chunked), empty for none.
void AppendHead(std::string& out, unsigned version, int status, const HeaderList& headers,
                std::string_view framing, bool keep_alive) {
  const unsigned code = ValidStatus(status);
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(code));
  out.push_back(' ');
  const auto reason = http::obsolete_reason(static_cast<http::status>(code));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& h : headers) {
    if (!platform::http::IsToken(h.name) || IsConnectionHeader(h.name)) continue;
    out.append(h.name);
    out.append(": ");
    out.append(SafeHeaderValue(h.value));
    out.append("\r\n");
  }
  out.append(framing);
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
  if (version == 10 && keep_alive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
}

class Http1Session : public Session,
                     public ResponseSink,
                     public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(Core& core, std::unique_ptr<TlsStream> stream, PeerInfo peer)
      : Session(core, std::move(stream), std::move(peer)) {}

  void Start() {
    Register(weak_from_this());
    const auto post = [weak = weak_from_this(), executor = stream_->get_executor()](auto step) {
      return [weak, executor, step] {
        asio::post(executor, [weak, step] {
          if (auto self = weak.lock()) self->Guard([&self, step] { (self.get()->*step)(); });
        });
      };
    };
    body_ = BodyBudget::Reservation(core_.bodies.OpenAccount(post(&Http1Session::OnBudget)));
    body_.OnStall(post(&Http1Session::OnStalled));
    header_deadline_ = Deadline();
    if (core_.ShuttingDown()) {
      Close();
      return;
    }
    WaitFirstByte();
  }

  void OnShutdown() override {
    if (idle_) Close();
  }
  void ForceClose() override { Close(); }
  bool Evict() override {
    if (closed_ || !idle_) return false;
    Close();
    return true;
  }
  bool Reclaim() override {
    if (closed_ || !core_.Reclaimable(*this)) return false;
    Close();
    return true;
  }

  // ResponseSink. The handler runs on the connection's strand, so the
  // writes are plain blocking ones; Abort ends one that a client stalls,
  // for the send time-out or the connection limit.
  bool Begin(int status, const HeaderList& headers) override {
    if (closed_) return false;
    std::string framing;
    chunked_ = false;
    if (const HeaderField* length = FindContentLength(headers)) {
      framing = "Content-Length: " + SafeHeaderValue(length->value) + "\r\n";
    } else if (version_ >= 11) {
      framing = "Transfer-Encoding: chunked\r\n";
      chunked_ = true;
    } else {
      keep_alive_ = false;  // the end of the body is the end of the connection
    }
    wbuf_.clear();
    AppendHead(wbuf_, version_, status, headers, framing, keep_alive_ && !core_.ShuttingDown());
    return SendNow(asio::buffer(wbuf_), kNoAnswerBytes);
  }

  bool Write(std::string_view bytes) override {
    if (closed_) return false;
    if (head_) return true;  // the answer to HEAD is its header alone
    const asio::const_buffer piece(bytes.data(), bytes.size());
    return chunked_ ? SendNow(http::make_chunk(piece), 0) : SendNow(piece, 0);
  }

 private:
  SteadyClock::time_point Deadline() const {
    return SteadyClock::now() +
           std::chrono::duration_cast<SteadyClock::duration>(core_.header_timeout);
  }
  TcpStream& Tcp() { return beast::get_lowest_layer(*stream_); }

  // A completion handler that runs `step` guarded, keeping the session alive.
  template <class... Args>
  auto Step(void (Http1Session::*step)(Args...)) {
    return [self = shared_from_this(), step](Args... args) {
      self->Guard([&] { (self.get()->*step)(args...); });
    };
  }

  // Idle keep-alive is not limited; the header clock starts with the first
  // byte of a request (or with the connection, for its first request).
  void WaitFirstByte() {
    if (buffer_.size() > 0) return ReadHeader();
    idle_ = true;
    core_.MarkIdle(*this);
    if (first_) {
      Tcp().expires_at(header_deadline_);
    } else {
      Tcp().expires_never();
    }
    if (buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
    if (wbuf_.capacity() > kIdleBuffer) std::string().swap(wbuf_);
    stream_->async_read_some(buffer_.prepare(kIdleBuffer), Step(&Http1Session::OnFirstBytes));
  }

  void OnFirstBytes(boost::system::error_code ec, std::size_t n) {
    idle_ = false;
    Core::MarkBusy(*this);
    if (ec || closed_) return Close();
    buffer_.commit(n);
    ReadHeader();
  }

  void ReadHeader() {
    if (!first_) header_deadline_ = Deadline();
    first_ = false;
    head_bytes_ = 0;
    continued_ = stalled_ = false;
    parser_.emplace();
    body_noted_ = 0;
    parser_->header_limit(kHttp1HeaderLimit);
    // Checked against an announced length before the body is reserved, and
    // against each chunk as it comes.
    parser_->body_limit(core_.max_body);
    // The head counts from its first byte.
    body_.Expect(kHttp1HeaderLimit);
    if (!TakeHead(buffer_.size())) return SendErrorAndClose(503);
    // A request usually arrives whole with its first bytes: parse it here,
    // without another read operation and its timer.
    ParseHead();
  }

  // The bytes of a head as they arrive: the connection's own part first,
  // then the server's share of small holdings.
  bool TakeHead(std::size_t n) {
    if (!body_.Take(n)) return false;
    head_bytes_ += n;
    body_.Received(n);
    return true;
  }

  void ParseHead() {
    if (buffer_.size() > 0) {
      boost::system::error_code ec;
      buffer_.consume(Put(buffer_.data(), ec));
      if (!ec && parser_->is_header_done()) {
        if (!parser_->is_done()) buffer_.reserve(kReadBuffer);  // for the body
        return OnHeader();
      }
      if (ec && ec != http::error::need_more) return OnReadError(ec);
    }
    // The parser holds at most its limit, and a read needs room for some.
    const std::size_t room =
        kHttp1HeaderLimit + 1 - std::min<std::size_t>(buffer_.size(), kHttp1HeaderLimit);
    Tcp().expires_at(header_deadline_);
    stream_->async_read_some(buffer_.prepare(std::min(kReadBuffer, room)),
                             Step(&Http1Session::OnHeadBytes));
  }

  // What came is counted before it is parsed.
  void OnHeadBytes(boost::system::error_code ec, std::size_t n) {
    if (stalled_ && !closed_) return SendErrorAndClose(408);
    if (ec) return OnReadError(ec);
    buffer_.commit(n);
    if (!TakeHead(n)) return SendErrorAndClose(503);
    ParseHead();
  }

  void OnHeader() {
    Tcp().expires_never();
    // One pass over the fields: what the head holds, and whether its
    // framing needs a closer look.
    const auto& msg = parser_->get();
    std::uint64_t parsed = msg.method_string().size() + msg.target().size() + 32;
    std::size_t hosts = 0;
    bool coded = false;
    head_fields_.clear();
    for (const auto& f : msg) {
      parsed += f.name_string().size() + f.value().size() + 32;
      if (f.name() == http::field::host) ++hosts;
      coded = coded || f.name() == http::field::transfer_encoding;
    }
    if (coded || (msg.version() >= 11 && hosts != 1)) {
      if (const int status = FramingError(*parser_)) return SendErrorAndClose(status);
    }
    // Only a chunked body has trailers. The parser files a trailer beside
    // the head's field of the same name, so the head's own fields are told
    // by who they are, not where.
    if (parser_->chunked()) {
      for (const auto& f : msg) head_fields_.push_back(&f);
      std::sort(head_fields_.begin(), head_fields_.end());
    }
    // The head is held until the request is served, as parsed.
    if (parsed > head_bytes_ && !TakeHead(static_cast<std::size_t>(parsed - head_bytes_))) {
      return SendErrorAndClose(503);
    }
    if (parser_->is_done()) return Dispatch();
    if (const auto length = parser_->content_length(); length && *length > core_.max_body) {
      return SendErrorAndClose(413);
    }
    StartBody();
  }

  template <class Field>
  [[nodiscard]] bool Trailer(const Field& f) const {
    return !head_fields_.empty() && !std::binary_search(head_fields_.begin(), head_fields_.end(),
                                                        static_cast<const void*>(&f));
  }

  // The parser throws for a single field it cannot hold (past 64 KiB),
  // whatever the head's bound: that is a head too large, like any other.
  template <class Buffers>
  std::size_t Put(const Buffers& buffers, boost::system::error_code& ec) {
    try {
      return parser_->put(buffers, ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
      return 0;
    }
  }

  // Trailer fields as the body budget counts a head.
  std::uint64_t TrailerBytes() const {
    std::uint64_t n = 0;
    for (const auto& f : parser_->get()) {
      if (Trailer(f)) n += f.name_string().size() + f.value().size() + 32;
    }
    return n;
  }

  // The first bytes of a body are taken at once when they can be; the rest
  // is granted from the pool as it comes, a step ahead of what arrived.
  void StartBody() {
    const auto length = parser_->content_length();
    const std::uint64_t most = length ? *length : core_.max_body;
    body_.Expect(head_bytes_ + most);
    intake_.Start(body_, most, true);
    // A client that waits for 100 Continue before a body past its first
    // bytes gets it once the body joined the pool.
    if (ExpectsContinue() && !intake_.Join()) return WaitForBudget();
    if (Admit(kBodyPiece) == 0) return AskMore();
    Continue();
  }

  bool ExpectsContinue() const {
    return !continued_ && parser_->get().version() >= 11 &&
           beast::iequals(parser_->get()[http::field::expect], "100-continue");
  }

  // Grants room for `next` more bytes; waits in line for it if need be.
  void AskMore(std::size_t next = kBodyPiece) {
    if (!intake_.Pooled()) return SendErrorAndClose(413);
    if (!intake_.Ask(next)) return WaitForBudget();
    Continue();
  }

  // 100 Continue only once the first piece is covered: a client that waits
  // for it sends nothing the server would have to hold meanwhile. A server
  // ignores that expectation in an HTTP/1.0 request.
  void Continue() {
    if (ExpectsContinue()) {
      continued_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Send(asio::const_buffer(kContinue.data(), kContinue.size()), kNoAnswerBytes,
           Step(&Http1Session::OnContinueSent));
      return;
    }
    ReadBody();
  }

  void OnContinueSent(boost::system::error_code ec, std::size_t) {
    if (ec || closed_) return Close();
    ReadBody();
  }

  // The body is read in pieces within what the budget covers; a slow body
  // has no time limit.
  void ReadBody() {
    if (stalled_) return SendErrorAndClose(408);
    parser_->eager(true);
    while (buffer_.size() > 0) {
      const std::size_t n = Admit(buffer_.size());
      if (n == 0) return AskMore();
      boost::system::error_code ec;
      const auto bytes = static_cast<const char*>(buffer_.data().data());
      ReserveBody(parser_->get().body(), n, intake_.Most());
      const std::size_t used = Put(asio::const_buffer(bytes, n), ec);
      NoteBody();
      buffer_.consume(used);
      if (ec && ec != http::error::need_more) return OnReadError(ec);
      if (parser_->is_done()) return BodyDone();
      if (used == 0) {
        if (parser_->chunked() && BadChunkFraming({bytes, n})) return SendErrorAndClose(400);
        // The next element needs room for all that came.
        if (n < buffer_.size()) return AskMore(buffer_.size());
        break;
      }
    }
    // Asked ahead while room is left, so that the next read need not wait.
    const std::size_t n = Admit(kBodyPiece);
    if (n == 0 || !intake_.Ask(n)) return AskMore();
    reading_body_ = true;
    stream_->async_read_some(buffer_.prepare(n), Step(&Http1Session::OnBodyBytes));
  }

  void OnBodyBytes(boost::system::error_code ec, std::size_t n) {
    reading_body_ = false;
    if (stalled_ && !closed_) return SendErrorAndClose(408);
    if (ec || closed_) return Close();  // the client left in the middle of its body
    buffer_.commit(n);
    ReadBody();
  }

  // The body ended: it holds what it received of the pool, and its
  // trailers, past the head's bound together with it, are dropped.
  void BodyDone() {
    intake_.End();
    if (const auto trailers = TrailerBytes();
        trailers > 0 && head_bytes_ + trailers > kHttp1HeaderLimit) {
      return SendErrorAndClose(431);
    }
    Dispatch();
  }

  // How many of the next `wire` bytes may go to the parser: as many as the
  // body may still grow by within what is covered. The parser's own limit
  // bounds the growth, so bytes past the largest body need no room.
  std::size_t Admit(std::size_t wire) const {
    const std::uint64_t held = parser_->get().body().size();
    const std::uint64_t growth = std::min<std::uint64_t>(wire, core_.max_body - held);
    const std::uint64_t room = intake_.Room();
    return room >= growth ? wire : static_cast<std::size_t>(room);
  }

  // The request must yield while others wait: a read under way ends and
  // the client is told, and so is a body waiting for the budget; between
  // reads (its 100 Continue still going out), the next step tells it.
  void OnStalled() {
    if (closed_ || !parser_ || parser_->is_done()) return;
    stalled_ = true;
    if (parked_) {
      const auto self = std::move(parked_);
      return SendErrorAndClose(408);
    }
    if (!reading_body_ && parser_->is_header_done()) return;
    boost::system::error_code ignored;
    Tcp().socket().cancel(ignored);
  }

  // Waiting in line, nothing is read; a client that gives up and resets
  // its connection meanwhile is still noticed, as an error on the socket.
  void WaitForBudget() {
    parked_ = shared_from_this();
    WaitOn(Progress::kServer);
    Tcp().socket().async_wait(tcp::socket::wait_error, Step(&Http1Session::OnParkedError));
  }

  void OnParkedError(boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted || !parked_) return;
    Close();
  }

  void OnBudget() {
    if (!parked_ || closed_ || body_.Waiting()) return;
    const auto self = std::move(parked_);
    intake_.Granted();
    WaitOn(Progress::kPeer);
    boost::system::error_code ignored;
    Tcp().socket().cancel(ignored);  // the watch
    Continue();
  }

  // Body bytes (not chunk framing) the parser took since the last look.
  void NoteBody() {
    const std::size_t held = parser_->get().body().size();
    const std::size_t n = held - std::exchange(body_noted_, held);
    NoteProgress(n);
    if (n > 0) (void)intake_.Arrive(n);
  }

  void OnReadError(const boost::system::error_code& ec) {
    if (closed_ ||
        &ec.category() != &http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message) {
      return Close();
    }
    if (ec == http::error::header_limit) return SendErrorAndClose(431);
    if (ec == http::error::body_limit) return SendErrorAndClose(413);
    SendErrorAndClose(400);
  }

  // The request is refused before its handler; the client may still be
  // sending, so the connection ends through Linger.
  void SendErrorAndClose(int status) {
    parser_.reset();
    body_.Release();
    const auto reason = status == 413 ? beast::string_view("Request Entity Too Large")
                                      : http::obsolete_reason(static_cast<http::status>(status));
    const std::string text =
        std::to_string(status) + " " + std::string(reason.data(), reason.size());
    error_text_ = "HTTP/1.1 " + text +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
    Tcp().expires_after(std::chrono::seconds(5));
    Send(asio::buffer(error_text_), kNoAnswerBytes, Step(&Http1Session::OnErrorSent));
  }

  void OnErrorSent(boost::system::error_code ec, std::size_t) {
    if (ec) return Close();
    Linger();
  }

  // Closing with unread bytes from the client would reset the connection
  // and could take the answer with it before the client reads it. So the
  // sending side ends first and what still comes is read and dropped, for a
  // short while and up to a bound.
  void Linger() {
    boost::system::error_code ignored;
    Tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    Tcp().expires_after(kLingerTime);
    linger_left_ = kLingerBytes;
    OnLingerRead({}, 0);
  }

  void OnLingerRead(boost::system::error_code ec, std::size_t n) {
    linger_left_ -= std::min(n, linger_left_);
    if (ec || closed_ || linger_left_ == 0) return Close();
    if (discard_.empty()) discard_.resize(16 * 1024);
    Tcp().async_read_some(asio::buffer(discard_), Step(&Http1Session::OnLingerRead));
  }

  void Dispatch() {
    body_.Complete();
    auto msg = parser_->release();
    parser_.reset();
    // Trailers never reach the handler: a trailer must not supply a header
    // that the head lacked, and nothing reads them.
    for (auto it = msg.begin(); it != msg.end();) {
      it = Trailer(*it) ? msg.erase(it) : std::next(it);
    }
    Request r;
    r.method = std::string(msg.method_string());
    const auto target = msg.target();
    if (!SplitTarget(std::string_view(target.data(), target.size()), r.path, r.raw_query))
      return SendErrorAndClose(400);
    version_ = msg.version();
    r.proto = version_ == 10 ? "HTTP/1.0" : "HTTP/1.1";
    r.host = std::string(msg[http::field::host]);
    r.headers.reserve(16);
    for (const auto& f : msg) {
      r.headers.push_back(HeaderField{std::string(f.name_string()), std::string(f.value())});
    }
    r.body = std::move(msg.body());
    r.remote_addr = peer_.remote_addr;
    r.client_cert_subject = peer_.client_cert_subject;
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;
    chunked_ = false;
    rc_ = core_.router->NewContext(std::move(r), conn_.first, this);
    // Inline on the strand while the loop has a place for a handler; else
    // in turn, once one frees.
    if (core_.TryAdmitHandler(loop_)) return Serve();
    WaitOn(Progress::kServer);  // waiting for a place is not the peer's doing
    core_.QueueHandler(loop_, [self = shared_from_this()] {
      asio::post(self->stream_->get_executor(),
                 [self] { self->Guard([&self] { self->Serve(); }); });
    });
  }

  // Holds a place of the loop. A connection closed while it waited for one
  // is not served.
  void Serve() {
    {
      Core::HandlerScope busy(core_, loop_);
      Turn handler(*this, Progress::kServer);
      if (!closed_) core_.router->Serve(*rc_);
    }
    WaitOn(Progress::kPeer);
    OnHandled();
  }

  void OnHandled() {
    if (closed_) return;
    if (rc_->ClosesConnection()) return Close();
    if (rc_->Streaming()) {
      if (head_) return Finish(keep_alive_);
      if (!chunked_) return Finish(false);
      keep_after_write_ = keep_alive_;
      Send(http::make_chunk_last(), kNoAnswerBytes, Step(&Http1Session::OnAnswerSent));
      return;
    }
    keep_after_write_ =
        keep_alive_ && !core_.ShuttingDown() && !AsksToClose(rc_->ResponseHeaders());
    SerializeResponse(keep_after_write_);
    Send(asio::buffer(wbuf_), wbuf_.find("\r\n\r\n") + 4, Step(&Http1Session::OnAnswerSent));
  }

  void OnAnswerSent(boost::system::error_code ec, std::size_t) {
    if (ec) return Close();
    Finish(keep_after_write_);
  }

  static bool AsksToClose(const HeaderList& headers) {
    for (const auto& h : headers) {
      if (HeaderNameEquals(h.name, "Connection") && beast::iequals(h.value, "close")) return true;
    }
    return false;
  }

  // The whole answer in one buffer, so that a small one leaves in one TLS
  // record and one write.
  void SerializeResponse(bool keep) {
    const int status = rc_->StatusCode();
    const bool body = !StatusHasNoBody(status);
    wbuf_.clear();
    AppendHead(wbuf_, version_, status, rc_->ResponseHeaders(),
               body ? "Content-Length: " + std::to_string(rc_->BufferedBody().size()) + "\r\n"
                    : std::string(),
               keep);
    if (body && !head_) wbuf_.append(rc_->BufferedBody());
  }

  void Finish(bool keep) {
    rc_.reset();
    body_.Release();
    if (!keep || core_.ShuttingDown()) return CloseGracefully();
    WaitFirstByte();
  }

  // close_notify first, so that a client reading to the end sees a clean end.
  void CloseGracefully() {
    Tcp().expires_after(std::chrono::seconds(1));
    stream_->async_shutdown(Step(&Http1Session::OnShutdownDone));
  }

  void OnShutdownDone(boost::system::error_code) { Close(); }

  // Callers hold the session: it may drop its own last reference here.
  void Close() {
    if (closed_) return;
    closed_ = true;
    CloseSocket();
    parked_.reset();
  }

  beast::flat_buffer buffer_;
  // Declared before the parser and the request, so that the bytes are given
  // back after the body they count is freed.
  BodyBudget::Reservation body_;
  BodyIntake intake_;
  std::shared_ptr<Http1Session> parked_;  // set while waiting for the budget
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<RequestContext> rc_;
  std::string wbuf_;
  std::string error_text_;
  std::string discard_;
  std::size_t linger_left_ = 0;
  // Of the request being read: its head's bytes as counted, and its fields
  // (what follows them are trailers).
  std::uint64_t head_bytes_ = 0;
  std::vector<const void*> head_fields_;  // of a chunked request, by address
  bool continued_ = false;                // 100 Continue sent
  bool reading_body_ = false;
  bool stalled_ = false;
  std::size_t body_noted_ = 0;  // of the body being read, counted as progress
  bool keep_after_write_ = false;
  SteadyClock::time_point header_deadline_;
  unsigned version_ = 11;
  bool first_ = true;
  bool idle_ = false;
  bool keep_alive_ = true;
  bool head_ = false;
  bool chunked_ = false;
  bool closed_ = false;
};

}  // namespace

void StartHttp1(Core& core, std::unique_ptr<TlsStream> stream, PeerInfo peer) {
  std::make_shared<Http1Session>(core, std::move(stream), std::move(peer))->Start();
}

}  // namespace common::server::detail
