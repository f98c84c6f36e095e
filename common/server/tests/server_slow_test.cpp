// The real time limits of the server: 5 s for the handshake (and an HTTP/2
// client's preface) and 10 s for a graceful stop.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>

#include "server_fixture.hpp"
#include "testsupport/https_client.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/raw_tls_client.hpp"
#include "testsupport/wait.hpp"

namespace common::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using servertest::FetchOptions;

using ServerSlowTest = servertest::ServerFixture;

// The client connects and then sends nothing, not even the start of a TLS handshake, so the single
// read can end only when the server gives up.
TEST_F(ServerSlowTest, HandshakeMustFinishWithinFiveSeconds) {
  Start();
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), server_->Port()});
  const auto start = Clock::now();
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);  // returns once the server gives up
  const auto waited = Clock::now() - start;
  EXPECT_TRUE(ec) << "no data expected";
  // The lower bound leaves half a second of slack under the 5 s limit; the upper one is wide
  // enough for a slow machine.
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 30s);
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

TEST_F(ServerSlowTest, Http2PrefaceMustArriveWithinFiveSeconds) {
  Start();
  const auto start = Clock::now();
  testsupport::RawTlsClient client(server_->Port(), Raw("h2"));
  ASSERT_TRUE(client.Ok()) << client.Error();
  bool closed = false;
  // Polling in 100 ms slices keeps the loop bounded: if the server never closes, it ends after 30
  // s with closed still false.
  while (!closed && Clock::now() - start < 30s) {
    if (client.Readable(100ms)) closed = !client.ReadSome();  // the server's SETTINGS, then the end
  }
  const auto waited = Clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 30s);
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

TEST_F(ServerSlowTest, StopGivesRequestsTenSeconds) {
  std::atomic<bool> entered{false};
  router_->GET("/forever", [&entered](RequestContext& c) {
    entered = true;
    c.Ctx().Wait();
  });
  Start();
  FetchOptions o = Client();
  // The client must outlast the server here. With a timeout under 10 s, the client could end the
  // request first and the stop would have nothing to wait for.
  o.timeout = 60s;
  auto response =
      std::async(std::launch::async, [this, &o] { return testsupport::Fetch(Url("/forever"), o); });
  // Stopping before the handler has been entered could find no request in progress and return
  // early.
  ASSERT_TRUE(testsupport::WaitFor([&entered] { return entered.load(); }, 10s));
  const auto start = Clock::now();
  const Status st = Stop();
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  EXPECT_GE(waited, 9500ms);
  EXPECT_LT(waited, 30s);
  EXPECT_FALSE(response.get().ok());
}

}  // namespace
}  // namespace common::server
