/*
 * Runs ApplyWithDeps against a temporary install directory, a private systemd and a fake cloud.
 * SetUp installs one generated set as the live one and gives a second to deps, so file contents
 * show which set is in place. The tests adjust the fakes, the files or deps, call Run once and
 * then check its text, mostly along with what reached the cloud, systemd and the disk.
 */
#include "bridgecli/pkiops/pkiops.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "testsupport/fake_cloud.hpp"
#include "testsupport/fake_systemd.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"

namespace bridgecli::pkiops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed host name and empty lookups keep the generated certificates independent of the machine;
// the subject check below relies on "localhost".
pki::System QuietHost() {
  pki::System s;
  s.hostname = [] { return common::Result<std::string>(std::string("localhost")); };
  s.resolve = [](const std::string&) { return std::vector<std::string>{}; };
  s.reverse = [](const std::string&) { return std::vector<std::string>{}; };
  return s;
}

// An installed bridge host in a temporary directory: the current set in both
// ssl directories, the services active, the fake cloud trusting the current
// certificate.
class RenewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so no test meets the null host_systemd and cloud.
    if (!testsupport::PrivateBus::Unavailable().empty()) {
      GTEST_SKIP() << testsupport::PrivateBus::Unavailable();
    }
    host_systemd = testsupport::PrivateSystemd::Start();
    ASSERT_THAT(manager.Connect(ctx), testsupport::IsOk());
    // The fake is keyed by full unit names, while the code under test passes bare ones such as
    // "hv-bridge".
    systemd()->SetUnit("hv-bridge.service", "active");
    systemd()->SetUnit("kx-adapter.service", "active");

    fs::create_directories(paths.InstallDir);
    auto old_set = pki::GenerateWithDNSNames({}, QuietHost());
    ASSERT_TRUE(old_set);
    current = *old_set;
    // Needs the current CA, so it comes after the first set is generated. Its own CA is written to
    // CloudCertsFile below, which lets the client verify the cloud in turn.
    cloud = std::make_unique<testsupport::FakeCloud>(
        testsupport::FakeCloudOptions{.client_ca_pem = current.CACertificate});
    ASSERT_THAT(config::WritePKI(writer, current, paths.BridgeCAFile, paths.BridgeCertFile,
                                 paths.BridgeKeyFile, config::kBridgeUser),
                testsupport::IsOk());
    ASSERT_THAT(config::WritePKI(writer, current, paths.AdapterCAFile, paths.AdapterCertFile,
                                 paths.AdapterKeyFile, config::kAdapterUser),
                testsupport::IsOk());
    ASSERT_THAT(writer.WriteFile(paths.CloudCertsFile, cloud->CaPem(), config::kBridgeUser,
                                 config::FileMode::kKeepExisting),
                testsupport::IsOk());
    // Besides a custom header, the file carries its own Content-Type, to show that it wins over
    // the built-in "application/json".
    ASSERT_THAT(
        writer.WriteFile(paths.HeadersFile, "X-Tenant: t1\nContent-Type: application/x-renewal\n",
                         config::kBridgeUser, config::FileMode::kSecret),
        testsupport::IsOk());
    // This set has a CA of its own, which the fake cloud does not trust, so a client presenting
    // the new certificate too early would be turned away.
    auto next = pki::GenerateWithDNSNames({"next.example"}, QuietHost());
    ASSERT_TRUE(next);
    fresh = *next;

    deps.Manager = &manager;
    deps.Writer = &writer;
    deps.Paths = paths;
    deps.PKI = fresh;
    deps.Out = &out;
    deps.Config.CloudCerts = paths.CloudCertsFile;
    // Points at the live files, so the client is built from the current set even though deps.PKI
    // holds the new one.
    deps.Config.PKI = {paths.BridgeCAFile, paths.BridgeCertFile, paths.BridgeKeyFile};
    deps.Config.URLs.SubmissionURL = cloud->SubmissionUrl();
  }

  // Folds the outcome into one string, so a failed comparison prints the actual error text.
  std::string Run() {
    auto st = ApplyWithDeps(ctx, deps);
    return st ? "<ok>" : st.error().Text();
  }
  std::vector<std::string> StagedFiles() const {
    std::vector<std::string> out;
    for (const auto& dir :
         {paths.InstallDir + "/hv-bridge/ssl", paths.InstallDir + "/kx-adapter/ssl"}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        // The extension is only the part from the last dot, so "a.pem.new" matches and "a.pem"
        // does not.
        if (e.path().extension() == ".new") out.push_back(e.path().string());
      }
    }
    return out;
  }
  std::string Live(const std::string& path) const { return testsupport::ReadFile(path); }

  // Members are initialised in declaration order: paths needs dir, and writer needs paths. The
  // directory is also destroyed after both.
  testsupport::TempDir dir{"renew-host"};
  config::Paths paths = config::DefaultPathsUnder(dir.Path().string());
  // Answers every owner lookup with the current process's user and group, so the service accounts
  // need not exist on the test machine.
  config::FilesystemWriter writer{
      paths, [](const std::string&) {
        return common::Result<config::Owner>(config::Owner{::getuid(), ::getgid()});
      }};
  common::Context ctx = common::Context::Background();
  // Declared before manager, so that manager is destroyed first, while its bus still exists.
  std::unique_ptr<testsupport::PrivateSystemd> host_systemd;
  testsupport::FakeSystemd* systemd() { return &host_systemd->systemd; }
  // The background context has no deadline, so this limit is what ends a start or stop that hangs.
  service::SystemdManager manager{std::chrono::milliseconds(2000)};
  std::unique_ptr<testsupport::FakeCloud> cloud;
  pki::Bundle current, fresh;
  ApplyDeps deps;
  std::ostringstream out;
};

