/*
 * Runs a blocking HTTPS server on the loopback interface and hands each parsed request to a test's
 * handler. The constructor prepares the TLS context and the listening socket, then starts the
 * accept thread, which gives every accepted connection a thread of its own. That thread does the
 * handshake, reads requests in a loop and lets the handler answer through a Responder. The mutex
 * guards the stop flag and the lists of descriptors and threads, and the destructor relies on it
 * to reach every connection before joining.
 */
#include "test_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace platform::http::testing {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

// Reads certificates until the first failed read, so a damaged block ends the list just as the end
// of the text does. The caller owns the returned objects and must free each one.
std::vector<X509*> ReadCerts(const std::string& pem) {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(c);
  BIO_free(bio);
  // The read that ends the loop leaves an error in this thread's OpenSSL queue, where it could be
  // mistaken for a failure of a later call.
  ERR_clear_error();
  return out;
}

// Leaves out the blank line that ends the head, so that callers can still append their framing
// header.
std::string Head(int status, const Headers& headers) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) + "\r\n";
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  return out;
}

std::string_view Strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

bool Responder::Write(std::string_view data) {
  return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
}

// Adds Content-Length itself, so handlers should not pass one.
void Responder::Send(int status, const Headers& headers, std::string_view body) {
  Write(Head(status, headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        std::string(body));
}

void Responder::StartChunked(int status, const Headers& headers) {
  Write(Head(status, headers) + "Transfer-Encoding: chunked\r\n\r\n");
}

// The size line is hexadecimal: 26 bytes are announced as "1a". Data must not be empty, because a
// chunk of size 0 ends the body.
bool Responder::WriteChunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return Write(std::string(size) + std::string(data) + "\r\n");
}

void Responder::EndChunked() { Write("0\r\n\r\n"); }

bool Responder::WaitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(server_->mu_);
      if (server_->stopping_) return true;
    }
    pollfd p{fd_, POLLIN, 0};
    // The short poll bounds how long a stop request or the deadline can go unnoticed.
    if (::poll(&p, 1, 10) > 0) {
      char c;
      // Peeking leaves the byte in the socket for the TLS layer; a result of 0 means that the peer
      // has closed.
      if (::recv(fd_, &c, 1, MSG_PEEK) <= 0) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

TestServer::TestServer(const TestServerOptions& options, Handler handler)
    : handler_(std::move(handler)) {
  // Writes to a client that has gone must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  Check(ctx_ != nullptr, "SSL_CTX_new");
  auto chain = ReadCerts(options.cert_pem);
  Check(!chain.empty(), "no certificate");
  Check(SSL_CTX_use_certificate(ctx_.get(), chain[0]) == 1, "certificate");
  for (size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx_.get(), chain[i]);
  // The context holds its own references by now, so these can be released.
  for (X509* c : chain) X509_free(c);
  BIO* bio = BIO_new_mem_buf(options.key_pem.data(), static_cast<int>(options.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  Check(key != nullptr && SSL_CTX_use_PrivateKey(ctx_.get(), key) == 1, "key");
  EVP_PKEY_free(key);
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx_.get(), options.max_version);
  if (!options.client_ca_pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_.get());
    for (X509* c : ReadCerts(options.client_ca_pem)) {
      X509_STORE_add_cert(store, c);
      X509_free(c);
    }
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    // The advertised names are just a hint to the client for choosing a certificate; verification
    // uses the store filled above.
    const std::string& advertised =
        options.advertised_ca_pem.empty() ? options.client_ca_pem : options.advertised_ca_pem;
    for (X509* c : ReadCerts(advertised)) {
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c)));
      X509_free(c);
    }
    // The context takes ownership of the list, so it is not freed here.
    SSL_CTX_set_client_CA_list(ctx_.get(), names);
    SSL_CTX_set_verify(
        ctx_.get(),
        SSL_VERIFY_PEER | (options.require_client_cert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
        nullptr);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(listen_fd_ >= 0, "socket");
  // The port stays 0, which lets the kernel pick a free one; getsockname then reports which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  Check(::listen(listen_fd_, 64) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  Check(::pipe2(wake_, O_CLOEXEC) == 0, "pipe");
  // Started last, because the loop uses the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutting down under the lock wakes threads blocked in a read. A connection accepted
    // meanwhile is either already in the list or finds the flag set and is closed by the accept
    // loop.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  // The accept thread is the one that appends to the thread list, so once it has ended the list
  // can be walked without the lock.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string TestServer::Url(std::string_view path) const {
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

void TestServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TestServer::Serve(int fd) {
  SSL* ssl = SSL_new(ctx_.get());
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    handshakes_.fetch_add(1);
    std::string cn;
    // This call returns a reference of its own, hence the free below. Without a client certificate
    // the name stays empty.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char buf[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
      cn = buf;
      X509_free(peer);
    }
    // Holds bytes received but not yet consumed. It outlives a single request, since one read may
    // bring the start of the next.
    std::string in;
    auto read_more = [ssl, &in] {
      char buf[16384];
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) in.append(buf, static_cast<size_t>(n));
      return n > 0;
    };
    for (;;) {
      size_t end;
      bool open = true;
      while (open && (end = in.find("\r\n\r\n")) == std::string::npos) open = read_more();
      if (!open) break;
      ServerRequest req;
      req.client_cert_cn = cn;
      std::string_view head(in.data(), end);
      size_t line_end = head.find("\r\n");
      std::string_view first = head.substr(0, line_end);
      req.method = std::string(first.substr(0, first.find(' ')));
      // For "GET /a HTTP/1.1" the first space is at 3, so the target starts at 4 and runs to the
      // space at 6, giving "/a".
      size_t t0 = first.find(' ') + 1;
      req.target = std::string(first.substr(t0, first.find(' ', t0) - t0));
      size_t content_length = 0;
      // Here line_end is the break before the next header line; it becomes npos after the last
      // one, or at once when there are no headers.
      while (line_end != std::string_view::npos) {
        size_t next = head.find("\r\n", line_end + 2);
        std::string_view line =
            head.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos
                                                                     : next - line_end - 2);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          req.headers.push_back(
              {std::string(line.substr(0, colon)), std::string(Strip(line.substr(colon + 1)))});
          if (FindHeader({req.headers.back()}, "Content-Length")) {
            content_length = std::stoul(req.headers.back().value);
          }
        }
        line_end = next;
      }
      // Invalidates the views into the buffer, so everything needed from the head has been copied
      // by now. The 4 covers the blank line's two breaks.
      in.erase(0, end + 4);
      while (open && in.size() < content_length) open = read_more();
      if (!open) break;
      req.body = in.substr(0, content_length);
      in.erase(0, content_length);
      // Counted before the handler runs, so a client that has its response already sees the
      // request in the count.
      requests_.fetch_add(1);
      Responder responder(ssl, fd, this);
      // Runs on the connection's thread, so handlers of different connections may overlap and must
      // guard what they share. An exception escaping from here would terminate the process.
      handler_(req, responder);
      auto connection = FindHeader(req.headers, "Connection");
      if (connection && *connection == "close") break;
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ERR_clear_error();
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  // The descriptor stays open until the destructor so that shutdown() there
  // never hits a reused number.
}

}  // namespace platform::http::testing
