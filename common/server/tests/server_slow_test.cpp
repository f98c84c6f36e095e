// The real time limits of the server: 5 s for the handshake (and an HTTP/2
// client's preface) and 10 s for a graceful stop.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>

#include "common/server/server.hpp"
#include "testsupport/https_client.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/raw_tls_client.hpp"
#include "testsupport/tls_context.hpp"
#include "testsupport/wait.hpp"

namespace common::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fixture {
  testsupport::CertificateAuthority ca = testsupport::CertificateAuthority::Create();
  testsupport::Leaf leaf = ca.Issue();
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::unique_ptr<HTTPServer> server =
      NewHTTPServer("127.0.0.1:0", router, testsupport::MakeServerTlsContext(leaf, true));
};

TEST(ServerSlowTest, HandshakeMustFinishWithinFiveSeconds) {
  Fixture f;
  ASSERT_THAT(f.server->Listen(), testsupport::IsOk());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run =
      std::async(std::launch::async, [&f, ctx = ctx] { return server::Run(ctx, *f.server); });

  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), f.server->Port()});
  const auto start = Clock::now();
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);  // returns once the server gives up
  const auto waited = Clock::now() - start;
  EXPECT_TRUE(ec) << "no data expected";
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 30s);
  cancel();
  EXPECT_THAT(run.get(), testsupport::IsOk());
}

TEST(ServerSlowTest, Http2PrefaceMustArriveWithinFiveSeconds) {
  Fixture f;
  ASSERT_THAT(f.server->Listen(), testsupport::IsOk());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run =
      std::async(std::launch::async, [&f, ctx = ctx] { return server::Run(ctx, *f.server); });

  const auto start = Clock::now();
  testsupport::RawTlsClient client(f.server->Port(),
                                   {f.ca.CertPem(), f.leaf.cert_pem, f.leaf.key_pem, "h2"});
  ASSERT_TRUE(client.Ok()) << client.Error();
  bool closed = false;
  while (!closed && Clock::now() - start < 30s) {
    if (client.Readable(100ms)) closed = !client.ReadSome();  // the server's SETTINGS, then the end
  }
  const auto waited = Clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 30s);
  cancel();
  EXPECT_THAT(run.get(), testsupport::IsOk());
}

TEST(ServerSlowTest, StopGivesRequestsTenSeconds) {
  Fixture f;
  std::atomic<bool> entered{false};
  f.router->GET("/forever", [&entered](RequestContext& c) {
    entered = true;
    c.Ctx().Wait();
  });
  ASSERT_THAT(f.server->Listen(), testsupport::IsOk());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run =
      std::async(std::launch::async, [&f, ctx = ctx] { return server::Run(ctx, *f.server); });
  testsupport::FetchOptions o;
  o.ca_pem = f.ca.CertPem();
  o.cert_pem = f.leaf.cert_pem;
  o.key_pem = f.leaf.key_pem;
  o.timeout = 60s;
  auto response = std::async(std::launch::async, [&f, &o] {
    return testsupport::Fetch("https://127.0.0.1:" + std::to_string(f.server->Port()) + "/forever",
                              o);
  });
  ASSERT_TRUE(testsupport::WaitFor([&entered] { return entered.load(); }, 10s));
  const auto start = Clock::now();
  cancel();
  const Status st = run.get();
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  EXPECT_GE(waited, 9500ms);
  EXPECT_LT(waited, 30s);
  EXPECT_FALSE(response.get().ok());
}

}  // namespace
}  // namespace common::server
