/*
 * Serves HTTPS on a loopback port from a single thread, which accepts a connection, completes the
 * handshake, parses one request, asks the handler for a reply and closes. Connections are
 * therefore handled strictly one after another, and the handler runs on that thread, not on the
 * test's. mu_ guards the recorded requests and both counters, which the test reads through the
 * accessors while the thread runs. A byte in the wake pipe ends the loop between connections.
 */
#include "fake_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace kxcli::testing {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// Names are compared without regard to case, and the first match wins. An absent header and one
// with an empty value both give an empty string.
std::string Exchange::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (Lower(k) == Lower(name)) return v;
  }
  return {};
}

FakeService::FakeService(const std::string& cert_pem, const std::string& key_pem, Handler handler)
    : handler_(std::move(handler)) {
  ctx_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  // The memory BIO reads straight from the string without copying it, so the PEM text has to
  // outlive the BIO; both last until the constructor returns.
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // The context takes its own references to the certificate and key, so the local owners may free
  // theirs.
  if (!cert || !key || SSL_CTX_use_certificate(ctx_.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_.get(), key.get()) != 1) {
    throw std::runtime_error("fake service: bad certificate or key");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake service: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // No port was set before bind, so the kernel chose one, and this is where it becomes known.
  port_ = ntohs(addr.sin_port);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("fake service: pipe");
  wake_rd_ = fds[0];
  wake_wr_ = fds[1];
  // Comes last because Loop uses the context, the socket and the pipe from its first step.
  thread_ = std::thread([this] { Loop(); });
}

// The wake byte is noticed only when Loop polls again, so the join first waits for a connection in
// progress to finish. The descriptors are closed after that, when the thread no longer uses them.
FakeService::~FakeService() {
  (void)!::write(wake_wr_, "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_rd_);
  ::close(wake_wr_);
}

std::vector<Exchange> FakeService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeService::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

int FakeService::Handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

void FakeService::Loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_rd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if ((p[1].revents & POLLIN) != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    // Limits each wait for client data to five seconds. A silent client would otherwise hold the
    // only thread, blocking later connections and the destructor.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Serve(fd);
    ::close(fd);
  }
}

void FakeService::Serve(int fd) {
  // SSL_set_fd does not hand over ownership: freeing the SSL object leaves the socket open, and
  // Loop closes it after Serve returns.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) {
    // OpenSSL's error queue belongs to the thread, which goes on to serve other connections; this
    // failure's entries must not linger there.
    ERR_clear_error();
    return;
  }
  {
    std::lock_guard lock(mu_);
    ++handshakes_;
  }
  std::string data;
  char buf[4096];
  std::size_t head_end;
  // The head may arrive in several reads, and the last one may already hold part of the body. A
  // client that ends before the blank line is not recorded as a request.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  Exchange ex;
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is "GET" and the target has 6 -
  // 3 - 1 = 2 characters, "/a".
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.find(' ', sp1 + 1);
  ex.method = request_line.substr(0, sp1);
  ex.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    // The head was cut before its final line end, so the last header line has none and runs to the
    // end.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    ex.headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  std::size_t length = 0;
  if (std::string cl = ex.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
  // Starts with the body bytes that came along with the head, past the four characters of the
  // blank line. If the client stops early, the handler gets the shorter body.
  ex.body = data.substr(head_end + 4);
  while (ex.body.size() < length) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) break;
    ex.body.append(buf, static_cast<std::size_t>(n));
  }
  // Called without mu_, so a handler may use Requests() without deadlock; it sees only the earlier
  // requests. This one is recorded before the reply is sent, so a client that has its answer finds
  // it there.
  Reply reply = handler_(ex);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(ex);
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                    "\r\nConnection: close\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
  SSL_write(ssl.get(), out.data(), static_cast<int>(out.size()));
  SSL_shutdown(ssl.get());
}

}  // namespace kxcli::testing
