/*
 * Exercises Client against real HTTPS peers that run inside the test process. The fixture creates
 * a certificate authority, a server leaf and a client leaf; its option builders give both ends
 * matching settings, and a test changes just the setting it is about. Most peers echo the request
 * in the reply body, so checks on that text show what went over the wire, while peer counters show
 * how many requests and handshakes took place. Failures are checked through the error's identity
 * or its TransferError detail. The proxy rules also have a table test that needs no peer.
 */
#include "platform/http/client.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "testsupport/https_peer.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/wait.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpsPeer;
using testsupport::PeerOptions;

// The body and the callbacks keep their defaults; tests that need them set them on the returned
// request.
Request Get(std::string url, Headers headers = {}, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// Answers with the request echoed: method, target, headers one per line, body.
testsupport::Answer Echo() {
  return testsupport::Handle([](common::server::RequestContext& c) {
    const auto& req = c.Req();
    std::string text = req.method + " " + req.path;
    if (!req.raw_query.empty()) text += "?" + req.raw_query;
    text += "\n";
    for (const auto& h : req.headers) text += h.name + ": " + h.value + "\n";
    std::string cn = req.client_cert_subject;
    // Without the prefix, a client that presented no certificate shows up as an empty value after
    // "client-cert: ".
    if (cn.rfind("CN=", 0) == 0) cn.erase(0, 3);
    text += "client-cert: " + cn + "\n\n" + req.body;
    // The same name in two spellings, so that a test can check that both values survive and that
    // lookup ignores case.
    c.AddHeader("X-Reply", "one");
    c.AddHeader("x-reply", "two");
    c.Data(200, "application/octet-stream", text);
  });
}

// A peer that echoes every request to path, whatever its method.
std::unique_ptr<HttpsPeer> EchoPeer(const PeerOptions& options, const std::string& path = "/") {
  auto peer = std::make_unique<HttpsPeer>(options);
  // HEAD is left out because its reply carries no body to echo into; the test that needs it adds a
  // route of its own.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    peer->Route(method, path).Then(Echo());
  }
  return peer;
}

// https://localhost:<port><path>, the name the peer's certificates carry.
std::string Url(const HttpsPeer& peer, std::string_view path = "/") {
  return "https://localhost:" + std::to_string(peer.Port()) + std::string(path);
}

// A peer whose handler never answers on its own (until it stops).
std::unique_ptr<HttpsPeer> SilentPeer(const PeerOptions& options,
                                      const std::shared_ptr<testsupport::Gate>& gate) {
  auto peer = std::make_unique<HttpsPeer>(options);
  // No test here opens the gate, so it is the client that has to end the exchange, by cancelling
  // or by a time limit.
  peer->Route("GET", "/").Then(testsupport::HeldBy(gate, testsupport::Respond(200)));
  return peer;
}

// The issuers named in a certificate request, from PEM text.
void NameClientIssuers(SSL_CTX* ctx, const std::string& pem) {
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const auto& cert : ParseCertificates(pem)) {
    // The list stores bare pointers and the certificates are freed when the loop ends, so it needs
    // copies of the names.
    sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert.get())));
  }
  // The context takes ownership of the list and its names, so nothing is freed here.
  SSL_CTX_set_client_CA_list(ctx, names);
}

// Shared set-up for the client tests. The authority must be declared before the leaves, because
// members are initialised in that order and both leaves are issued by it. Tests derive their
// options from the builders below, which return fresh copies that can be changed freely.
class ClientTest : public ::testing::Test {
 protected:
  testsupport::CertificateAuthority ca_ = testsupport::CertificateAuthority::Create();
  testsupport::Leaf server_leaf_ = ca_.Issue();
  testsupport::Leaf client_leaf_ = [this] {
    testsupport::CertOptions o;
    o.common_name = "test-client";
    return ca_.Issue(o);
  }();

  PeerOptions ServerOptions(const testsupport::Leaf& leaf) const {
    PeerOptions o;
    o.server_leaf = leaf;
    o.client_ca_pem = ca_.CertPem();
    // The peer knows the client authority but does not insist on a certificate;
    // MutualServerOptions turns that on.
    o.require_client_cert = false;
    return o;
  }
  PeerOptions ServerOptions() const { return ServerOptions(server_leaf_); }
  PeerOptions MutualServerOptions() const {
    PeerOptions o = ServerOptions();
    o.require_client_cert = true;
    return o;
  }

