// The TLS handshake of an accepted connection and the choice of protocol
// through ALPN; the connection then goes on as HTTP/2 or HTTP/1.1.

#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>

#include "internal.hpp"

namespace common::server::detail {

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

// A connection until its protocol is known. The TLS stream (some 70 KB of
// record buffers) is made once the client's first bytes arrive, so that a
// connection that sends nothing costs little more than its socket; the
// handshake limit runs from the accept. A pending handshake is idle: the
// connection limit may close it for a new client, once the grace of a new
// request has passed if the client began it.
class Handshake : public Connection, public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(Core& core, Socket socket, ConnectionSlot slot)
      : core_(core),
        executor_(socket.get_executor()),
        socket_(std::move(socket)),
        timer_(executor_) {
    peer_.slot = std::move(slot);
  }
  ~Handshake() override { core_.Unregister(id_); }

  // On the accept thread. Registered at once, so that a stop waits for the
  // connection even before it starts; started on its strand, where a stop's
  // OnShutdown and ForceClose run too, so that neither races the start.
  void Launch() {
    peer_.accepted = std::chrono::steady_clock::now();
    id_ = core_.Register(weak_from_this());
    asio::post(executor_, [self = shared_from_this()] { self->Start(); });
  }

  void OnShutdown() override { ForceClose(); }
  void ForceClose() override {
    if (closed_) return;
    closed_ = true;
    Core::MarkBusy(*this);
    boost::system::error_code ec;
    timer_.cancel();
    if (stream_) {
      beast::get_lowest_layer(*stream_).close();
    } else {
      socket_.close(ec);
    }
    peer_.slot.Release();
  }
  bool Evict() override {
    if (closed_ || handed_over_) return false;
    ForceClose();
    return true;
  }
  asio::any_io_executor Executor() override { return executor_; }

 private:
  // A stop that began before the connection was registered is seen here,
  // and so is one that closed it before it started.
  void Start() {
    boost::system::error_code ec;
    peer_.remote_addr = FormatEndpoint(socket_.remote_endpoint(ec));
    socket_.set_option(tcp::no_delay(true), ec);
    if (closed_ || core_.ShuttingDown()) return;
    core_.MarkIdle(*this);
    timer_.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(core_.header_timeout));
    timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& e) { self->OnDeadline(e); });
    socket_.async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this()](const boost::system::error_code& e) { self->OnFirstBytes(e); });
  }

  void OnDeadline(const boost::system::error_code& ec) {
    if (!ec && !handed_over_) ForceClose();
  }

  void OnFirstBytes(const boost::system::error_code& ec) {
    if (ec || closed_ || core_.ShuttingDown()) return ForceClose();
    // A client that leaves without a byte (as a flood of bare connections
    // does) gets no TLS stream: making one per such socket costs far more
    // than the socket itself.
    char byte = 0;
    const auto peeked = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      socket_.async_wait(tcp::socket::wait_read,
                         [self = shared_from_this()](const boost::system::error_code& e) {
                           self->OnFirstBytes(e);
                         });
      return;
    }
    if (peeked <= 0) return ForceClose();
    // A handshake under way takes milliseconds, more under load: it is not
    // closed for the next client within the grace a new request has.
    idle_since.store(0);
    core_.MarkIdle(*this, core_.reclaim.grace);
    stream_ = std::make_unique<TlsStream>(std::move(socket_), core_.ssl);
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

  void OnHandshake(const boost::system::error_code& ec) {
    if (ec || closed_ || core_.ShuttingDown()) return ForceClose();
    // The handshake limit ends here; each protocol sets its own from now on.
    timer_.cancel();
    handed_over_ = true;
    Core::MarkBusy(*this);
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
  Strand executor_;
  Socket socket_;
  asio::steady_timer timer_;
  std::unique_ptr<TlsStream> stream_;
  PeerInfo peer_;
  std::uint64_t id_ = 0;
  bool closed_ = false;
  bool handed_over_ = false;
};

}  // namespace

void StartConnection(Core& core, Socket socket) {
  ConnectionSlot slot(core);
  std::make_shared<Handshake>(core, std::move(socket), std::move(slot))->Launch();
}

void OfferAlpn(SSL_CTX* tls) { SSL_CTX_set_alpn_select_cb(tls, SelectAlpn, nullptr); }

}  // namespace common::server::detail
