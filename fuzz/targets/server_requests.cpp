// The server's own request handling. The first byte picks the protocol (even:
// HTTP/1.1, odd: HTTP/2, whose connection preface is sent first); the rest is
// what the client sends on one connection. It goes through TLS into the
// server's connection code over a socket pair, in front of a router that
// echoes parts of the request into its answer. Properties:
// - no crash, and the connection ends once the client has said all (no hang);
// - HTTP/1.1: one answer for each request the router saw, and at most one
//   more that refuses a request and closes the connection;
// - HTTP/2: at most one final answer per stream, on streams the client opened;
// - no header injection: answer headers are the known ones, and no value
//   holds CR, LF or NUL.
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/server/router.hpp"
#include "common/server/server.hpp"
#include "fuzz/check.hpp"
#include "internal.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/tls_context.hpp"

namespace {

using namespace common::server;
namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::size_t kMaxInput = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 1024;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kPingPayload = "fuzzping";
// Generous: only a connection that never ends takes this long.
constexpr int kReadTimeoutSeconds = 20;

bool CleanValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Header names an answer may carry; anything else came from the input.
bool KnownAnswerHeader(std::string_view name) {
  for (const std::string_view known : {"content-type", "content-length", "transfer-encoding",
                                       "connection", "x-echo", "x-query", "x-path"}) {
    if (common::server::HeaderNameEquals(name, known)) return true;
  }
  return false;
}

class Harness {
 public:
  Harness()
      : ca_(testsupport::CertificateAuthority::Create("Fuzz CA")),
        leaf_(ca_.Issue()),
        server_tls_(testsupport::MakeServerTlsContext(leaf_, false)) {
    ::signal(SIGPIPE, SIG_IGN);
    auto router = std::make_shared<Router>();
    router->Use([this](RequestContext& c) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        methods_.push_back(c.Method());
      }
      c.Next();
    });
    for (const char* method : {"GET", "POST", "PUT", "HEAD"}) {
      router->Handle(method, "/echo", [](RequestContext& c) {
        c.SetHeader("X-Echo", c.GetHeader("x-echo"));
        c.SetHeader("X-Query", c.Query("q"));
        c.SetHeader("X-Path", c.Path());
        c.String(200, std::to_string(c.Body().size()));
      });
      router->Handle(method, "/stream", [](RequestContext& c) {
        c.SetHeader("X-Echo", c.GetHeader("x-echo"));
        if (c.StartStream()) c.Push("a");
        c.Push("b");
      });
    }
    router->GET("/boom", [](RequestContext&) { throw std::runtime_error("boom"); });
    router->GET("/empty", [](RequestContext& c) { c.Status(204); });
    core_ = std::make_unique<detail::Core>(router, server_tls_.get(), std::chrono::seconds(10),
                                           kBodyLimit, 1, 8, kDefaultMaxConnections,
                                           kDefaultIdleThreadTimeout);
    core_->bodies.SetLimits(4 * kBodyLimit, kBodyLimit);
    core_->StartThreads();