TEST_F(RenewTest, ReportsThenSwapsWhileTheServicesAreStopped) {
  ASSERT_EQ(Run(), "<ok>");
  EXPECT_EQ(out.str(),
            "Writing new certificate files...\nSubmitting new certificate to cloud...\n"
            "Stopping services...\nActivating new certificates...\nStarting services...\n"
            "Certificate renewal complete.\n");
  auto subs = cloud->Submissions();
  ASSERT_EQ(subs.size(), 1u);
  // Ordered JSON, because the comparison is on the dumped text and key order counts. The id is
  // empty since SubmitCertToCloud does not set one.
  nlohmann::ordered_json want{{"id", ""},
                              {"type", "cert_renewal"},
                              {"complete", true},
                              {"success", true},
                              {"data", {{"certificate", fresh.Certificate}}}};
  EXPECT_EQ(subs[0].body, want.dump());
  EXPECT_EQ(subs[0].Header("X-Tenant"), "t1");
  EXPECT_EQ(subs[0].Header("Content-Type"), "application/x-renewal");
  EXPECT_EQ(subs[0].body.find("PRIVATE KEY"), std::string::npos);
  // Presented with the current certificate: the cloud trusts only the current CA.
  EXPECT_EQ(subs[0].client_cert_subject, "CN=localhost,O=Corvane Enterprise Skyvane");
  // Both stops come before the first start; a restart of one service after the other would fail
  // here.
  EXPECT_EQ(
      systemd()->JobCalls(),
      (std::vector<std::string>{"StopUnit hv-bridge.service", "StopUnit kx-adapter.service",
                                "StartUnit hv-bridge.service", "StartUnit kx-adapter.service"}));
  for (const auto& f : {paths.BridgeCAFile, paths.AdapterCAFile}) {
    EXPECT_EQ(Live(f), fresh.CACertificate);
  }
  for (const auto& f : {paths.BridgeCertFile, paths.AdapterCertFile}) {
    EXPECT_EQ(Live(f), fresh.Certificate);
  }
  EXPECT_EQ(Live(paths.AdapterKeyFile), fresh.PrivateKey);
  EXPECT_TRUE(StagedFiles().empty());
}

