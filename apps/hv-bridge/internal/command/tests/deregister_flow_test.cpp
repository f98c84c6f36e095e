// A deregistration carried out by the pool against a fake cloud and a fake
// adapter: the adapter is told, the files go, and the cloud hears of the
// success exactly once, before the service stops.

#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/command/pool.hpp"
#include "support.hpp"
#include "testsupport/fake_adapter.hpp"
#include "testsupport/fake_cloud.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/wait.hpp"

namespace bridge::command {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The pool runs one real deregistration, and Shutdown, the last thing wired in, is what makes
// Start return. Because the outcome is read after the join, the checks need no waiting.
TEST(DeregisterFlowTest, ReportsOnceBeforeTheStopWithTheRemovedHeaders) {
  testsupport::FakeCloud cloud;
  testsupport::FakeAdapter adapter;
  testsupport::TempDir dir;
  testing::CapturedLog log;
  auto registry = common::registry::NewInMemoryRegistry();
  auto [ctx, stop] = common::WithCancel(common::Context::Background());
  const auto cloud_client = testing::ClientFor(cloud.Peer());
  const auto adapter_client = testing::ClientFor(adapter.Peer());

  management::DeregisterOptions opts;
  opts.Config.Adapters = {{"kx", adapter.EventUrl()}};
  opts.Config.PKI.Cert = dir.Write("pki/bridge.crt", "c").string();
  opts.Config.DataDir = (dir / "data").string();
  opts.Config.CloudCerts = dir.Write("cloud.pem", "r").string();
  opts.ConfigPath = dir.Write("hv-bridge.yaml", "x: 1\n").string();
  opts.HeadersPath = dir.Write("headers.yaml", "X-Tenant: acme\n").string();
  // This path is only named, never written, so the run also shows that an absent token file does
  // not stop a deregistration.
  opts.RegistrationTokenPath = (dir / "registration-token").string();
  // Cancels the same context that Start runs under. If it were never called, the join below would
  // hang. The canceller is copied by an init-capture, as a plain capture cannot name a structured
  // binding in C++17.
  opts.Shutdown = [stop = stop] { stop(); };
  opts.Forward = [&](const common::Context& c, const std::string& url,
                     const event::ParsedEvent& ev) {
    return SubmitToAdapterWithRetry(c, adapter_client, url, ev.RawEnvelope, ev.NotAfter, *log.log,
                                    ev.ID, "deregister", testing::kFast);
  };
  // Posts to the same URL the pool is given, so a second report from the pool itself would reach
  // the same cloud and break the count of one below.
  opts.Report = NewManagementSuccessReporter(cloud_client, cloud.SubmissionUrl(), log.log);

  auto pool = NewPool(
      registry, log.log,
      {WithBridgeID("bridge-1"), WithSubmissionURL(cloud.SubmissionUrl()),
       WithHTTPClient(cloud_client), WithHeadersPath(opts.HeadersPath),
       WithManagementRegistry(management::NewDefaultRegistry(opts.HeadersPath, opts, log.log)),
       WithRetryDelays(testing::kFast)});
  const std::string envelope =
      testsupport::Envelope("bridge-1", "2099-01-01T00:00:00Z", "deregister", Json::object())
          .dump();
  // Queued before the pool runs, so the event is already waiting when Start begins.
  ASSERT_TRUE(pool->Submit("dereg-1", testsupport::Base64Encode(envelope)));
  std::thread runner([&, c = ctx] { (void)pool->Start(c); });
  // The deregistration's own stop ends the pool.
  runner.join();

  auto requests = adapter.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].ID, "dereg-1");
  EXPECT_EQ(requests[0].Operation, "deregister");
  // The adapter gets the whole envelope as its data, byte for byte, not just the payload.
  EXPECT_EQ(requests[0].Data.Bytes(), envelope);

  auto subs = cloud.Submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].body,
            R"({"id":"dereg-1","type":"management","operation":"deregister","complete":true,)"
            R"("success":true,"data":{}})");
  // The value comes from headers.yaml, which is gone by the end of the run, so it must have been
  // read before the file was removed.
  EXPECT_EQ(subs[0].Header("X-Tenant"), "acme");

  for (const auto& p :
       {opts.Config.PKI.Cert, opts.Config.CloudCerts, opts.ConfigPath, opts.HeadersPath}) {
    EXPECT_FALSE(std::filesystem::exists(p)) << p;
  }
  // The test never creates the data directory, so the deregistration makes it along with the
  // marker.
  EXPECT_TRUE(std::filesystem::exists(dir / "data/.deregistered"));
  EXPECT_FALSE(registry->Get("dereg-1").has_value());
  EXPECT_TRUE(log.Has("Management success reported to cloud"));
  EXPECT_FALSE(log.Has("Failed to report management success to cloud"));
}

}  // namespace
}  // namespace bridge::command
