// A command from the cloud through the command pool to a fake adapter, whose
// result comes back over HTTPS to the submit endpoint and goes on to the
// cloud through the response pool.

#include <gtest/gtest.h>

#include <thread>

#include "bridge/command/pool.hpp"
#include "bridge/httpserver/router.hpp"
#include "bridge/response/pool.hpp"
#include "common/server/server.hpp"
#include "testsupport/fake_adapter.hpp"
#include "testsupport/fake_cloud.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tls_context.hpp"

namespace bridge::httpserver {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The adapter presents the given leaf and checks client certificates against the same authority,
// so the bridge must show a certificate issued by it.
testsupport::FakeAdapterOptions HostAdapter(const testsupport::CertificateAuthority& ca,
                                            const testsupport::Leaf& leaf) {
  testsupport::FakeAdapterOptions o;
  o.server_leaf = leaf;
  o.client_ca_pem = ca.CertPem();
  return o;
}

TEST(ResultFlowTest, CommandTravelsToTheAdapterAndItsResultToTheCloud) {
  auto ca = testsupport::CertificateAuthority::Create("Bridge Host CA");
  // This one leaf plays three parts: the adapter's server certificate, the bridge's client
  // certificate towards the adapter, and the certificate of the bridge's own server.
  auto leaf = ca.Issue();
  testsupport::FakeCloud cloud;
  testsupport::FakeAdapter adapter(HostAdapter(ca, leaf));
  testsupport::TempDir dir;
  dir.Write("headers.yaml", "X-Tenant: acme\n");
  auto log = common::logger::NewLoggerTo("info", "hv-bridge",
                                         std::make_shared<common::logger::MemoryWriter>());
  // Shared by both pools and the router, so that the submit handler can find the event that the
  // command pool is working on.
  auto registry = common::registry::NewInMemoryRegistry();
  const auto cloud_client = common::httpclient::New(cloud.Peer().ClientTls()).value();
  platform::http::TlsOptions adapter_tls;
  // With the system roots off, only the authority made for this test can vouch for the adapter.
  adapter_tls.system_roots = false;
  adapter_tls.roots = platform::http::ParseCertificates(ca.CertPem());
  adapter_tls.client_cert = platform::http::ParseKeyPair(leaf.cert_pem, leaf.key_pem).value();
  const auto adapter_client = common::httpclient::New(adapter_tls).value();
  const std::string headers = (dir / "headers.yaml").string();

  auto responses = response::NewPool(
      log, 0,
      {response::WithRegistry(registry), response::WithSubmissionURL(cloud.SubmissionUrl()),
       response::WithHTTPClient(cloud_client), response::WithHeadersPath(headers)});
  auto commands = command::NewPool(
      registry, log,
      {command::WithAdapters({{"kx", adapter.EventUrl()}}), command::WithBridgeID("bridge-1"),
       command::WithSubmissionURL(cloud.SubmissionUrl()), command::WithHTTPClient(cloud_client),
       command::WithAdapterHTTPClient(adapter_client), command::WithHeadersPath(headers)});
  common::config::HvBridgeConfig cfg;
  cfg.Logging.Dir = (dir / "log").string();
  cfg.Logging.Level = "info";
  auto router = NewRouter(cfg, registry, responses, log);
  ASSERT_THAT(router, testsupport::IsOk());
  // Port 0 lets the system choose a free port, so the submit URL can be built only after Listen
  // has succeeded.
  auto server = common::server::NewHTTPServer("127.0.0.1:0", *router,
                                              testsupport::MakeServerTlsContext(leaf, true));
  ASSERT_THAT(server->Listen(), testsupport::IsOk());
  const std::string submit_url =
      "https://127.0.0.1:" + std::to_string(server->Port()) + "/bridge/v1/submit";

  auto [ctx, stop] = common::WithCancel(common::Context::Background());
  std::vector<std::thread> tasks;
  // Each task takes its own copy of the context but refers to the server and the pools in this
  // scope, which therefore have to outlive the threads.
  tasks.emplace_back([&, c = ctx] { (void)common::server::Run(c, *server); });
  tasks.emplace_back([&, c = ctx] { (void)commands->Start(c); });
  tasks.emplace_back([&, c = ctx] { (void)responses->Start(c); });

  // Set before the command is submitted, so the answer is ready when the command reaches the
  // adapter.
  adapter.AnswerEach(submit_url, testsupport::SucceedWith(R"({"nodes":["n1"]})"));
  ASSERT_TRUE(commands->Submit(
      "ev-1", testsupport::Base64Encode(
                  testsupport::Envelope("kx", "2099-01-01T00:00:00Z", "inventory", Json{{"q", 1}})
                      .dump())));
  ASSERT_TRUE(cloud.WaitForSubmissions(1, 10000ms));
  // A separate wait is needed: the response pool may deliver to the cloud before the adapter has
  // noted the 202 it got for its post.
  ASSERT_TRUE(adapter.WaitForPosted(1, 5000ms));
  EXPECT_EQ(adapter.Posted()[0].status, 202);
  auto subs = cloud.Submissions();
  ASSERT_EQ(subs.size(), 1u);
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(subs[0].body,
            R"({"id":"ev-1","type":"response","operation":"inventory","complete":true,)"
            R"("success":true,"data":{"nodes":["n1"]}})");
  // This header comes from headers.yaml, which shows that the file was applied to the submission.
  EXPECT_EQ(subs[0].Header("X-Tenant"), "acme");

  // The event is finished: a repeated result is refused.
  common::protocol::AdapterResponse again;
  again.ID = "ev-1";
  again.Type = "response";
  again.Complete = true;
  // The deadline lies in 2099, so the refusal is not due to expiry; the event is no longer
  // registered.
  EXPECT_EQ(adapter.PostResult(submit_url, again).status, 400);

  // Cancelling the shared context ends the server and both pools; without it the joins would wait
  // for tasks that have no other reason to finish.
  stop();
  for (auto& t : tasks) t.join();
}

}  // namespace
}  // namespace bridge::httpserver