TEST_F(RenewTest, RefusalLeavesTheHostAsItWas) {
  // A 201 is a success code in HTTP but not the one required, so it checks for exactly 200 and not
  // for the whole 2xx range.
  cloud->SubmissionAnswers().Respond(201, "created, not accepted");
  EXPECT_EQ(Run(), "certificate renewal rejected by cloud (HTTP 201): created, not accepted");
  EXPECT_TRUE(StagedFiles().empty());
  // The refusal arrives before the first stop, so systemd must not have seen a single job.
  EXPECT_TRUE(systemd()->JobCalls().empty());
  EXPECT_EQ(Live(paths.BridgeCertFile), current.Certificate);
  EXPECT_EQ(Live(paths.AdapterKeyFile), current.PrivateKey);
}

TEST_F(RenewTest, BrokenHeaderFileStopsBeforeSending) {
  // A YAML list where a mapping of names to values is needed. Headers are loaded after staging, so
  // the test also covers removal of the staged files.
  ASSERT_THAT(writer.WriteFile(paths.HeadersFile, "- a\n- b\n", config::kBridgeUser,
                               config::FileMode::kSecret),
              testsupport::IsOk());
  const std::string err = Run();
  EXPECT_EQ(err.rfind("failed to load headers: parse headers yaml: ", 0), 0u) << err;
  EXPECT_TRUE(cloud->Submissions().empty());
  EXPECT_TRUE(StagedFiles().empty());
}

TEST_F(RenewTest, AStalledCloudIsBounded) {
  auto gate = std::make_shared<testsupport::Gate>();
  // The held answer is a 200, so the run can only fail through the time limits, here 200 ms + 300
  // ms = 500 ms in all.
  cloud->SubmissionAnswers().Then(testsupport::HeldBy(gate, testsupport::Respond(200)));
  deps.ConnectLimit = 200ms;
  deps.AnswerLimit = 300ms;
  const std::string err = Run();
  EXPECT_EQ(err.rfind("failed to submit certificate renewal: ", 0), 0u) << err;
  EXPECT_TRUE(StagedFiles().empty());
  // Lets the held answer go, so that the fake cloud is not left waiting when the fixture is torn
  // down.
  gate->Release();
}

TEST_F(RenewTest, AFailedStopLeavesTheStagedFilesForRecovery) {
  // Fails only the second stop, so hv-bridge is already inactive when the run ends.
  systemd()->OnJob([](const testsupport::UnitCall& c) {
    testsupport::JobPlan p;
    if (c.method == "StopUnit" && c.unit == "kx-adapter.service") p.result = "failed";
    return p;
  });
  // The service message appears twice because ForEachService puts its own in front of the
  // manager's, which reads the same.
  EXPECT_EQ(Run(), "failed to stop services; .new files remain in " + paths.InstallDir +
                       "/hv-bridge/ssl and " + paths.InstallDir +
                       "/kx-adapter/ssl for manual recovery: failed to stop service kx-adapter: "
                       "failed to stop service kx-adapter: failed");
  // Three files for each of two services: nothing was renamed, and nothing was cleaned up.
  EXPECT_EQ(StagedFiles().size(), 6u);
  EXPECT_EQ(systemd()->ActiveState("hv-bridge.service"), "inactive");
  EXPECT_EQ(Live(paths.BridgeCertFile), current.Certificate);
}

TEST_F(RenewTest, ClientNeedsTheConfiguredFiles) {
  // Building the client is the first step, so the error comes back before any progress line or
  // staged file.
  deps.Config.PKI.Key = "";
  EXPECT_EQ(Run(), "failed to build mTLS client: mTLS client requires pki.cert and pki.key");
}

}  // namespace
}  // namespace bridgecli::pkiops
