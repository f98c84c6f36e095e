#pragma once

// The fixture of the server tests: a server on a free port of 127.0.0.1
// with certificates from a test CA, and clients that trust it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/server/server.hpp"
#include "testsupport/https_client.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/raw_tls_client.hpp"
#include "testsupport/tls_context.hpp"

namespace common::server {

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

class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : ca_(testsupport::CertificateAuthority::Create("Server Test CA")),
        leaf_(ca_.Issue()),
        router_(std::make_shared<Router>()) {}

  ~ServerTest() override { (void)Stop(); }

  // Starts serving on a free port of 127.0.0.1.
  void Start(bool require_client_cert = true, std::chrono::nanoseconds header_timeout = 5s,
             std::chrono::nanoseconds shutdown_timeout = 10s) {
    server_ = NewHTTPServer("127.0.0.1:0", router_,
                            testsupport::MakeServerTlsContext(leaf_, require_client_cert),
                            {WithMaxBodyBytes(max_body_)});
    server_->read_header_timeout = header_timeout;
    server_->io_threads = 1;  // growth on demand is part of what runs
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
  std::int64_t max_body_ = 0;  // the default
  std::shared_ptr<Router> router_;
  std::unique_ptr<HTTPServer> server_;
  Canceller cancel_;
  std::future<Status> result_;
};

}  // namespace common::server