    client_tls_ = SSL_CTX_new(TLS_client_method());
    X509_STORE* store = SSL_CTX_get_cert_store(client_tls_);
    BIO* bio = BIO_new_mem_buf(ca_.CertPem().data(), static_cast<int>(ca_.CertPem().size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    FUZZ_CHECK(ca != nullptr);
    X509_STORE_add_cert(store, ca);
    X509_free(ca);
    BIO_free(bio);
    SSL_CTX_set_verify(client_tls_, SSL_VERIFY_PEER, nullptr);
  }

  void Run(bool h2, std::string_view input) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      methods_.clear();
    }
    int sv[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    detail::Socket socket(asio::make_strand(core_->NextLoop().ioc));
    boost::system::error_code ec;
    socket.assign(asio::ip::tcp::v4(), sv[0], ec);
    FUZZ_CHECK(!ec);
    detail::StartConnection(*core_, std::move(socket));

    const int fd = sv[1];
    timeval tv{kReadTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(client_tls_);
    SSL_set_fd(ssl, fd);
    if (session_ != nullptr) SSL_set_session(ssl, session_);
    const std::string_view alpn = h2 ? std::string_view("\x02h2", 3) : "\x08http/1.1";
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
    FUZZ_CHECK(SSL_connect(ssl) == 1);

    std::string out = h2 ? std::string(kPreface) : std::string();
    out.append(input);
    if (h2) out.append(PingFrame());
    Send(ssl, out);
    std::string in;
    if (h2 && WholeFrames(input)) {
      // All of the input has been taken in once the ping comes back. (After
      // a frame cut short the ping would only complete it.)
      while (!HasPingAck(in) && ReadSome(ssl, in)) {
      }
    }
    SSL_shutdown(ssl);  // our close_notify: no more requests
    ::shutdown(fd, SHUT_WR);
    while (ReadSome(ssl, in)) {
    }
    if (SSL_SESSION* s = SSL_get1_session(ssl)) {
      if (session_ != nullptr) SSL_SESSION_free(session_);
      session_ = s;
    }
    SSL_free(ssl);
    ::close(fd);
    if (!core_->WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
      FUZZ_FAIL("the connection did not end after the client closed");
    }

    std::vector<std::string> methods;
    {
      std::lock_guard<std::mutex> lock(mu_);
      methods = methods_;
    }
    if (h2) {
      CheckHttp2(in);
    } else {
      CheckHttp1(in, methods);
    }
  }

 private:
  static std::string PingFrame() {
    std::string f = {0, 0, 8, 6, 0, 0, 0, 0, 0};
    f.append(kPingPayload);
    return f;
  }

  static std::size_t FrameLength(std::string_view bytes, std::size_t pos) {
    return (std::size_t{static_cast<unsigned char>(bytes[pos])} << 16) |
           (std::size_t{static_cast<unsigned char>(bytes[pos + 1])} << 8) |
           static_cast<unsigned char>(bytes[pos + 2]);
  }

  static bool WholeFrames(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos + 9 <= bytes.size()) pos += 9 + FrameLength(bytes, pos);
    return pos == bytes.size();
  }

  static bool HasPingAck(std::string_view in) {
    std::size_t pos = 0;
    while (pos + 9 <= in.size()) {
      const std::size_t len = FrameLength(in, pos);
      if (pos + 9 + len > in.size()) return false;
      if (in[pos + 3] == 6 && (in[pos + 4] & 1) != 0 && in.substr(pos + 9, len) == kPingPayload) {
        return true;
      }
      pos += 9 + len;
    }
    return false;
  }

