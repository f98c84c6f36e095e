#include "platform/http/client.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test_server.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/wait.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Responder;
using testing::ServerRequest;
using testing::TestServer;
using testing::TestServerOptions;

Request Get(std::string url, Headers headers = {}, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// Answers with the request echoed: method, target, headers one per line, body.
void Echo(const ServerRequest& req, Responder& out) {
  std::string text = req.method + " " + req.target + "\n";
  for (const auto& h : req.headers) text += h.name + ": " + h.value + "\n";
  text += "client-cert: " + req.client_cert_cn + "\n\n" + req.body;
  out.Send(200, {{"X-Reply", "one"}, {"x-reply", "two"}}, text);
}

class ClientTest : public ::testing::Test {
 protected:
  testsupport::CertificateAuthority ca_ = testsupport::CertificateAuthority::Create();
  testsupport::Leaf server_leaf_ = ca_.Issue();
  testsupport::Leaf client_leaf_ = [this] {
    testsupport::CertOptions o;
    o.common_name = "test-client";
    return ca_.Issue(o);
  }();

  TestServerOptions ServerOptions(const testsupport::Leaf& leaf) const {
    TestServerOptions o;
    o.cert_pem = leaf.cert_pem;
    o.key_pem = leaf.key_pem;
    return o;
  }
  TestServerOptions ServerOptions() const { return ServerOptions(server_leaf_); }
  TestServerOptions MutualServerOptions() const {
    TestServerOptions o = ServerOptions();
    o.client_ca_pem = ca_.CertPem();
    o.require_client_cert = true;
    return o;
  }

  ClientOptions Options() const {
    ClientOptions o;
    o.tls.system_roots = false;
    o.tls.roots = ParseCertificates(ca_.CertPem());
    return o;
  }
  ClientOptions MutualOptions() const {
    ClientOptions o = Options();
    auto pair = ParseKeyPair(client_leaf_.cert_pem, client_leaf_.key_pem);
    EXPECT_TRUE(pair) << pair.error().Text();
    if (pair) o.tls.client_cert = *pair;
    return o;
  }

  static Client MakeClient(ClientOptions options) {
    auto c = Client::New(std::move(options));
    if (!c) throw std::runtime_error(c.error().Text());
    return *c;
  }

  static Response MustDo(const Client& client, const Request& req) {
    auto r = client.Do(common::Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Response{};
  }
};

TEST_F(ClientTest, SendsRequestAsGivenAndReturnsResponse) {
  TestServer server(ServerOptions(), Echo);
  Client client = MakeClient(Options());
  Request req;
  req.method = "POST";
  req.url = server.Url("/path?q=1");
  req.headers = {{"X-B", "2"}, {"X-A", "1"}, {"X-Empty", ""}};
  req.body = "payload";
  Response r = MustDo(client, req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.StatusLine(), "200 OK");
  EXPECT_EQ(r.version, HttpVersion::kHttp11);
  EXPECT_EQ(FindHeader(r.headers, "x-reply"), "one");
  ASSERT_GE(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[1].value, "two");
  EXPECT_NE(r.body.find("POST /path?q=1\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("X-B: 2\nX-A: 1\nX-Empty: \n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Content-Length: 7\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\n\npayload"), std::string::npos) << r.body;
  // No 100-continue round trip, no invented content type, no client certificate.
  EXPECT_EQ(r.body.find("Expect"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("Content-Type"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("client-cert: \n"), std::string::npos) << r.body;
}

TEST_F(ClientTest, MethodsAndBodies) {
  TestServer server(ServerOptions(), Echo);
  Client client = MakeClient(Options());
  struct Case {
    std::string method;
    std::string body;
    std::string want_length;  // Content-Length sent, "" for none
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "", ""},
           {"GET", "query", "5"},
           {"POST", "", "0"},
           {"PUT", "x", "1"},
           {"PATCH", "{}", "2"},
           {"DELETE", "", ""},
           {"OPTIONS", "", ""},
       }) {
    Request req = Get(server.Url("/m"), {}, c.method);
    req.body = c.body;
    Response r = MustDo(client, req);
    EXPECT_EQ(r.body.rfind(c.method + " /m\n", 0), 0u) << c.method << "\n" << r.body;
    EXPECT_EQ(r.body.substr(r.body.find("\n\n") + 2), c.body) << c.method;
    const auto length = r.body.find("Content-Length: ");
    EXPECT_EQ(length == std::string::npos ? "" : r.body.substr(length + 16, c.want_length.size()),
              c.want_length)
        << c.method << "\n"
        << r.body;
  }
  TestServer heads(ServerOptions(), [](const ServerRequest& req, Responder& out) {
    out.Send(req.method == "HEAD" ? 204 : 500, {{"X-Method", req.method}}, "");
  });
  Response head = MustDo(client, Get(heads.Url(), {}, "HEAD"));
  EXPECT_EQ(head.status, 204);
  EXPECT_EQ(FindHeader(head.headers, "X-Method"), "HEAD");
}

TEST_F(ClientTest, ErrorStatusIsAResponseAndRedirectsAreNotFollowed) {
  TestServer server(ServerOptions(), [](const ServerRequest& req, Responder& out) {
    if (req.target == "/moved") {
      out.Send(302, {{"Location", "/elsewhere"}}, "");
    } else {
      out.Send(503, {}, "busy");
    }
  });
  Client client = MakeClient(Options());
  Response moved = MustDo(client, Get(server.Url("/moved")));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(server.Requests(), 1);
  Response busy = MustDo(client, Get(server.Url("/busy")));
  EXPECT_EQ(busy.StatusLine(), "503 Service Unavailable");
  EXPECT_EQ(busy.body, "busy");

  // A caller that refuses the head gets it without the body.
  Request refused = Get(server.Url("/busy"));
  refused.on_headers = [](const Response& head) { return head.status == 200; };
  Response head_only = MustDo(client, refused);
  EXPECT_EQ(head_only.status, 503);
  EXPECT_EQ(head_only.body, "");
}

TEST_F(ClientTest, RefusesBadRequestsBeforeSending) {
  TestServer server(ServerOptions(), Echo);
  Client client = MakeClient(Options());
  struct Case {
    Request req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Get(server.Url(), {{"X-Token", "secret\r\nX-Evil: 1"}}),
       R"(invalid value for header "X-Token")"},
      {Get(server.Url(), {{"Bad Name", "v"}}), R"(invalid header name "Bad Name")"},
      {Get(server.Url(), {}, "GE T"), R"(invalid method "GE T")"},
  };
  for (const auto& c : cases) {
    auto r = client.Do(common::Context::Background(), c.req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_FALSE(client.Do(common::Context::Background(), Get("not a url")));
  EXPECT_EQ(server.Requests(), 0);
}

TEST_F(ClientTest, ProtocolMaskRefusesOtherSchemes) {
  ClientOptions o = Options();
  o.protocols = kHttps;
  Client client = MakeClient(o);
  auto r = client.Do(common::Context::Background(), Get("http://127.0.0.1:1/"));
  ASSERT_FALSE(r);
  const auto* detail = r.error().As<TransferError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code_text, "Unsupported protocol");
}

TEST_F(ClientTest, ReusesConnectionsAcrossRequests) {
  TestServer server(MutualServerOptions(), Echo);
  Client client = MakeClient(MutualOptions());
  for (int i = 0; i < 20; ++i) {
    Response r = MustDo(client, Get(server.Url()));
    EXPECT_EQ(r.new_connections, i == 0 ? 1 : 0);
  }
  EXPECT_EQ(server.Handshakes(), 1);

  // Concurrent callers each keep their own connection, and reuse it.
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&client, &server, &failures] {
      for (int i = 0; i < 25; ++i) {
        auto r = client.Do(common::Context::Background(), Get(server.Url()));
        if (!r || r->status != 200) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(server.Handshakes(), kThreads);
  EXPECT_EQ(client.Stats().requests, 120u);
  EXPECT_EQ(client.Stats().connections, static_cast<std::uint64_t>(server.Handshakes()));
}

TEST_F(ClientTest, CancelEndsATransferInFlight) {
  std::atomic<bool> arrived{false};
  TestServer server(ServerOptions(), [&arrived](const ServerRequest&, Responder& out) {
    arrived = true;
    out.WaitForClose(30s);
  });
  Client client = MakeClient(Options());
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
  std::thread canceller([&arrived, &cancelled_at, cancel = cancel] {
    testsupport::WaitFor([&arrived] { return arrived.load(); }, 10s);
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel();
  });
  auto r = client.Do(ctx, Get(server.Url()));
  const auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::Canceled()));
  EXPECT_EQ(r.error().Text(), "context canceled");
  // A sanity bound only; the benchmark measures the real figure.
  EXPECT_LT(std::chrono::steady_clock::duration(returned - cancelled_at.load()), 5s);

  // The slot stays usable for the next request.
  TestServer other(ServerOptions(), Echo);
  EXPECT_EQ(MustDo(client, Get(other.Url())).status, 200);
}

TEST_F(ClientTest, ContextDeadlineBoundsTheTransfer) {
  TestServer server(ServerOptions(),
                    [](const ServerRequest&, Responder& out) { out.WaitForClose(30s); });
  Client client = MakeClient(Options());
  auto [ctx, cancel] = common::WithTimeout(common::Context::Background(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Do(ctx, Get(server.Url()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::DeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  auto [done, cancel_done] = common::WithCancel(common::Context::Background());
  cancel_done();
  auto early = client.Do(done, Get(server.Url()));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(common::Canceled()));
}

TEST_F(ClientTest, ClientTimeoutIsATransferError) {
  TestServer server(ServerOptions(),
                    [](const ServerRequest&, Responder& out) { out.WaitForClose(30s); });
  ClientOptions o = Options();
  o.timeout = 100ms;
  Client client = MakeClient(o);
  auto r = client.Do(common::Context::Background(), Get(server.Url()));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<TransferError>(), nullptr);
  EXPECT_EQ(r.error().As<TransferError>()->code_text, "Timeout was reached");
}

TEST_F(ClientTest, StreamsTheBodyAndStopsWhenAsked) {
  TestServer server(ServerOptions(), [](const ServerRequest&, Responder& out) {
    out.StartChunked(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 0; i < 3; ++i) out.WriteChunk("data: " + std::to_string(i) + "\n\n");
    out.WaitForClose(30s);
  });
  Client client = MakeClient(Options());
  std::string seen_type;
  std::string received;
  Request req = Get(server.Url());
  req.on_headers = [&seen_type](const Response& head) {
    seen_type = FindHeader(head.headers, "Content-Type").value_or("");
    return head.status == 200;
  };
  req.on_body = [&received](std::string_view chunk) {
    received += chunk;
    return received.find("data: 2") == std::string::npos;
  };
  auto r = client.Do(common::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(seen_type, "text/event-stream");
  EXPECT_EQ(received, "data: 0\n\ndata: 1\n\ndata: 2\n\n");

  // Cancelling while the stream is open.
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  Request cancelled = Get(server.Url());
  cancelled.on_body = [cancel = cancel](std::string_view) {
    cancel();
    return true;
  };
  auto c = client.Do(ctx, cancelled);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(common::Canceled()));
}

TEST_F(ClientTest, KeepsWorkingAfterItsPemFilesAreDeleted) {
  auto dir = std::make_unique<testsupport::TempDir>();
  auto client_files = client_leaf_.WritePemFiles(dir->Path(), "client");
  auto pair = ParseKeyPair(testsupport::ReadFile(client_files.cert),
                           testsupport::ReadFile(client_files.key));
  ASSERT_TRUE(pair) << pair.error().Text();
  ClientOptions o;
  o.tls.system_roots = false;
  o.tls.roots = ParseCertificates(testsupport::ReadFile(client_files.ca));
  o.tls.client_cert = *pair;
  Client client = MakeClient(o);
  dir.reset();
  ASSERT_FALSE(std::filesystem::exists(client_files.cert));
  // Fresh servers force fresh handshakes.
  for (int i = 0; i < 2; ++i) {
    TestServer server(MutualServerOptions(), Echo);
    Response r = MustDo(client, Get(server.Url()));
    EXPECT_NE(r.body.find("client-cert: test-client\n"), std::string::npos) << r.body;
  }
}

TEST_F(ClientTest, VerifiesTheServer) {
  auto other_ca = testsupport::CertificateAuthority::Create("Other CA");
  testsupport::CertOptions wrong_name;
  wrong_name.dns_names = {"other.example"};
  wrong_name.ip_addresses = {};
  testsupport::CertOptions expired;
  expired.not_after = std::chrono::system_clock::now() - 1h;
  struct Case {
    std::string name;
    testsupport::Leaf leaf;
    long verify_result;
  };
  const std::vector<Case> cases = {
      {"untrusted issuer", other_ca.Issue(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"name mismatch", ca_.Issue(wrong_name), X509_V_ERR_HOSTNAME_MISMATCH},
      {"expired", ca_.Issue(expired), X509_V_ERR_CERT_HAS_EXPIRED},
  };
  Client client = MakeClient(Options());
  for (const auto& c : cases) {
    TestServer server(ServerOptions(c.leaf), Echo);
    auto r = client.Do(common::Context::Background(), Get(server.Url()));
    ASSERT_FALSE(r) << c.name;
    const auto* detail = r.error().As<TransferError>();
    ASSERT_NE(detail, nullptr) << c.name;
    EXPECT_EQ(detail->verify_result, c.verify_result) << c.name << ": " << r.error().Text();
    EXPECT_NE(detail->peer_leaf, nullptr) << c.name;
    EXPECT_EQ(server.Requests(), 0) << c.name;
  }
}

TEST_F(ClientTest, IpHostsAreCheckedAgainstIpNames) {
  TestServer server(ServerOptions(), Echo);
  Client client = MakeClient(Options());
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";
  EXPECT_EQ(MustDo(client, Get(url)).status, 200);
  testsupport::CertOptions dns_only;
  dns_only.ip_addresses = {};
  TestServer named(ServerOptions(ca_.Issue(dns_only)), Echo);
  EXPECT_FALSE(client.Do(common::Context::Background(),
                         Get("https://127.0.0.1:" + std::to_string(named.Port()) + "/")));
}

std::string CommonName(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

TEST_F(ClientTest, CommonNameOnlyCertificateNeedsAHook) {
  testsupport::CertOptions cn_only;
  cn_only.dns_names = {};
  cn_only.ip_addresses = {};
  TestServer server(ServerOptions(ca_.Issue(cn_only)), Echo);

  // The standard check ignores the common name and reports the certificate.
  Client standard = MakeClient(Options());
  auto r = standard.Do(common::Context::Background(), Get(server.Url()));
  ASSERT_FALSE(r);
  const auto* detail = r.error().As<TransferError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->verify_result, X509_V_ERR_HOSTNAME_MISMATCH);
  ASSERT_NE(detail->peer_leaf, nullptr);
  EXPECT_EQ(X509_get_ext_by_NID(detail->peer_leaf.get(), NID_subject_alt_name, -1), -1);
  EXPECT_EQ(CommonName(detail->peer_leaf.get()), "localhost");

  // A hook in place of the name check sees the chain and host; its error is
  // the request's error.
  const common::Error mismatch("name mismatch");
  std::string expected_host = "localhost";
  ClientOptions o = Options();
  o.tls.check_host_name = false;
  o.tls.verify_hook = [&](const PeerCertificates& peer) -> common::Status {
    EXPECT_FALSE(peer.chain.empty());
    if (CommonName(peer.leaf.get()) != expected_host || peer.host != expected_host) return mismatch;
    return {};
  };
  Client hooked = MakeClient(o);
  EXPECT_EQ(MustDo(hooked, Get(server.Url())).status, 200);
  expected_host = "LOCALHOST";
  TestServer again(ServerOptions(ca_.Issue(cn_only)), Echo);
  auto failed = hooked.Do(common::Context::Background(), Get(again.Url()));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(mismatch));

  // The chain is still verified when the name check is replaced.
  auto other_ca = testsupport::CertificateAuthority::Create("Other CA");
  TestServer untrusted(ServerOptions(other_ca.Issue(cn_only)), Echo);
  expected_host = "localhost";
  EXPECT_FALSE(hooked.Do(common::Context::Background(), Get(untrusted.Url())));

  ClientOptions no_hook = Options();
  no_hook.tls.check_host_name = false;
  auto refused = Client::New(no_hook);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "host name check off without a verify hook");
}

TEST_F(ClientTest, ClientCertificateModes) {
  auto other_ca = testsupport::CertificateAuthority::Create("Other CA");
  struct Case {
    std::string name;
    std::string advertised;  // issuers named in the server's request
    ClientCertMode mode;
    bool presented;
  };
  const std::vector<Case> cases = {
      {"own issuer named", ca_.CertPem(), ClientCertMode::kWhenAccepted, true},
      {"other issuer named", other_ca.CertPem(), ClientCertMode::kWhenAccepted, false},
      {"other issuer named, always", other_ca.CertPem(), ClientCertMode::kAlways, true},
  };
  for (const auto& c : cases) {
    TestServerOptions so = ServerOptions();
    so.client_ca_pem = ca_.CertPem();
    so.advertised_ca_pem = c.advertised;
    TestServer server(so, Echo);
    ClientOptions o = MutualOptions();
    o.tls.client_cert_mode = c.mode;
    Response r = MustDo(MakeClient(o), Get(server.Url()));
    EXPECT_EQ(r.body.find("client-cert: test-client\n") != std::string::npos, c.presented)
        << c.name << "\n"
        << r.body;
  }
  // A server that requires a certificate refuses a client without one.
  TestServer strict(MutualServerOptions(), Echo);
  EXPECT_FALSE(MakeClient(Options()).Do(common::Context::Background(), Get(strict.Url())));
}

TEST_F(ClientTest, MinimumVersionAndCipherList) {
  TestServerOptions so = ServerOptions();
  so.max_version = TLS1_2_VERSION;
  TestServer tls12(so, Echo);
  EXPECT_EQ(MustDo(MakeClient(Options()), Get(tls12.Url())).status, 200);
  ClientOptions o = Options();
  o.tls.min_version = TlsVersion::kTls13;
  EXPECT_FALSE(MakeClient(o).Do(common::Context::Background(), Get(tls12.Url())));

  ClientOptions ciphers = Options();
  ciphers.tls.cipher_list = "ECDHE-ECDSA-AES128-GCM-SHA256";
  EXPECT_EQ(MustDo(MakeClient(ciphers), Get(tls12.Url())).status, 200);
  ciphers.tls.cipher_list = "ECDHE-RSA-AES128-GCM-SHA256";  // no suite for an EC server key
  EXPECT_FALSE(MakeClient(ciphers).Do(common::Context::Background(), Get(tls12.Url())));
  ciphers.tls.cipher_list = "NO-SUCH-CIPHER";
  auto bad = Client::New(ciphers);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid cipher list");
}

TEST_F(ClientTest, ProxyOnlyWhenAsked) {
  TestServer server(ServerOptions(), Echo);
  // Environment proxies are ignored unless the caller asks for them.
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";
  EXPECT_EQ(MustDo(MakeClient(Options()), Get(url)).status, 200);

  ClientOptions o = Options();
  o.proxy = ProxySettings::FromEnvironment();
  EXPECT_EQ(o.proxy->https_proxy, "http://127.0.0.1:1");
  Client proxied = MakeClient(o);
  // The local host is never proxied.
  EXPECT_EQ(MustDo(proxied, Get(url)).status, 200);
  // Anything else goes to the (dead) proxy, unless no_proxy names it.
  auto r = proxied.Do(common::Context::Background(), Get("https://service.invalid/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<TransferError>()->code_text, "Couldn't connect to server")
      << r.error().Text();
  o.proxy->no_proxy = "service.invalid";
  auto direct = MakeClient(o).Do(common::Context::Background(), Get("https://service.invalid/"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().As<TransferError>()->code_text, "Couldn't resolve host name")
      << direct.error().Text();
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
}

}  // namespace
}  // namespace platform::http
