// The middleware behind the real HTTPS server: what the connection layer
// fills in (protocol, host, peer address, bytes) reaches the log files.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "common/httplog/httplog.hpp"
#include "common/server/server.hpp"
#include "testsupport/https_client.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tls_context.hpp"
#include "testsupport/wait.hpp"

namespace common::httplog {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Reads a log file as one JSON object per line; an empty file gives no entries.
std::vector<json> Entries(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(testsupport::ReadFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

class HttpLogServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loggers = NewFileLoggers("info", "kx-adapter", dir_.Path().string());
    ASSERT_THAT(loggers, testsupport::IsOk());
    loggers_ = *loggers;
    auto router = std::make_shared<server::Router>();
    // Registered first, so it encloses AccessHandler and also catches what passes through that.
    router->Use(PanicHandler(loggers_.Error, {}));
    router->Use(AccessHandler(loggers_.Access, loggers_.Error, {}));
    router->GET("/healthz", [](server::RequestContext& c) { c.String(200, "ok"); });
    router->GET("/boom", [](server::RequestContext&) -> void { throw std::runtime_error("boom"); });
    server_ = server::NewHTTPServer("127.0.0.1:0", router,
                                    testsupport::MakeServerTlsContext(leaf_, true));
    // Listening before the background task starts makes the port known to Get and lets a failure
    // to bind stop the test here.
    ASSERT_THAT(server_->Listen(), testsupport::IsOk());
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The task holds its own copy of the context, and the future keeps Run's status for TearDown
    // to check.
    run_ = std::async(std::launch::async, [this, ctx = ctx] { return server::Run(ctx, *server_); });
  }

  // Cancelling comes first, because get blocks until Run returns. The future has no state to wait
  // for when SetUp stopped at a failed assertion.
  void TearDown() override {
    cancel_();
    if (run_.valid()) {
      EXPECT_THAT(run_.get(), testsupport::IsOk());
    }
  }

  // The leaf that the server presents also serves as the client's certificate, so one authority
  // covers both directions.
  testsupport::FetchResult Get(std::string_view path, bool http2) {
    testsupport::FetchOptions o;
    o.ca_pem = ca_.CertPem();
    o.cert_pem = leaf_.cert_pem;
    o.key_pem = leaf_.key_pem;
    o.http2 = http2;
    o.headers = {"User-Agent: probe/1", "X-Request-Id: r-7"};
    return testsupport::Fetch(
        "https://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path), o);
  }

  testsupport::TempDir dir_;
  testsupport::CertificateAuthority ca_ = testsupport::CertificateAuthority::Create("Log CA");
  // Issued by ca_, which therefore has to be declared before it.
  testsupport::Leaf leaf_ = ca_.Issue();
  FileLoggers loggers_;
  std::unique_ptr<server::HTTPServer> server_;
  Canceller cancel_;
  // Declared last so that it is destroyed first: the destructor of a future from std::async waits
  // for its task, which still uses server_.
  std::future<Status> run_;
};

TEST_F(HttpLogServerTest, AccessEntriesForBothProtocols) {
  for (bool http2 : {false, true}) {
    auto r = Get("/healthz", http2);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
  }
  // The entry is written after the handler chain returns, on the server's side, so the client may
  // have its answer before the line is in the file.
  ASSERT_TRUE(testsupport::WaitFor([&] { return Entries(loggers_.AccessPath).size() == 2; }, 5s));
  auto entries = Entries(loggers_.AccessPath);
  // The logged host keeps the port from the URL, while client_ip is the bare address.
  const std::string host = "127.0.0.1:" + std::to_string(server_->Port());
  std::vector<std::string> protos;
  for (const auto& e : entries) {
    EXPECT_EQ(e["message"], "http request");
    EXPECT_EQ(e["service"], "kx-adapter");
    EXPECT_EQ(e["client_ip"], "127.0.0.1");
    EXPECT_EQ(e["host"], host);
    // The two bytes are the body "ok".
    EXPECT_EQ(e["bytes_out"], 2);
    EXPECT_EQ(e["status"], 200);
    EXPECT_EQ(e["user_agent"], "probe/1");
    EXPECT_EQ(e["request_id"], "r-7");
    protos.push_back(e["proto"]);
  }
  // The names follow the order of the loop, HTTP/1.1 first.
  EXPECT_EQ(protos, (std::vector<std::string>{"HTTP/1.1", "HTTP/2.0"}));
  EXPECT_EQ(testsupport::ReadFile(loggers_.ErrorPath), "");
}

TEST_F(HttpLogServerTest, PanicGivesABare500AndAnErrorEntry) {
  auto r = Get("/boom", false);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 500);
  // The exception's text goes to the log and not to the client.
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(testsupport::WaitFor([&] { return Entries(loggers_.ErrorPath).size() == 1; }, 5s));
  auto e = Entries(loggers_.ErrorPath)[0];
  EXPECT_EQ(e["message"], "panic recovered");
  EXPECT_EQ(e["panic"], "boom");
  EXPECT_EQ(e["path"], "/boom");
  // The exception left AccessHandler at its Next call, before the code that writes the entry.
  EXPECT_EQ(testsupport::ReadFile(loggers_.AccessPath), "");
}

}  // namespace
}  // namespace common::httplog
