// HTTP/1.1 over TLS: one request at a time per connection, keep-alive.

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <limits>

#include "internal.hpp"
#include "platform/http/headers.hpp"

namespace common::server::detail {
namespace {

namespace http = beast::http;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kHeaderLimit = 1u << 20;

const HeaderField* FindContentLength(const HeaderList& headers) {
  const HeaderField* found = nullptr;
  for (const auto& h : headers) {
    if (HeaderNameEquals(h.name, "Content-Length")) found = &h;
  }
  return found;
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

  // ResponseSink. The handler runs on the connection's strand, so the
  // writes are plain blocking ones; Abort ends one that a client stalls.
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
    boost::system::error_code ec;
    asio::write(*stream_, asio::buffer(wbuf_), ec);
    return !ec;
  }

  bool Write(std::string_view bytes) override {
    if (closed_) return false;
    boost::system::error_code ec;
    if (chunked_) {
      asio::write(*stream_, http::make_chunk(asio::const_buffer(bytes.data(), bytes.size())), ec);
    } else {
      asio::write(*stream_, asio::const_buffer(bytes.data(), bytes.size()), ec);
    }
    return !ec;
  }

 private:
  SteadyClock::time_point Deadline() const {
    return SteadyClock::now() +
           std::chrono::duration_cast<SteadyClock::duration>(core_.header_timeout);
  }
  TcpStream& Tcp() { return beast::get_lowest_layer(*stream_); }

  // Idle keep-alive is not limited; the header clock starts with the first
  // byte of a request (or with the connection, for its first request).
  void WaitFirstByte() {
    if (buffer_.size() > 0) return ReadHeader();
    idle_ = true;
    if (first_) {
      Tcp().expires_at(header_deadline_);
    } else {
      Tcp().expires_never();
    }
    stream_->async_read_some(
        buffer_.prepare(16 * 1024),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          self->OnFirstBytes(ec, n);
        });
  }

  void OnFirstBytes(const boost::system::error_code& ec, std::size_t n) {
    idle_ = false;
    if (ec || closed_) return Close();
    buffer_.commit(n);
    ReadHeader();
  }

  void ReadHeader() {
    if (!first_) header_deadline_ = Deadline();
    first_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // Unlimited; boost::none trips a comparison bug of this Beast version.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // A request usually arrives whole with its first bytes: parse it here,
    // without another read operation and its timer.
    if (buffer_.size() > 0) {
      boost::system::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (!ec && parser_->is_header_done()) return OnHeader(ec);
      if (ec && ec != http::error::need_more) return OnReadError(ec);
    }
    Tcp().expires_at(header_deadline_);
    http::async_read_header(*stream_, buffer_, *parser_,
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(const boost::system::error_code& ec) {
    if (ec) return OnReadError(ec);
    Tcp().expires_never();
    if (parser_->is_done()) return Dispatch();
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(
          *stream_, asio::const_buffer(kContinue.data(), kContinue.size()),
          [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
            if (e) return self->Close();
            self->ReadBody();
          });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(*stream_, buffer_, *parser_,
                     [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->Dispatch();
                     });
  }

  void OnReadError(const boost::system::error_code& ec) {
    if (closed_ ||
        &ec.category() != &http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message) {
      return Close();
    }
    SendErrorAndClose(ec == http::error::header_limit ? 431 : 400);
  }

  void SendErrorAndClose(int status) {
    error_text_ = status == 431 ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n"
                                  "Connection: close\r\n\r\n431 Request Header Fields Too Large"
                                : "HTTP/1.1 400 Bad Request\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n"
                                  "Connection: close\r\n\r\n400 Bad Request";
    Tcp().expires_after(std::chrono::seconds(5));
    asio::async_write(*stream_, asio::buffer(error_text_),
                      [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                        self->Close();
                      });
  }

  void Dispatch() {
    auto msg = parser_->release();
    parser_.reset();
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
    {
      Core::HandlerScope busy(core_, loop_);
      core_.router->Serve(*rc_);
    }
    OnHandled();
  }

  void OnHandled() {
    if (closed_) return;
    if (rc_->ClosesConnection()) return Close();
    if (rc_->Streaming()) {
      if (!chunked_) return Finish(false);
      asio::async_write(
          *stream_, http::make_chunk_last(),
          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            if (ec) return self->Close();
            self->Finish(self->keep_alive_);
          });
      return;
    }
    const bool keep = keep_alive_ && !core_.ShuttingDown() && !AsksToClose(rc_->ResponseHeaders());
    SerializeResponse(keep);
    asio::async_write(
        *stream_, asio::buffer(wbuf_),
        [self = shared_from_this(), keep](const boost::system::error_code& ec, std::size_t) {
          if (ec) return self->Close();
          self->Finish(keep);
        });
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
    if (!keep || core_.ShuttingDown()) return CloseGracefully();
    WaitFirstByte();
  }

  // close_notify first, so that a client reading to the end sees a clean end.
  void CloseGracefully() {
    Tcp().expires_after(std::chrono::seconds(1));
    stream_->async_shutdown(
        [self = shared_from_this()](const boost::system::error_code&) { self->Close(); });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    CloseSocket();
  }

  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<RequestContext> rc_;
  std::string wbuf_;
  std::string error_text_;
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