  static void Send(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return;  // the server closed: what it answered is still readable
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // False at the end of the connection.
  static bool ReadSome(SSL* ssl, std::string& in) {
    char buf[16384];
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    const int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ ||
        (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      FUZZ_FAIL("the server neither answered nor closed");
    }
    return false;
  }

  static void CheckFields(const http::fields& fields) {
    for (const auto& f : fields) {
      const auto name = f.name_string();
      const auto value = f.value();
      FUZZ_CHECK(KnownAnswerHeader({name.data(), name.size()}));
      FUZZ_CHECK(CleanValue({value.data(), value.size()}));
    }
  }

  static void CheckHttp1(std::string_view in, const std::vector<std::string>& methods) {
    std::size_t answers = 0;
    bool refused = false;
    boost::beast::error_code ec;
    while (!in.empty()) {
      FUZZ_CHECK(!refused);  // nothing follows a refusal
      http::response_parser<http::string_body> parser;
      parser.header_limit(kMaxInput * 16);
      parser.body_limit(kMaxInput * 16);
      if (answers < methods.size() && methods[answers] == "HEAD") parser.skip(true);
      while (!in.empty() && !parser.is_done()) {
        const std::size_t used = parser.put(asio::buffer(in.data(), in.size()), ec);
        if (ec == http::error::need_more) {
          ec = {};
          if (used == 0) break;
        }
        FUZZ_CHECK(!ec);
        in.remove_prefix(used);
      }
      if (!parser.is_done()) {
        FUZZ_CHECK(parser.is_header_done() && parser.need_eof());  // a body up to the close
        parser.put_eof(ec);
        FUZZ_CHECK(!ec);
      }
      const auto& answer = parser.get();
      CheckFields(answer);
      if (answer.result_int() == 100) continue;
      if (answers == methods.size()) {
        // One more than the router saw: the server refused a request itself.
        const unsigned status = answer.result_int();
        FUZZ_CHECK(status == 400 || status == 413 || status == 431);
        FUZZ_CHECK(!answer.keep_alive());
        refused = true;
      }
      ++answers;
    }
    FUZZ_CHECK(answers == methods.size() + (refused ? 1 : 0));
  }

  static void CheckHttp2(std::string_view in) {
    nghttp2_hd_inflater* inflater = nullptr;
    FUZZ_CHECK(nghttp2_hd_inflate_new(&inflater) == 0);
    std::map<std::int32_t, int> finals;
    std::string block;
    std::int32_t block_stream = 0;
    std::size_t pos = 0;
    while (pos + 9 <= in.size()) {
      const auto byte = [&in](std::size_t i) { return static_cast<unsigned char>(in[i]); };
      const std::size_t len = FrameLength(in, pos);
      const unsigned type = byte(pos + 3);
      const unsigned flags = byte(pos + 4);
      const auto stream = static_cast<std::int32_t>(
          ((std::uint32_t{byte(pos + 5)} & 0x7f) << 24) | (std::uint32_t{byte(pos + 6)} << 16) |
          (std::uint32_t{byte(pos + 7)} << 8) | byte(pos + 8));
      if (pos + 9 + len > in.size()) break;  // cut off by the close
      std::string_view payload = in.substr(pos + 9, len);
      pos += 9 + len;
      if (type == NGHTTP2_HEADERS) {
        if ((flags & NGHTTP2_FLAG_PADDED) != 0) {
          const std::size_t pad = payload.empty() ? 0 : static_cast<unsigned char>(payload[0]);
          FUZZ_CHECK(!payload.empty() && pad < payload.size());
          payload = payload.substr(1, payload.size() - 1 - pad);
        }
        if ((flags & NGHTTP2_FLAG_PRIORITY) != 0) payload.remove_prefix(5);
        block.assign(payload);
        block_stream = stream;
      } else if (type == NGHTTP2_CONTINUATION) {
        FUZZ_CHECK(stream == block_stream);
        block.append(payload);
      } else {
        continue;
      }
      if ((flags & NGHTTP2_FLAG_END_HEADERS) == 0) continue;
      FUZZ_CHECK(stream % 2 == 1);  // answers go on streams the client opened
      int status = 0;
      auto data = reinterpret_cast<const std::uint8_t*>(block.data());
      std::size_t left = block.size();
      while (true) {
        nghttp2_nv nv;
        int inflate_flags = 0;
        const auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &inflate_flags, data, left, 1);
        FUZZ_CHECK(used >= 0);
        data += used;
        left -= static_cast<std::size_t>(used);
        if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
          const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
          const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
          FUZZ_CHECK(CleanValue(value));
          if (name == ":status") {
            status = std::atoi(std::string(value).c_str());
          } else {
            FUZZ_CHECK(KnownAnswerHeader(name));
          }
        }
        if ((inflate_flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
          nghttp2_hd_inflate_end_headers(inflater);
          break;
        }
        if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
      }
      if (status >= 200) FUZZ_CHECK(++finals[stream] == 1);
    }
    nghttp2_hd_inflate_del(inflater);
  }

  testsupport::CertificateAuthority ca_;
  testsupport::Leaf leaf_;
  std::shared_ptr<SSL_CTX> server_tls_;
  std::unique_ptr<detail::Core> core_;
  SSL_CTX* client_tls_ = nullptr;
  SSL_SESSION* session_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> methods_;  // in the order the router saw them
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  // Lives as long as the process: its threads serve every input.
  static Harness* harness = new Harness();
  harness->Run((data[0] & 1) != 0, fuzz::AsText(data + 1, size - 1));
  return 0;
}