  ClientOptions Options() const {
    ClientOptions o;
    // With the system's roots off, the test authority is the only one trusted, so results do not
    // depend on the machine.
    o.tls.system_roots = false;
    o.tls.roots = ParseCertificates(ca_.CertPem());
    // What the checks below see of the request on the wire is HTTP/1.1's.
    o.http_version = HttpVersion::kHttp11;
    return o;
  }
  // Options plus the client leaf as the certificate to present. EXPECT_TRUE does not stop the
  // function, so the pair is tested again before it is dereferenced.
  ClientOptions MutualOptions() const {
    ClientOptions o = Options();
    auto pair = ParseKeyPair(client_leaf_.cert_pem, client_leaf_.key_pem);
    EXPECT_TRUE(pair) << pair.error().Text();
    if (pair) o.tls.client_cert = *pair;
    return o;
  }

  // Throws because the ASSERT macros only work in functions that return void. GoogleTest reports
  // the exception as a failure of the running test.
  static Client MakeClient(ClientOptions options) {
    auto c = Client::New(std::move(options));
    if (!c) throw std::runtime_error(c.error().Text());
    return *c;
  }

  // For requests that should succeed. After a failure it records the error and returns an empty
  // Response, so the caller's own checks still run. The message is evaluated only on failure, so
  // error() is not called on a good result.
  static Response MustDo(const Client& client, const Request& req) {
    auto r = client.Do(common::Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Response{};
  }
};

TEST_F(ClientTest, SendsRequestAsGivenAndReturnsResponse) {
  auto server = EchoPeer(ServerOptions(), "/path");
  Client client = MakeClient(Options());
  Request req;
  req.method = "POST";
  req.url = Url(*server, "/path?q=1");
  req.headers = {{"X-B", "2"}, {"X-A", "1"}, {"X-Empty", ""}};
  req.body = "payload";
  Response r = MustDo(client, req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.StatusLine(), "200 OK");
  EXPECT_EQ(r.version, HttpVersion::kHttp11);
  EXPECT_EQ(FindHeader(r.headers, "x-reply"), "one");
  // A repeated name keeps both values, in order.
  std::vector<std::string> replies;
  // The peer sent the second value under "x-reply", so the names are compared without regard to
  // case.
  for (const auto& h : r.headers) {
    if (strcasecmp(h.name.c_str(), "X-Reply") == 0) replies.push_back(h.value);
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"one", "two"}));
  EXPECT_NE(r.body.find("POST /path?q=1\n"), std::string::npos) << r.body;
  // One search over three lines checks the values, the given order and that the empty header is
  // sent rather than dropped.
  EXPECT_NE(r.body.find("X-B: 2\nX-A: 1\nX-Empty: \n"), std::string::npos) << r.body;
  // 7 is the length of "payload".
  EXPECT_NE(r.body.find("Content-Length: 7\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\n\npayload"), std::string::npos) << r.body;
  // No 100-continue round trip, no invented content type, no client certificate.
  EXPECT_EQ(r.body.find("Expect"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("Content-Type"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("client-cert: \n"), std::string::npos) << r.body;
}

TEST_F(ClientTest, MethodsAndBodies) {
  auto server = EchoPeer(ServerOptions(), "/m");
  Client client = MakeClient(Options());
  // One request shape and the length expected with it. A POST without a body is expected to
  // announce 0, whereas a GET, DELETE or OPTIONS without one has no length listed.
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
    Request req = Get(Url(*server, "/m"), {}, c.method);
    req.body = c.body;
    Response r = MustDo(client, req);
    EXPECT_EQ(r.body.rfind(c.method + " /m\n", 0), 0u) << c.method << "\n" << r.body;
    // The first blank line ends the echoed headers; what follows is the body as the peer received
    // it.
    EXPECT_EQ(r.body.substr(r.body.find("\n\n") + 2), c.body) << c.method;
    const auto length = r.body.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", so the text compared starts at the number. For the
    // GET with body "query" that is the "5".
    EXPECT_EQ(length == std::string::npos ? "" : r.body.substr(length + 16, c.want_length.size()),
              c.want_length)
        << c.method << "\n"
        << r.body;
  }
  auto heads = std::make_unique<HttpsPeer>(ServerOptions());
  // A reply to HEAD has no body, so the method comes back in a header instead.
  heads->Route("HEAD", "/").Then(testsupport::Handle([](common::server::RequestContext& c) {
    c.SetHeader("X-Method", c.Method());
    c.Status(204);
  }));
  Response head = MustDo(client, Get(Url(*heads), {}, "HEAD"));
  EXPECT_EQ(head.status, 204);
  EXPECT_EQ(FindHeader(head.headers, "X-Method"), "HEAD");
}

