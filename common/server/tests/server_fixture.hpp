#pragma once

// What the server's test files share: a latch for handlers, the fixture
// that serves a router over TLS on 127.0.0.1, and an HTTP/2 client.

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/server/server.hpp"
#include "testsupport/https_client.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/raw_tls_client.hpp"
#include "testsupport/tls_context.hpp"

namespace common::server::servertest {

using namespace std::chrono_literals;
using testsupport::FetchOptions;

// A one-shot latch that tests release.
class Latch {
 public:
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when released, false when ctx ended first.
  bool Wait(const Context& ctx) {
    auto stop = ctx.OnDone([this] { Release(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
    return !ctx.Done();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Serves router_ on a free port of 127.0.0.1 with a certificate of ca_;
// clients present leaf_.
class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture()
      : ca_(testsupport::CertificateAuthority::Create("Server Test CA")),
        leaf_(ca_.Issue()),
        router_(std::make_shared<Router>()) {}

  ~ServerFixture() override { (void)Stop(); }

  // Starts serving on a free port of 127.0.0.1.
  void Start(bool require_client_cert = true, std::chrono::nanoseconds header_timeout = 5s,
             std::chrono::nanoseconds shutdown_timeout = 10s) {
    server_ = NewHTTPServer("127.0.0.1:0", router_,
                            testsupport::MakeServerTlsContext(leaf_, require_client_cert),
                            {WithMaxBodyBytes(max_body_)});
    server_->read_header_timeout = header_timeout;
    server_->io_threads = 1;  // growth on demand is part of what runs
    if (tune_) tune_(*server_);
    ASSERT_THAT(server_->Listen(), testsupport::IsOk());
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    result_ = std::async(std::launch::async, [this, ctx = ctx, shutdown_timeout] {
      return server::Run(ctx, *server_, WithShutdownTimeout(shutdown_timeout));
    });
  }

  // Cancels the run and returns its result.
  Status Stop() {
    if (!result_.valid()) return {};
    cancel_();
    if (result_.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return";
      std::abort();
    }
    return result_.get();
  }

  std::string Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }

  FetchOptions Client(bool http2 = false) const {
    FetchOptions o;
    o.ca_pem = ca_.CertPem();
    o.cert_pem = leaf_.cert_pem;
    o.key_pem = leaf_.key_pem;
    o.http2 = http2;
    return o;
  }

  testsupport::RawTlsOptions Raw(std::string alpn = "http/1.1") const {
    return {ca_.CertPem(), leaf_.cert_pem, leaf_.key_pem, std::move(alpn)};
  }

  testsupport::CertificateAuthority ca_;
  testsupport::Leaf leaf_;
  std::int64_t max_body_ = 0;              // the default
  std::function<void(HTTPServer&)> tune_;  // settings past the defaults above
  std::shared_ptr<Router> router_;
  std::unique_ptr<HTTPServer> server_;
  Canceller cancel_;
  std::future<Status> result_;
};

// HTTP/2 POSTs on one connection, through nghttp2's client side: bodies of
// any size, offered whole or in parts, on as many streams as wanted.
class H2Client {
 public:
  struct Answer {
    std::string error;
    int status = 0;
    std::string body;
  };
  struct Upload {
    std::size_t length = 0;  // SIZE_MAX: without end
    std::size_t offered = 0;
    std::size_t sent = 0;
    int status = 0;
    std::string answer;
    bool closed = false;
    std::int64_t peak_window = 0;  // the most the server let it send at once
  };

  // `window`: the client's SETTINGS_INITIAL_WINDOW_SIZE, nghttp2's default
  // unless given (0: no answer bytes may come); a larger one than the
  // default is the connection's window too.
  H2Client(std::uint16_t port, const testsupport::RawTlsOptions& options,
           std::optional<std::uint32_t> window = std::nullopt)
      : tls_(port, options) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrame);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (window) {
      const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *window};
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &entry, 1);
      if (*window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                              static_cast<std::int32_t>(*window));
      }
    } else {
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
  }
  ~H2Client() { nghttp2_session_del(session_); }

  [[nodiscard]] bool Ok() const { return tls_.Ok(); }
  [[nodiscard]] std::string Error() const { return tls_.Error(); }

