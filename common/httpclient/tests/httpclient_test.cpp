/*
 * Sends real HTTPS requests over the loopback interface through the client that New builds, and
 * checks how its TLS settings and time limits decide the outcome. The fixture writes PEM files
 * from two certificate authorities; a test makes a server context from them, starts a TestServer
 * with it and calls Get, which builds a fresh client for each request. The /who route answers with
 * the subject of the client's certificate, so the body shows whether one arrived, while /slow
 * holds its answer back until the server is torn down or ten seconds pass.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/httpclient/httpclient.hpp"
#include "common/server/server.hpp"
#include "common/tlsconfig/tlsconfig.hpp"
#include "core/context.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/temp_dir.hpp"

namespace common::httpclient {
namespace {

using namespace std::chrono_literals;
using testsupport::PemFiles;

// A real HTTPS server on 127.0.0.1 with a TLS context from the server builder.
class TestServer {
 public:
  // Port 0 lets the system pick a free port. Listen runs here rather than on the thread, so that
  // URL can read the bound port as soon as the constructor returns.
  explicit TestServer(std::shared_ptr<SSL_CTX> tls) {
    auto router = std::make_shared<server::Router>();
    router->GET("/who", [](server::RequestContext& c) { c.String(200, c.ClientCertSubject()); });
    router->GET("/slow", [this](server::RequestContext& c) {
      std::unique_lock lock(mu_);
      // The predicate is looked at only on a wake-up or at the deadline, so a context that is done
      // does not end the wait by itself; the destructor's notify_all does.
      cv_.wait_for(lock, 10s, [this, &c] { return released_ || c.Ctx().Done(); });
      c.String(200, "late");
    });
    server_ = server::NewHTTPServer("127.0.0.1:0", router, std::move(tls));
    const Status listening = server_->Listen();
    EXPECT_THAT(listening, testsupport::IsOk());
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The init capture gives the thread its own copy of the context, because the constructor's
    // variable is gone once it returns.
    thread_ = std::thread([this, ctx = ctx] { (void)server::Run(ctx, *server_); });
  }

  // A handler may still be waiting in /slow, so it is released before the server is told to stop.
  // The join comes last and is required: the thread uses server_, and destroying a joinable
  // std::thread ends the process.
  ~TestServer() {
    {
      // Setting the flag under the handler's mutex keeps the wake-up from falling between its
      // check of released_ and its going to sleep.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    cancel_();
    thread_.join();
  }

  [[nodiscard]] std::string URL(const std::string& path,
                                const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(server_->Port()) + path;
  }

 private:
  std::unique_ptr<server::HTTPServer> server_;
  Canceller cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; set once, by the destructor, and never cleared.
  bool released_ = false;
};

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ours_ = ca_.Issue().WritePemFiles(dir_.Path(), "ours");
    foreign_ = other_.Issue().WritePemFiles(dir_.Path(), "foreign");
  }

  // The CA that issued the server's certificate is also the one it checks client certificates
  // against, so the "ours" files work on both sides and the "foreign" ones on neither.
  std::shared_ptr<SSL_CTX> ServerContext(bool requireClientCert = true,
                                         const config::CipherSuiteList& suites = {}) const {
    auto ctx = tlsconfig::ServerTLS(ours_.ca.string(), ours_.cert.string(), ours_.key.string(),
                                    requireClientCert, 0, suites);
    EXPECT_THAT(ctx, testsupport::IsOk());
    return *ctx;
  }

  // A config that could not be built, a failed New and a failed transfer all come back as the
  // error of the one Result. Tests that must know that the transfer itself failed look for a
  // TransferError in it. Without options the request has no time limit.
  static Result<Response> Get(const Result<tlsconfig::ClientConfig>& tls, const std::string& url,
                              const std::vector<Option>& options = {}) {
    if (!tls.ok()) return tls.error();
    auto client = New(*tls, options);
    if (!client.ok()) return client.error();
    Request req;
    req.url = url;
    return client->Do(Context::Background(), req);
  }

  testsupport::TempDir dir_;
  testsupport::CertificateAuthority ca_ = testsupport::CertificateAuthority::Create("Ours CA");
  testsupport::CertificateAuthority other_ =
      testsupport::CertificateAuthority::Create("Foreign CA");
  PemFiles ours_, foreign_;
};

TEST_F(HTTPClientTest, MutualTLSRequest) {
  TestServer srv(ServerContext());
  for (const auto& tls : {tlsconfig::ClientTLS(ours_.ca.string(), ours_.cert.string(),
                                               ours_.key.string(), true, 0, {}),
                          tlsconfig::ClientTLSWithRootCA(ours_.ca.string(), ours_.cert.string(),
                                                         ours_.key.string(), true, 0x0304, {})}) {
    const auto r = Get(tls, srv.URL("/who"), {WithTimeout(10s), WithTLSHandshakeTimeout(5s)});
    ASSERT_THAT(r, testsupport::IsOk());
    EXPECT_EQ(r->status, 200);
    // The test certificate's subject contains "localhost", so finding it in the body shows that
    // the server received the client's certificate and not merely that the request passed.
    EXPECT_NE(r->body.find("localhost"), std::string::npos) << r->body;
  }
  // Without a certificate the server refuses the client.
  const auto r =
      Get(tlsconfig::ClientTLS(ours_.ca.string(), "", "", false, 0, {}), srv.URL("/who"));
  EXPECT_FALSE(r.ok());
}

TEST_F(HTTPClientTest, WhenTheClientCertificateIsPresented) {
  // A server that asks for a certificate naming its own CA but takes any, so
  // the handler shows what each client chose to send.
  auto ctx = ServerContext(false);
  // The callback's 1 accepts any chain, and SSL_VERIFY_PEER alone requests a certificate without
  // insisting on one, so a client that sends none still gets its answer. This has to precede the
  // first connection, since an SSL object takes its verify settings from the context when it is
  // created.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  TestServer srv(ctx);
  struct Case {
    const char* name;
    Result<tlsconfig::ClientConfig> tls;
    bool presented;
  };
  const std::string ca = ours_.ca.string();
  std::vector<Case> cases;
  cases.push_back({"always, own CA",
                   tlsconfig::ClientTLS(ca, ours_.cert.string(), ours_.key.string(), true, 0, {}),
                   true});
  cases.push_back(
      {"always, foreign issuer",
       tlsconfig::ClientTLS(ca, foreign_.cert.string(), foreign_.key.string(), true, 0, {}), true});
  cases.push_back(
      {"when accepted, named issuer",
       tlsconfig::ClientTLSWithRootCA(ca, ours_.cert.string(), ours_.key.string(), true, 0, {}),
       true});
  // The server names only "Ours CA" as an acceptable issuer. ClientTLSWithRootCA then sends
  // nothing for a certificate from "Foreign CA", where ClientTLS above sends the same certificate
  // regardless.
  cases.push_back({"when accepted, foreign issuer held back",
                   tlsconfig::ClientTLSWithRootCA(ca, foreign_.cert.string(), foreign_.key.string(),
                                                  true, 0, {}),
                   false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Get(c.tls, srv.URL("/who"));
    ASSERT_THAT(r, testsupport::IsOk());
    EXPECT_EQ(!r->body.empty(), c.presented) << r->body;
  }
}

TEST_F(HTTPClientTest, ServerVerification) {
  TestServer srv(ServerContext());
  // Only the trusted roots vary; the client certificate is always one the server accepts, so a
  // failure points to the client's check of the server.
  const auto mutual = [&](const PemFiles& trust) {
    return tlsconfig::ClientTLS(trust.ca.string(), ours_.cert.string(), ours_.key.string(), true, 0,
                                {});
  };
  // Trusting only another CA.
  auto r = Get(mutual(foreign_), srv.URL("/who"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().As<platform::http::TransferError>(), nullptr);
  // The right CA, but a name the certificate does not carry.
  testsupport::CertOptions o;
  o.dns_names = {"other.example"};
  // The addresses are cleared too, leaving "other.example" as the only name, which does not match
  // the "localhost" in the URL.
  o.ip_addresses = {};
  const PemFiles named = ca_.Issue(o).WritePemFiles(dir_.Path(), "named");
  auto ctx =
      tlsconfig::ServerTLS(ours_.ca.string(), named.cert.string(), named.key.string(), true, 0, {});
  ASSERT_THAT(ctx, testsupport::IsOk());
  TestServer other(*ctx);
  r = Get(mutual(ours_), other.URL("/who"));
  EXPECT_FALSE(r.ok());
  // The same client settings succeed against the first server, even by address, so the failure
  // before this comes from the certificate's name.
  r = Get(mutual(ours_), srv.URL("/who", "127.0.0.1"));
  EXPECT_THAT(r, testsupport::IsOk());
}

TEST_F(HTTPClientTest, VersionAndSuites) {
  auto tls12Only = ServerContext(true, {0xc02c});
  // With the server capped at TLS 1.2, the case with a 1.3 minimum has no version in common with
  // it. The "no common suite" case fails because neither listed number is the server's 0xc02c.
  SSL_CTX_set_max_proto_version(tls12Only.get(), TLS1_2_VERSION);
  TestServer srv(tls12Only);
  struct Case {
    const char* name;
    config::TLSVersion min;
    config::CipherSuiteList suites;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"defaults", 0, {}, true},
      {"listed suite", 0x0303, {0xc02c}, true},
      {"no common suite", 0, {0xc02b, 0x1301}, false},
      {"TLS 1.3 minimum", 0x0304, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Get(tlsconfig::ClientTLS(ours_.ca.string(), ours_.cert.string(),
                                            ours_.key.string(), true, c.min, c.suites),
                       srv.URL("/who"));
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Text());
  }
}

TEST_F(HTTPClientTest, Timeout) {
  TestServer srv(ServerContext());
  const auto tls =
      tlsconfig::ClientTLS(ours_.ca.string(), ours_.cert.string(), ours_.key.string(), true, 0, {});
  // Non-positive values change nothing, so the last positive one holds.
  const auto r =
      Get(tls, srv.URL("/slow"), {WithTimeout(200ms), WithTimeout(-1s), WithTimeout(0s)});
  ASSERT_FALSE(r.ok());
  const auto* transfer = r.error().As<platform::http::TransferError>();
  ASSERT_NE(transfer, nullptr) << r.error().Text();
  // The kind tells an expired limit from other transfer failures, such as a refused handshake.
  EXPECT_EQ(transfer->kind, platform::http::TransferErrorKind::kTimeout) << r.error().Text();
}

}  // namespace
}  // namespace common::httpclient
