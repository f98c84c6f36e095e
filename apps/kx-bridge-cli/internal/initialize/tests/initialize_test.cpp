#include "bridgecli/initialize/initialize.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

#include "bridgecli/testing/bundle_file.hpp"
#include "testsupport/fake_systemd.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"

namespace bridgecli::initialize {
namespace {

namespace fs = std::filesystem;

config::InitOptions WithLayout(config::Paths layout) {
  config::InitOptions o;
  o.Layout = std::move(layout);
  return o;
}

// A host in a temporary directory, its systemd on a private bus.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::PrivateBus::Unavailable().empty()) {
      GTEST_SKIP() << testsupport::PrivateBus::Unavailable();
    }
    host_systemd = testsupport::PrivateSystemd::Start();
    ASSERT_THAT(manager.Connect(ctx), testsupport::IsOk());
    fs::create_directories(options.Layout.InstallDir);
    fs::create_directories(options.Layout.LogRoot);
    options.KxCAPath = "/etc/corvaneworks/corvane/ssl/certs/ca.pem";
    options.BridgePort = 8443;
    options.AdapterPort = 8444;
    bundle_path = dir.Write("bundle.gz", testing::Gzip(testing::CompleteBundle().dump())).string();
  }

  std::string Run() {
    config::FilesystemWriter writer(options.Layout, [](const std::string&) {
      return common::Result<config::Owner>(config::Owner{::getuid(), ::getgid()});
    });
    auto st = BridgeWithDeps(ctx, bundle_path, manager, writer, options, out);
    return st ? "<ok>" : st.error().Text();
  }
  bool NothingWritten() const { return fs::is_empty(options.Layout.InstallDir); }

  testsupport::TempDir dir{"init-host"};
  common::Context ctx = common::Context::Background();
  std::unique_ptr<testsupport::PrivateSystemd> host_systemd;
  testsupport::FakeSystemd* systemd() { return &host_systemd->systemd; }
  service::SystemdManager manager{std::chrono::milliseconds(2000)};
  config::InitOptions options = WithLayout(config::DefaultPathsUnder(dir.Path().string()));
  std::string bundle_path;
  std::ostringstream out;
};

TEST_F(InitTest, WritesEverythingThenStartsBridgeThenAdapter) {
  systemd()->SetUnit("hv-bridge.service", "inactive");
  systemd()->SetUnit("kx-adapter.service", "failed");
  ASSERT_EQ(Run(), "<ok>");
  EXPECT_EQ(out.str(),
            "Checking service...\nExtracting bundle...\nConfiguring bridge...\n"
            "Starting bridge...\nThe Halvern Bridge is started! For troubleshooting, "
            "view logs in " +
                options.Layout.BridgeLogDir + " and " + options.Layout.AdapterLogDir + "\n");
  EXPECT_EQ(systemd()->JobCalls(), (std::vector<std::string>{"StartUnit hv-bridge.service",
                                                             "StartUnit kx-adapter.service"}));
  EXPECT_TRUE(fs::exists(options.Layout.AdapterConfigFile));
  EXPECT_EQ(testsupport::ReadFile(options.Layout.RegistrationTokenFile), "tok");

  // Every directory of the services' own trees is theirs alone, also those
  // made on the way to ssl/; the ones above them stay open to pass through.
  const fs::path bridge = fs::path(options.Layout.BridgeConfigFile).parent_path();
  const fs::path adapter = fs::path(options.Layout.AdapterConfigFile).parent_path();
  for (const auto& [path, mode] : std::vector<std::pair<fs::path, fs::perms>>{
           {bridge, fs::perms(0750)},
           {bridge / "ssl", fs::perms(0750)},
           {adapter, fs::perms(0750)},
           {adapter / "ssl", fs::perms(0750)},
           {options.Layout.BridgeLogDir, fs::perms(0750)},
           {options.Layout.AdapterLogDir, fs::perms(0750)},
           {fs::path(options.Layout.BridgeLogDir).parent_path(), fs::perms(0755)},
       }) {
    EXPECT_EQ(fs::status(path).permissions(), mode) << path;
  }
}

TEST_F(InitTest, ARunningServiceIsRefusedBeforeAnythingIsRead) {
  struct Case {
    std::string bridge, adapter, named;
  };
  for (const auto& c :
       {Case{"active", "active", "hv-bridge"}, Case{"inactive", "active", "kx-adapter"}}) {
    systemd()->SetUnit("hv-bridge.service", c.bridge);
    systemd()->SetUnit("kx-adapter.service", c.adapter);
    out.str("");
    bundle_path = (dir / "not-read.gz").string();
    EXPECT_EQ(Run(), "service " + c.named +
                         " is running; stop it before installing the Corvane Enterprise Skyvane");
    EXPECT_EQ(out.str(), "Checking service...\n");
    EXPECT_TRUE(NothingWritten());
  }
  EXPECT_TRUE(systemd()->JobCalls().empty());

  systemd()->FailStateQuery("hv-bridge.service", "org.freedesktop.DBus.Error.AccessDenied",
                            "Access denied");
  EXPECT_EQ(Run(),
            "failed to check service hv-bridge: failed to query service hv-bridge: Access "
            "denied");
}

TEST_F(InitTest, ABrokenBundleIsReportedBeforeAnyWrite) {
  bundle_path = dir.Write("broken.gz", "plain text").string();
  EXPECT_EQ(Run().rfind("bundle is not a valid gzip file: ", 0), 0u);
  EXPECT_EQ(out.str(), "Checking service...\nExtracting bundle...\n");
  EXPECT_TRUE(NothingWritten());
}

TEST_F(InitTest, UnitsNotInstalledFailAtTheStart) {
  EXPECT_EQ(Run(),
            "failed to start service hv-bridge: failed to start service hv-bridge: Unit "
            "hv-bridge.service not found.");
  EXPECT_TRUE(fs::exists(options.Layout.BridgeConfigFile));
  EXPECT_TRUE(fs::exists(options.Layout.AdapterConfigFile));
  EXPECT_EQ(out.str().substr(out.str().size() - std::string("Starting bridge...\n").size()),
            "Starting bridge...\n");
}

}  // namespace
}  // namespace bridgecli::initialize