TEST_F(ClientTest, ErrorStatusIsAResponseAndRedirectsAreNotFollowed) {
  auto server = std::make_unique<HttpsPeer>(ServerOptions());
  server->Route("GET", "/moved").Respond(302, "", {{"Location", "/elsewhere"}});
  server->Route("GET", "/busy").Respond(503, "busy");
  Client client = MakeClient(Options());
  Response moved = MustDo(client, Get(Url(*server, "/moved")));
  EXPECT_EQ(moved.status, 302);
  // One request in total: the client handed back the 302 and did not go on to the Location.
  EXPECT_EQ(server->Count(HttpsPeer::Any()), 1u);
  Response busy = MustDo(client, Get(Url(*server, "/busy")));
  EXPECT_EQ(busy.StatusLine(), "503 Service Unavailable");
  EXPECT_EQ(busy.body, "busy");

  // A caller that refuses the head gets it without the body.
  Request refused = Get(Url(*server, "/busy"));
  // Returning false here is not an error: Do still succeeds, with the status filled in and the
  // body left empty.
  refused.on_headers = [](const Response& head) { return head.status == 200; };
  Response head_only = MustDo(client, refused);
  EXPECT_EQ(head_only.status, 503);
  EXPECT_EQ(head_only.body, "");
}

TEST_F(ClientTest, RefusesBadRequestsBeforeSending) {
  auto server = EchoPeer(ServerOptions());
  Client client = MakeClient(Options());
  struct Case {
    Request req;
    std::string want;
  };
  // The line break in the first value would start a second header on the wire. The expected errors
  // name the header or method at fault, and the first does not repeat the header's value, which
  // may be confidential.
  const std::vector<Case> cases = {
      {Get(Url(*server), {{"X-Token", "secret\r\nX-Evil: 1"}}),
       R"(invalid value for header "X-Token")"},
      {Get(Url(*server), {{"Bad Name", "v"}}), R"(invalid header name "Bad Name")"},
      {Get(Url(*server), {}, "GE T"), R"(invalid method "GE T")"},
  };
  for (const auto& c : cases) {
    auto r = client.Do(common::Context::Background(), c.req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_FALSE(client.Do(common::Context::Background(), Get("not a url")));
  // The peer saw nothing, so the requests were refused before anything was sent, not rejected by
  // the server.
  EXPECT_EQ(server->Count(HttpsPeer::Any()), 0u);
}

TEST_F(ClientTest, ProtocolMaskRefusesOtherSchemes) {
  ClientOptions o = Options();
  o.protocols = kHttps;
  Client client = MakeClient(o);
  // The scheme is refused before any connection is tried, so nothing has to listen on port 1.
  auto r = client.Do(common::Context::Background(), Get("http://127.0.0.1:1/"));
  ASSERT_FALSE(r);
  // As finds the transfer details inside the general error, or gives null when the error is of
  // another kind.
  const auto* detail = r.error().As<TransferError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code_text, "Unsupported protocol");
  EXPECT_EQ(detail->kind, TransferErrorKind::kUnsupportedProtocol);
}

TEST_F(ClientTest, ReusesConnectionsAcrossRequests) {
  auto server = EchoPeer(MutualServerOptions());
  Client client = MakeClient(MutualOptions());
  for (int i = 0; i < 20; ++i) {
    Response r = MustDo(client, Get(Url(*server)));
    // Only the first request opens a connection; the other 19 report 0 new ones.
    EXPECT_EQ(r.new_connections, i == 0 ? 1 : 0);
  }
  EXPECT_EQ(server->Handshakes(), 1);

  // Concurrent callers each keep their own connection, and reuse it.
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&client, &server, &failures] {
      for (int i = 0; i < 25; ++i) {
        auto r = client.Do(common::Context::Background(), Get(Url(*server)));
        if (!r || r->status != 200) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The connection left over from the loop above can serve one of the threads, so the total,
  // including that first handshake, stays within four.
  EXPECT_LE(server->Handshakes(), kThreads);
  // 20 requests from the loop and 4 times 25 from the threads.
  EXPECT_EQ(client.Stats().requests, 120u);
  EXPECT_EQ(client.Stats().connections, static_cast<std::uint64_t>(server->Handshakes()));
}

TEST_F(ClientTest, CancelEndsATransferInFlight) {
  auto gate = std::make_shared<testsupport::Gate>();
  auto server = SilentPeer(ServerOptions(), gate);
  Client client = MakeClient(Options());
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  // Written by the cancelling thread and read here after the join, as a raw tick count because
  // that fits in an atomic.
  std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
  // cancel comes from a structured binding, which C++17 does not let a lambda capture by plain
  // name, hence the copy under the same name.
  std::thread canceller([&gate, &cancelled_at, cancel = cancel] {
    // Waits until the request is held at the gate, so that the cancel meets a transfer in flight
    // and not one still to start.
    gate->WaitForWaiting(1, 10s);
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel();
  });
  auto r = client.Do(ctx, Get(Url(*server)));
  // Taken before the join, so that the time spent waiting for the thread does not count.
  const auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
  canceller.join();
  ASSERT_FALSE(r);
  // The error is the context's own, so callers can tell a cancel from a network failure.
  EXPECT_TRUE(r.error().Is(common::Canceled()));
  EXPECT_EQ(r.error().Text(), "context canceled");
  // A sanity bound only; the benchmark measures the real figure.
  EXPECT_LT(std::chrono::steady_clock::duration(returned - cancelled_at.load()), 5s);

  // The slot stays usable for the next request.
  auto other = EchoPeer(ServerOptions());
  EXPECT_EQ(MustDo(client, Get(Url(*other))).status, 200);
}

TEST_F(ClientTest, ContextDeadlineBoundsTheTransfer) {
  auto gate = std::make_shared<testsupport::Gate>();
  auto server = SilentPeer(ServerOptions(), gate);
  Client client = MakeClient(Options());
  auto [ctx, cancel] = common::WithTimeout(common::Context::Background(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Do(ctx, Get(Url(*server)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::DeadlineExceeded()));
  // Far above the 100ms limit, to allow for a slow machine while still catching a transfer that
  // ignores the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A context that has already ended: Do must fail with its error, although the peer is up and
  // would accept a connection.
  auto [done, cancel_done] = common::WithCancel(common::Context::Background());
  cancel_done();
  auto early = client.Do(done, Get(Url(*server)));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(common::Canceled()));
}

TEST_F(ClientTest, ClientTimeoutIsATransferError) {
  auto gate = std::make_shared<testsupport::Gate>();
  auto server = SilentPeer(ServerOptions(), gate);
  ClientOptions o = Options();
  // The client's own limit is reported as a TransferError of kind kTimeout, unlike a context
  // deadline, which gives DeadlineExceeded in the test above.
  o.timeout = 100ms;
  Client client = MakeClient(o);
  auto r = client.Do(common::Context::Background(), Get(Url(*server)));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<TransferError>(), nullptr);
  EXPECT_EQ(r.error().As<TransferError>()->code_text, "Timeout was reached");
  EXPECT_EQ(r.error().As<TransferError>()->kind, TransferErrorKind::kTimeout);
}

TEST_F(ClientTest, StreamsTheBodyAndStopsWhenAsked) {
  // Two requests, each streaming three events and then holding the stream open.
  auto server = std::make_unique<HttpsPeer>(ServerOptions());
  for (int n = 0; n < 2; ++n) {
    auto stream = std::make_shared<testsupport::EventStream>();
    for (int i = 0; i < 3; ++i) stream->Push("data: " + std::to_string(i) + "\n\n");
    server->Route("GET", "/").Then(testsupport::Stream(stream));
  }
  Client client = MakeClient(Options());
  std::string seen_type;
  std::string received;
  Request req = Get(Url(*server));
  req.on_headers = [&seen_type](const Response& head) {
    seen_type = FindHeader(head.headers, "Content-Type").value_or("");
    return head.status == 200;
  };
  // Chunks need not line up with events, so the text is collected and searched as a whole.
  // Returning false at the third event ends a stream that the peer would hold open, and Do reports
  // success.
  req.on_body = [&received](std::string_view chunk) {
    received += chunk;
    return received.find("data: 2") == std::string::npos;
  };
  auto r = client.Do(common::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  // With on_body set, the data goes to the callback and not into the response.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(seen_type, "text/event-stream");
  EXPECT_EQ(received, "data: 0\n\ndata: 1\n\ndata: 2\n\n");

  // Cancelling while the stream is open.
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  Request cancelled = Get(Url(*server));
  // The callback cancels from inside the transfer and still returns true, so only the context can
  // be what ends it.
  cancelled.on_body = [cancel = cancel](std::string_view) {
    cancel();
    return true;
  };
  auto c = client.Do(ctx, cancelled);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(common::Canceled()));
}

TEST_F(ClientTest, KeepsWorkingAfterItsPemFilesAreDeleted) {
  // Held by pointer so that the directory can be deleted in the middle of the test.
  auto dir = std::make_unique<testsupport::TempDir>();
  auto client_files = client_leaf_.WritePemFiles(dir->Path(), "client");
  auto pair = ParseKeyPair(testsupport::ReadFile(client_files.cert),
                           testsupport::ReadFile(client_files.key));
  ASSERT_TRUE(pair) << pair.error().Text();
  // Built by hand rather than from Options, because the roots and the key pair must come from the
  // files that are about to disappear.
  ClientOptions o;
  o.tls.system_roots = false;
  o.tls.roots = ParseCertificates(testsupport::ReadFile(client_files.ca));
  o.tls.client_cert = *pair;
  Client client = MakeClient(o);
  dir.reset();
  // Makes sure that the files are really gone; otherwise the requests below would prove nothing.
  ASSERT_FALSE(std::filesystem::exists(client_files.cert));
  // Fresh servers force fresh handshakes.
  for (int i = 0; i < 2; ++i) {
    auto server = EchoPeer(MutualServerOptions());
    Response r = MustDo(client, Get(Url(*server)));
    EXPECT_NE(r.body.find("client-cert: test-client\n"), std::string::npos) << r.body;
  }
}

TEST_F(ClientTest, VerifiesTheServer) {
  auto other_ca = testsupport::CertificateAuthority::Create("Other CA");
  testsupport::CertOptions wrong_name;
  // A certificate from the trusted authority for another name and without addresses, so only the
  // name check can fail.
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
    // A new peer for each case means a new handshake, although the client is shared.
    auto server = EchoPeer(ServerOptions(c.leaf));
    auto r = client.Do(common::Context::Background(), Get(Url(*server)));
    ASSERT_FALSE(r) << c.name;
    const auto* detail = r.error().As<TransferError>();
    ASSERT_NE(detail, nullptr) << c.name;
    // The detail carries OpenSSL's own verification code, which separates the three causes.
    EXPECT_EQ(detail->verify_result, c.verify_result) << c.name << ": " << r.error().Text();
    // The refused certificate is kept in the error, so a caller can inspect or show it.
    EXPECT_NE(detail->peer_leaf, nullptr) << c.name;
    // The handshake failed, so no request reached the peer.
    EXPECT_EQ(server->Count(HttpsPeer::Any()), 0u) << c.name;
  }
}

TEST_F(ClientTest, IpHostsAreCheckedAgainstIpNames) {
  auto server = EchoPeer(ServerOptions());
  Client client = MakeClient(Options());
  // Uses the address in place of localhost, which the default certificate covers too.
  const std::string url = "https://127.0.0.1:" + std::to_string(server->Port()) + "/";
  EXPECT_EQ(MustDo(client, Get(url)).status, 200);
  testsupport::CertOptions dns_only;
  // Leaves the DNS names as they are. An address in the URL has to match an address in the
  // certificate, so those names do not help.
  dns_only.ip_addresses = {};
  auto named = EchoPeer(ServerOptions(ca_.Issue(dns_only)));
  EXPECT_FALSE(client.Do(common::Context::Background(),
                         Get("https://127.0.0.1:" + std::to_string(named->Port()) + "/")));
}

TEST_F(ClientTest, CommonNameOnlyCertificateNeedsAHook) {
  // With both lists empty the certificate has no subject alternative name, and only its common
  // name says "localhost".
  testsupport::CertOptions cn_only;
  cn_only.dns_names = {};
  cn_only.ip_addresses = {};
  auto server = EchoPeer(ServerOptions(ca_.Issue(cn_only)));

  // The standard check ignores the common name and reports the certificate.
  Client standard = MakeClient(Options());
  auto r = standard.Do(common::Context::Background(), Get(Url(*server)));
  ASSERT_FALSE(r);
  const auto* detail = r.error().As<TransferError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->verify_result, X509_V_ERR_HOSTNAME_MISMATCH);
  ASSERT_NE(detail->peer_leaf, nullptr);
  EXPECT_FALSE(HasSubjectAltName(detail->peer_leaf.get()));
  EXPECT_EQ(SubjectCommonName(detail->peer_leaf.get()), "localhost");

  // A hook in place of the name check sees the chain and host; its error is
  // the request's error.
  const common::Error mismatch("name mismatch");
  std::string expected_host = "localhost";
  ClientOptions o = Options();
  o.tls.check_host_name = false;
  // Captures by reference, so changing expected_host between requests changes what the hook
  // accepts. The locals must therefore outlive the client's use of the hook.
  o.tls.verify_hook = [&](const PeerCertificates& peer) -> common::Status {
    EXPECT_FALSE(peer.chain.empty());
    if (SubjectCommonName(peer.leaf.get()) != expected_host || peer.host != expected_host) {
      return mismatch;
    }
    return {};
  };
  Client hooked = MakeClient(o);
  EXPECT_EQ(MustDo(hooked, Get(Url(*server))).status, 200);
  // The hook compares exact text, so this spelling matches neither the certificate nor the host
  // and the hook returns its error.
  expected_host = "LOCALHOST";
  // A second peer is needed: a request on the kept connection to the first would involve no
  // handshake, and so no call of the hook.
  auto again = EchoPeer(ServerOptions(ca_.Issue(cn_only)));
  auto failed = hooked.Do(common::Context::Background(), Get(Url(*again)));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(mismatch));

  // The chain is still verified when the name check is replaced.
  auto other_ca = testsupport::CertificateAuthority::Create("Other CA");
  auto untrusted = EchoPeer(ServerOptions(other_ca.Issue(cn_only)));
  // Put back to the accepted name, so that the unknown issuer is the only reason left for a
  // failure.
  expected_host = "localhost";
  EXPECT_FALSE(hooked.Do(common::Context::Background(), Get(Url(*untrusted))));

  // Switching the name check off with nothing in its place is refused when the client is created,
  // before any request.
  ClientOptions no_hook = Options();
  no_hook.tls.check_host_name = false;
  auto refused = Client::New(no_hook);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "host name check off without a verify hook");
}

