#include "testsupport/raw_tls_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace testsupport {
namespace {

// Takes one entry off OpenSSL's per-thread error queue. When the queue is empty the result is just
// the text passed in, such as "TLS setup".
std::string TlsErrorText(const char* what) {
  const unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + (e != 0 ? std::string(": ") + buf : std::string());
}

// Puts the CA certificates in the context's store, then loads the client certificate and key if a
// certificate was given. Without one the client stays anonymous and this still succeeds.
bool LoadPem(SSL_CTX* ctx, const RawTlsOptions& o) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::unique_ptr<BIO, decltype(&BIO_free)> ca(
      BIO_new_mem_buf(o.ca_pem.data(), static_cast<int>(o.ca_pem.size())), BIO_free);
  while (X509* cert = PEM_read_bio_X509(ca.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so ours is released here.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  // The loop ends when no further PEM block is found, which leaves an error in the queue. It must
  // go, or a later handshake failure would be reported with this text.
  ERR_clear_error();
  if (o.cert_pem.empty()) return true;
  std::unique_ptr<BIO, decltype(&BIO_free)> cert(
      BIO_new_mem_buf(o.cert_pem.data(), static_cast<int>(o.cert_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key(
      BIO_new_mem_buf(o.key_pem.data(), static_cast<int>(o.key_pem.size())), BIO_free);
  X509* x = PEM_read_bio_X509(cert.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
  const bool ok = x != nullptr && k != nullptr && SSL_CTX_use_certificate(ctx, x) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, k) == 1;
  // The context holds its own references by now, and both free functions accept null, so one path
  // serves success and failure.
  X509_free(x);
  EVP_PKEY_free(k);
  return ok;
}

}  // namespace

RawTlsClient::RawTlsClient(std::uint16_t port, const RawTlsOptions& options) {
  // A server that closes while we send must fail the write, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr || !LoadPem(ctx_, options)) {
    error_ = TlsErrorText("TLS setup");
    return;
  }
  // A server certificate that does not chain to the loaded CA makes SSL_connect fail.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = "connect failed";
    return;
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  // ALPN wants a length byte before the name: "http/1.1" is sent as the byte 8 followed by its
  // eight characters.
  std::string alpn(1, static_cast<char>(options.alpn.size()));
  alpn += options.alpn;
  SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()),
                      static_cast<unsigned>(alpn.size()));
  if (SSL_connect(ssl_) != 1) error_ = TlsErrorText("TLS handshake");
}

// SSL_set_fd does not pass on ownership of the socket, so it is closed separately, after the TLS
// object that uses it.
RawTlsClient::~RawTlsClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool RawTlsClient::Send(std::string_view bytes) {
  if (!Ok()) return false;
  while (!bytes.empty()) {
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Looks for an answer before each piece and stops once there is one. The piece must not be empty,
// or the count would not advance. A failed write only ends the loop, because the server may have
// answered before it closed.
bool RawTlsClient::SendUntilAnswered(std::string_view piece, std::size_t max_bytes) {
  for (std::size_t sent = 0; sent < max_bytes; sent += piece.size()) {
    if (Readable(std::chrono::milliseconds(0))) return true;
    if (!Send(piece)) break;
  }
  return Readable(std::chrono::seconds(10));
}

bool RawTlsClient::Readable(std::chrono::milliseconds wait) {
  if (!Ok()) return false;
  // Bytes already decrypted inside OpenSSL no longer show on the socket, so poll alone would miss
  // them.
  if (SSL_pending(ssl_) > 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  // What arrived may be a TLS message without data (a TLS 1.3 session
  // ticket): look without waiting.
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  char c;
  // Peeking leaves the byte for ReadSome. A closed or failed connection also counts as readable,
  // since a read would then return at once.
  const int n = SSL_peek(ssl_, &c, 1);
  const bool waiting = n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
  ::fcntl(fd_, F_SETFL, flags);
  return !waiting;
}

bool RawTlsClient::ReadSome() {
  if (!Ok()) return false;
  char buf[16384];
  const int n = SSL_read(ssl_, buf, sizeof buf);
  if (n <= 0) return false;
  received_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Searches everything received so far, so text from an earlier read matches at once and text split
// over two reads is still found.
bool RawTlsClient::ReadUntil(std::string_view text) {
  while (received_.find(text) == std::string::npos) {
    if (!ReadSome()) return false;
  }
  return true;
}

std::string RawTlsClient::ReadAll() {
  while (ReadSome()) {
  }
  return received_;
}

}  // namespace testsupport

namespace testsupport {

// Returns an empty string when both cases are refused as expected, otherwise one line per wrong
// answer. A failed connection ends the check at once.
std::string CheckBodiesRefused(std::uint16_t port, const RawTlsOptions& options,
                               const std::string& path) {
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\n";
  // The size line is hexadecimal: 4000 announces the 16384 bytes that follow.
  const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string endless;
  };
  const Case cases[] = {
      {"announced length", head + "Content-Length: 99999999999999\r\n\r\nx", ""},
      {"endless chunked body", head + "Transfer-Encoding: chunked\r\n\r\n", chunk},
  };
  std::string failures;
  for (const auto& c : cases) {
    RawTlsClient client(port, options);
    if (!client.Ok()) return c.name + ": " + client.Error();
    client.Send(c.request);
    if (!c.endless.empty()) client.SendUntilAnswered(c.endless, std::size_t{1} << 30);
    // Reads until the connection ends, so the server must close it for the check to go on.
    const std::string answer = client.ReadAll();
    if (!answer.starts_with("HTTP/1.1 413 ") ||
        answer.find("\r\nConnection: close\r\n") == std::string::npos) {
      failures += c.name + ": answered \"" + answer.substr(0, 200) + "\"\n";
    }
  }
  return failures;
}

}  // namespace testsupport