  // A POST of `body` bytes (SIZE_MAX: without end) announced with `length`
  // when given; the first `offered` of them go out as the window allows.
  std::int32_t Open(const std::string& path, const std::optional<std::string>& length,
                    std::size_t body, std::size_t offered = SIZE_MAX) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "POST"}, {":scheme", "https"}, {":authority", "x"}, {":path", path}};
    if (length) fields.emplace_back("content-length", *length);
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                     reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &ReadBody;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, this);
    Upload& u = uploads_[id];
    u.length = body;
    u.offered = std::min(offered, body);
    return id;
  }
  // Offers the rest of the body.
  void Finish(std::int32_t id) {
    uploads_[id].offered = uploads_[id].length;
    nghttp2_session_resume_data(session_, id);
  }
  // Offers `bytes` more of the body.
  void Offer(std::int32_t id, std::size_t bytes) {
    Upload& u = uploads_[id];
    u.offered = std::min(u.length, u.offered + bytes);
    nghttp2_session_resume_data(session_, id);
  }
  [[nodiscard]] const Upload& Get(std::int32_t id) { return uploads_[id]; }

  // Sends the frames queued and reads nothing; false when the connection
  // fails.
  bool SendQueued() { return SendFrames().has_value(); }

  // Exchanges frames until `done` holds; false when the connection fails or
  // the time is up.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    return Pump(done, timeout).empty();
  }

  // One POST (see Open); the answer comes once the server closed the stream.
  Answer Post(const std::string& path, const std::optional<std::string>& length, std::size_t body) {
    const auto id = Open(path, length, body);
    if (auto error = Pump([this, id] { return uploads_[id].closed; }, 60s); !error.empty()) {
      return {std::move(error), 0, ""};
    }
    return {"", uploads_[id].status, uploads_[id].answer};
  }

  // True when the server closes the connection within `wait`.
  bool WaitClosed(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0 || !tls_.Readable(left)) return false;
      tls_.Clear();
      if (!tls_.ReadSome()) return true;
      const auto& in = tls_.Received();
      (void)nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(in.data()),
                                     in.size());
    }
  }
  [[nodiscard]] bool GoneAway() const { return goaway_; }

  // True once the server has taken every frame sent before.
  bool RoundTrip() {
    const int want = ++pings_;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    return PumpUntil([this, want] { return pongs_ >= want; });
  }

 private:
  static H2Client& Self(void* user) { return *static_cast<H2Client*>(user); }

  // What went wrong, or nothing once `done` holds.
  std::string Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::size_t sent = 0;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return "no answer in time";
      const auto frames = SendFrames();
      if (!frames) return "connection lost while sending";
      sent += *frames;
      if (done()) break;
      if (sent > (std::size_t{256} << 20)) return "no answer after 256 MiB";
      if (!tls_.Readable(10ms)) continue;
      tls_.Clear();
      if (!tls_.ReadSome()) return "connection closed";
      const auto& in = tls_.Received();
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(in.data()),
                                   in.size()) < 0) {
        return "bad frames from the server";
      }
    }
    return "";
  }

  // The bytes of the frames queued, once sent; nothing when sending failed.
  std::optional<std::size_t> SendFrames() {
    std::size_t sent = 0;
    const std::uint8_t* data = nullptr;
    ssize_t n = 0;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
      sent += static_cast<std::size_t>(n);
      if (!tls_.Send({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)})) {
        return std::nullopt;
      }
    }
    return sent;
  }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
    Upload& u = Self(user).uploads_[id];
    u.peak_window = std::max<std::int64_t>(
        u.peak_window, nghttp2_session_get_stream_remote_window_size(Self(user).session_, id));
    const std::size_t n = std::min(length, u.offered - u.sent);
    if (n == 0 && u.sent < u.length) return NGHTTP2_ERR_DEFERRED;
    std::memset(buf, 'x', n);
    if (u.length != SIZE_MAX) u.sent += n;
    if (u.sent == u.length) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      Self(user).uploads_[frame->hd.stream_id].status =
          std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }
  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                    std::size_t len, void* user) {
    Self(user).uploads_[id].answer.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) Self(user).goaway_ = true;
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      ++Self(user).pongs_;
    }
    return 0;
  }
  static int OnClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    Self(user).uploads_[id].closed = true;
    return 0;
  }

  testsupport::RawTlsClient tls_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Upload> uploads_;
  bool goaway_ = false;
  int pings_ = 0;
  int pongs_ = 0;
};

}  // namespace common::server::servertest