TEST_F(ClientTest, ClientCertificateModes) {
  auto other_ca = testsupport::CertificateAuthority::Create("Other CA");
  // One combination of the issuers the server names and the client's mode. With kWhenAccepted the
  // certificate is held back unless its issuer is named; with kAlways it is sent regardless.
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
    PeerOptions so = ServerOptions();
    so.tune_tls = [&c](SSL_CTX* ctx) {
      // Asks for a certificate but lets a client without one continue, so the second case still
      // gets a reply to inspect.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      NameClientIssuers(ctx, c.advertised);
    };
    auto server = EchoPeer(so);
    ClientOptions o = MutualOptions();
    o.tls.client_cert_mode = c.mode;
    Response r = MustDo(MakeClient(o), Get(Url(*server)));
    EXPECT_EQ(r.body.find("client-cert: test-client\n") != std::string::npos, c.presented)
        << c.name << "\n"
        << r.body;
  }
  // A server that requires a certificate refuses a client without one.
  auto strict = EchoPeer(MutualServerOptions());
  EXPECT_FALSE(MakeClient(Options()).Do(common::Context::Background(), Get(Url(*strict))));
}

TEST_F(ClientTest, MinimumVersionAndCipherList) {
  PeerOptions so = ServerOptions();
  // Caps the peer at TLS 1.2. The cipher checks below depend on it too, because OpenSSL's cipher
  // list does not govern the TLS 1.3 suites.
  so.tune_tls = [](SSL_CTX* ctx) { SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION); };
  auto tls12 = EchoPeer(so);
  EXPECT_EQ(MustDo(MakeClient(Options()), Get(Url(*tls12))).status, 200);
  ClientOptions o = Options();
  o.tls.min_version = TlsVersion::kTls13;
  // The client starts at 1.3 and the peer ends at 1.2, so they share no version.
  EXPECT_FALSE(MakeClient(o).Do(common::Context::Background(), Get(Url(*tls12))));

  ClientOptions ciphers = Options();
  ciphers.tls.cipher_list = "ECDHE-ECDSA-AES128-GCM-SHA256";
  EXPECT_EQ(MustDo(MakeClient(ciphers), Get(Url(*tls12))).status, 200);
  ciphers.tls.cipher_list = "ECDHE-RSA-AES128-GCM-SHA256";  // no suite for an EC server key
  EXPECT_FALSE(MakeClient(ciphers).Do(common::Context::Background(), Get(Url(*tls12))));
  ciphers.tls.cipher_list = "NO-SUCH-CIPHER";
  // A list that matches no cipher is reported when the client is created, without a connection.
  auto bad = Client::New(ciphers);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid cipher list");
}

TEST(ProxySettingsTest, WhichHostsGoThroughTheProxy) {
  // An http proxy, no https proxy, and an exemption list that mixes commas and blanks as
  // separators. It holds names, a network, a single address and an IPv6 network.
  ProxySettings p{"http://proxy:3128", "",
                  "example.com, .corp.internal 10.0.0.0/8,192.168.1.7,fd00::/8"};
  struct Case {
    std::string_view scheme, host;
    bool proxied;
  } cases[] = {
      {"http", "service.test", true},
      {"https", "service.test", false},  // no https proxy
      {"http", "localhost", false},
      {"http", "127.0.0.9", false},
      {"http", "::1", false},
      {"http", "[::1]", false},
      {"http", "example.com", false},
      {"http", "WWW.Example.COM", false},
      {"http", "example.com.", false},
      {"http", "notexample.com", true},
      {"http", "example.com.other", true},
      {"http", "corp.internal", false},
      {"http", "a.corp.internal", false},
      {"http", "10.20.30.40", false},
      {"http", "11.0.0.1", true},
      {"http", "192.168.1.7", false},
      {"http", "192.168.1.8", true},
      {"http", "fd12::1", false},
      {"http", "[fe80::1]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.UsesProxy(c.scheme, c.host), c.proxied) << c.scheme << " " << c.host;
  }
  // A star on its own, with the blanks around it ignored, exempts a host that no other entry
  // names.
  p.no_proxy = " * ";
  EXPECT_FALSE(p.UsesProxy("http", "service.test"));
  p.no_proxy = "*.example.com";  // no wildcards inside names
  EXPECT_TRUE(p.UsesProxy("http", "a.example.com"));
}

TEST_F(ClientTest, ProxyOnlyWhenAsked) {
  auto server = EchoPeer(ServerOptions());
  // Environment proxies are ignored unless the caller asks for them.
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  const std::string url = "https://127.0.0.1:" + std::to_string(server->Port()) + "/";
  // Succeeds even though both variables name a proxy on which nothing is expected to listen, which
  // shows that they were not used.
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
  // A failure to connect points to the proxy: the client never got as far as looking up the host
  // itself.
  EXPECT_EQ(r.error().As<TransferError>()->code_text, "Couldn't connect to server")
      << r.error().Text();
  // Affects only clients made from now on, so another one is created for the next request.
  o.proxy->no_proxy = "service.invalid";
  auto direct = MakeClient(o).Do(common::Context::Background(), Get("https://service.invalid/"));
  ASSERT_FALSE(direct);
  // The name now has to be resolved directly, and .invalid is reserved so that it never resolves.
  // The change of error text shows the change of route.
  EXPECT_EQ(direct.error().As<TransferError>()->code_text, "Couldn't resolve host name")
      << direct.error().Text();
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
}

}  // namespace
}  // namespace platform::http
