// The built kx-bridge-cli run as root on a private bridge host: /etc and
// /var/log overlaid in a private mount namespace (with the two service users
// added to the overlaid user database), systemd a fake manager on a private
// bus, the cloud a fake one.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridgecli/testing/bundle_file.hpp"
#include "common/config/config.hpp"
#include "testsupport/fake_cloud.hpp"
#include "testsupport/fake_systemd.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/process.hpp"
#include "testsupport/sandbox.hpp"
#include "testsupport/temp_dir.hpp"

namespace bridgecli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ProcessResult;

// The path of the built program, fixed when the test is compiled.
const std::string kBin = KX_BRIDGE_CLI_BIN;

// A user id that the host does not use.
uid_t FreeId(uid_t from) {
  while (::getpwuid(from) != nullptr) ++from;
  // The search only goes upward: if 61000 and 61001 are taken, it gives 61002.
  return from;
}

std::string ReadAll(const fs::path& p) { return testsupport::ReadFile(p); }

// The two facts the permission checks compare for each path.
struct Stat {
  uid_t uid;
  mode_t mode;
};
// Uses lstat, so a symbolic link is reported as itself and not as its target. The mask drops the
// file type: a regular file's 0100600 becomes 0600. If lstat fails, the check is recorded and
// zeros are returned.
Stat StatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_mode & 07777};
}

// Runs a shell command and gives its standard output.
std::string Shell(const std::string& command) {
  // The environment is given explicitly with a fixed PATH. A non-zero exit is recorded as a
  // failure, but the output is still returned, so the caller's checks go on.
  testsupport::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", command};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  auto r = testsupport::RunProcess(std::move(o));
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  return r.stdout_text;
}

// Gives each test its own overlaid host, bus and fake systemd, with both units stopped and the
// service users present. The tool is run inside the sandbox, while the tests read its files from
// outside through the path helpers below.
class BridgeCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skips come before any set-up, so a machine without the needed support builds nothing.
    if (!testsupport::Sandbox::Unavailable().empty()) {
      GTEST_SKIP() << testsupport::Sandbox::Unavailable();
    }
    if (!testsupport::PrivateBus::Unavailable().empty()) {
      GTEST_SKIP() << testsupport::PrivateBus::Unavailable();
    }
    box.Overlay("/var/log");
    // The bus comes first because the fake systemd connects to its address.
    bus = std::make_unique<testsupport::PrivateBus>();
    systemd = std::make_unique<testsupport::FakeSystemd>(bus->Address());
    // Both units must be known and stopped, since init refuses to go on while a service runs.
    systemd->SetUnit("hv-bridge.service", "inactive");
    systemd->SetUnit("kx-adapter.service", "inactive");
    AddServiceUsers();
    fs::create_directories(Etc() / "halvern");
    fs::create_directories(box.Etc() / "corvaneworks/corvane/ssl/certs");
    // Put at the path init uses when no --kx-ca is given; the flag's error case shows that a
    // missing certificate stops init.
    testsupport::WriteFile(box.Etc() / "corvaneworks/corvane/ssl/certs/ca.pem",
                           platform_ca.CertPem());
  }

  // hv-bridge and kx-adapter in the overlaid /etc/passwd and /etc/group.
  void AddServiceUsers() {
    bridge_uid = FreeId(61000);
    // Starts one above the first id, so the two users cannot share one: with 61000 free and 61001
    // taken they get 61000 and 61002.
    adapter_uid = FreeId(bridge_uid + 1);
    // Extends the present user database instead of replacing it, so root and the other accounts
    // still resolve inside the sandbox.
    std::string passwd = ReadAll("/etc/passwd");
    std::string group = ReadAll("/etc/group");
    for (auto [name, id] :
         {std::pair{"hv-bridge", bridge_uid}, std::pair{"kx-adapter", adapter_uid}}) {
      const std::string n = std::to_string(id);
      // Gives lines such as hv-bridge:x:61000:61000::/nonexistent:/usr/sbin/nologin, with the same
      // number for user and group.
      passwd += std::string(name) + ":x:" + n + ":" + n + "::/nonexistent:/usr/sbin/nologin\n";
      group += std::string(name) + ":x:" + n + ":\n";
    }
    testsupport::WriteFile(box.Etc() / "passwd", passwd, 0644);
    testsupport::WriteFile(box.Etc() / "group", group, 0644);
  }

  fs::path Etc() const { return box.Etc(); }
  fs::path BridgeDir() const { return Etc() / "halvern/hv-bridge"; }
  fs::path AdapterDir() const { return Etc() / "halvern/kx-adapter"; }
  // Files the tool writes below /var/log land in the overlay's upper directory, so they are looked
  // for there.
  fs::path Logs() const { return box.Upper("/var/log") / "halvern"; }

  testsupport::ProcessOptions Options(const std::vector<std::string>& args) const {
    auto o = box.Options(kBin, args);
    // Points the tool's system bus connection at the private bus, and so at the fake systemd.
    o.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus->Address();
    return o;
  }
  ProcessResult Run(const std::vector<std::string>& args) const {
    return testsupport::RunProcess(Options(args));
  }
  // A bundle file the tool sees at /etc/<name>.
  std::string Bundle(const nlohmann::json& doc, const std::string& name = "bundle.gz") const {
    // Written through the overlay's outside path, but the returned path is the one the tool sees.
    // A second call with the same name replaces the first file.
    testsupport::WriteFile(Etc() / name, testing::Gzip(doc.dump()), 0600);
    return "/etc/" + name;
  }
  nlohmann::json BundleFor(const testsupport::FakeCloud& cloud) const {
    auto doc = testing::CompleteBundle(cloud.CaPem());
    // Sends the tool's certificate reports to the fake cloud, whose CA the bundle carries.
    doc["urls"]["response_url"] = cloud.SubmissionUrl();
    return doc;
  }
  // An operator's set the tool sees below /etc/operator.
  std::vector<std::string> OperatorFiles(const testsupport::Leaf& leaf,
                                         const std::string& stem) const {
    fs::create_directories(Etc() / "operator");
    leaf.WritePemFiles(Etc() / "operator", stem);
    // Flags and values in command-line order, ready to be appended to an argument list.
    return {"--cacert", "/etc/operator/" + stem + "-ca.crt",
            "--cert",   "/etc/operator/" + stem + ".crt",
            "--key",    "/etc/operator/" + stem + ".key"};
  }
  std::vector<std::string> StagedFiles() const {
    std::vector<std::string> out;
    for (const auto& d : {BridgeDir() / "ssl", AdapterDir() / "ssl"}) {
      // Iterating over a directory that does not exist would throw, so a host without an
      // installation gives an empty list.
      if (!fs::exists(d)) continue;
      for (const auto& e : fs::directory_iterator(d)) {
        if (e.path().extension() == ".new") out.push_back(e.path().string());
      }
    }
    return out;
  }

  // Members are destroyed in reverse order, so the fake systemd goes before the bus it is
  // connected to, and the sandbox goes after both.
  testsupport::Sandbox box;
  std::unique_ptr<testsupport::PrivateBus> bus;
  std::unique_ptr<testsupport::FakeSystemd> systemd;
  testsupport::CertificateAuthority platform_ca =
      testsupport::CertificateAuthority::Create("Platform CA");
  uid_t bridge_uid = 0;
  uid_t adapter_uid = 0;
};

TEST_F(BridgeCliTest, VersionHelpAndUsageErrors) {
  auto v = Run({"version"});
  ASSERT_TRUE(v.Exited(0)) << v.Describe();
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with the pattern. The same test is used for error texts throughout, which leaves whatever
  // follows open.
  EXPECT_EQ(v.stdout_text.rfind("kx-bridge-cli \"" KX_BRIDGE_CLI_VERSION "\"\n  commit:     \"", 0),
            0u)
      << v.stdout_text;
  EXPECT_NE(v.stdout_text.find("\n  build date: \""), std::string::npos);

  // Without a subcommand the tool lists its commands and succeeds; both the root and the pki group
  // do so.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"pki"}}) {
    auto r = Run(args);
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_NE(r.stdout_text.find("Available Commands:"), std::string::npos);
  }

  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string usage;
  };
  // The test does not create /etc/b.gz, and the expected errors concern only the flags, so they
  // must come before the bundle is opened.
  const std::vector<Case> cases = {
      {{"init"}, "required flag(s) \"bundle\" not set", "kx-bridge-cli init [flags]"},
      {{"init", "-b", "/etc/b.gz", "--cacert", "a.pem", "--cert", "b.pem"},
       "--cacert, --cert, and --key must all be provided together",
       "kx-bridge-cli init [flags]"},
      {{"init", "-b", "/etc/b.gz", "--corvanedb", "db.example.com:8081"},
       "corvanedb must be a valid URL (e.g., https://corvanedb.example.com:8081)",
       "kx-bridge-cli init [flags]"},
      {{"init", "-b", "/etc/b.gz", "--bridge-port", "many"},
       "invalid argument \"many\" for \"-p, --bridge-port\" flag: \"many\" is not a whole "
       "number",
       "kx-bridge-cli init [flags]"},
      {{"init", "-b", "/etc/b.gz", "--kx-ca", "/etc/none.pem"},
       "KX CA certificate not found at /etc/none.pem; use --kx-ca to specify the correct path",
       "kx-bridge-cli init [flags]"},
      {{"pki", "update", "--cacert", "a", "--cert", "b"},
       "required flag(s) \"key\" not set",
       "kx-bridge-cli pki update [flags]"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    // The usage shown must be that of the subcommand, not of the whole tool.
    EXPECT_EQ(r.stderr_text.rfind("Error: " + c.error + "\nUsage:\n  " + c.usage, 0), 0u)
        << r.stderr_text;
  }
  EXPECT_TRUE(systemd->Calls().empty()) << "no check is made before the flags are good";
  // A refused command line must leave no file behind either.
  EXPECT_TRUE(fs::is_empty(Etc() / "halvern"));

  auto unknown = Run({"bogus"});
  EXPECT_TRUE(unknown.Exited(1));
  EXPECT_EQ(unknown.stderr_text.rfind("Error: unknown command \"bogus\" for \"kx-bridge-cli\"", 0),
            0u);
}

TEST_F(BridgeCliTest, InitInstallsBothServices) {
  // A fresh host: the package made /etc/halvern, nothing below it exists yet.
  fs::permissions(Etc() / "halvern", fs::perms(0755));
  // Guards the premise: if these directories existed already, the owner and mode checks below
  // would not show that init makes them.
  ASSERT_FALSE(fs::exists(BridgeDir()));
  ASSERT_FALSE(fs::exists(AdapterDir()));
  // The text given to CompleteBundle comes back below as the content of client.cert, and the two
  // ports reappear in the loaded configurations.
  auto r = Run({"init", "--bundle", Bundle(testing::CompleteBundle("cloud roots\n")), "--dns-names",
                "bridge01.example.com,bridge01", "-p", "9443", "-a", "9444"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stdout_text,
            "Checking service...\nExtracting bundle...\nConfiguring bridge...\nStarting "
            "bridge...\nThe Halvern Bridge is started! For troubleshooting, view logs in "
            "/var/log/halvern/hv-bridge and /var/log/halvern/kx-adapter\n");
  // The bridge is started before the adapter.
  EXPECT_EQ(systemd->JobCalls(), (std::vector<std::string>{"StartUnit hv-bridge.service",
                                                           "StartUnit kx-adapter.service"}));

  struct Expect {
    fs::path path;
    uid_t owner;
    mode_t mode;
  };
  // The shared parents stay with root at 0755, so both users can pass through. What lies below
  // belongs to one service user each, with 0750 for directories and 0600 for files.
  const std::vector<Expect> expected = {
      {Etc() / "halvern", 0, 0755},
      {BridgeDir(), bridge_uid, 0750},
      {AdapterDir(), adapter_uid, 0750},
      {BridgeDir() / "ssl", bridge_uid, 0750},
      {AdapterDir() / "ssl", adapter_uid, 0750},
      {BridgeDir() / "ssl/ca.crt", bridge_uid, 0600},
      {BridgeDir() / "ssl/server.crt", bridge_uid, 0600},
      {BridgeDir() / "ssl/server.key", bridge_uid, 0600},
      {AdapterDir() / "ssl/server.key", adapter_uid, 0600},
      {BridgeDir() / "client.cert", bridge_uid, 0600},
      {BridgeDir() / "registration-token", bridge_uid, 0600},
      {BridgeDir() / "headers.yaml", bridge_uid, 0600},
      {BridgeDir() / "hv-bridge.yaml", bridge_uid, 0600},
      {AdapterDir() / "kx-adapter.yaml", adapter_uid, 0600},
      {Logs(), 0, 0755},
      {Logs() / "hv-bridge", bridge_uid, 0750},
      {Logs() / "kx-adapter", adapter_uid, 0750},
  };
  for (const auto& e : expected) {
    const Stat st = StatOf(e.path);
    EXPECT_EQ(st.uid, e.owner) << e.path;
    EXPECT_EQ(st.mode, e.mode) << e.path;
  }
  EXPECT_EQ(ReadAll(BridgeDir() / "registration-token"), "tok");
  EXPECT_EQ(ReadAll(BridgeDir() / "client.cert"), "cloud roots\n");
  EXPECT_EQ(ReadAll(BridgeDir() / "headers.yaml"), "X-Tenant: t1\n");
  // Both services use one key; each gets its own copy because neither can read the other's 0600
  // files.
  EXPECT_EQ(ReadAll(BridgeDir() / "ssl/server.key"), ReadAll(AdapterDir() / "ssl/server.key"));

  const std::string ssl = (BridgeDir() / "ssl").string();
  // Lets openssl print the certificate, so the check does not rest on the tool's own reading of
  // it.
  const std::string text = Shell("openssl x509 -in " + ssl +
                                 "/server.crt -noout -subject -ext "
                                 "subjectAltName,extendedKeyUsage,basicConstraints");
  EXPECT_NE(text.find("O = Corvane Enterprise Skyvane, CN = localhost"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:localhost"), std::string::npos) << text;
  // The names from --dns-names are kept in the order given, followed by the IPv4 and IPv6 loopback
  // addresses.
  EXPECT_NE(text.find("DNS:bridge01.example.com, DNS:bridge01, IP Address:127.0.0.1, IP "
                      "Address:0:0:0:0:0:0:0:1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("TLS Web Server Authentication, TLS Web Client Authentication"),
            std::string::npos)
      << text;
  EXPECT_NE(Shell("openssl x509 -in " + ssl + "/ca.crt -noout -subject")
                .find("O = Corvane Enterprise Skyvane, CN = HV Bridge CA"),
            std::string::npos);
  // Checks the chain for client use, as the same certificate has to serve on both ends of a TLS
  // connection.
  EXPECT_NE(
      Shell("openssl verify -CAfile " + ssl + "/ca.crt -purpose sslclient " + ssl + "/server.crt")
          .find(": OK"),
      std::string::npos);

  // The services' own loaders, with the host paths moved to where the files are here.
  const std::map<std::string, std::string> moved = {{"PKI_CA", ssl + "/ca.crt"},
                                                    {"PKI_CERT", ssl + "/server.crt"},
                                                    {"PKI_KEY", ssl + "/server.key"},
                                                    {"LOG_DIR", (Logs() / "hv-bridge").string()}};
  // Makes a lookup that stands in for the environment: with prefix HV_BRIDGE, HV_BRIDGE_PKI_CA
  // gives the moved ca.crt and an unlisted name gives nothing. It holds moved by reference, so
  // moved must outlive the loads below.
  auto env = [&moved](const std::string& prefix) {
    return [&moved, prefix](const std::string& name) -> std::optional<std::string> {
      for (const auto& [suffix, value] : moved) {
        if (name == prefix + "_" + suffix) return value;
      }
      return std::nullopt;
    };
  };
  // Loading with the service's own code shows that the service accepts the file, which comparing
  // text would not.
  auto bridge = common::config::LoadHvBridgeConfig((BridgeDir() / "hv-bridge.yaml").string(),
                                                   "HV_BRIDGE", env("HV_BRIDGE"));
  ASSERT_TRUE(bridge) << bridge.error().Text();
  EXPECT_EQ(bridge->Server.Port, 9443);
  // The port is the one passed with -a; the bridge reaches the adapter on the same host.
  EXPECT_EQ(bridge->Adapters.at("kx-1"), "https://localhost:9444/bridge/v1/event");
  EXPECT_EQ(bridge->HeadersPath, "/etc/halvern/hv-bridge/headers.yaml");
  auto adapter = common::config::LoadKxAdapterConfig((AdapterDir() / "kx-adapter.yaml").string(),
                                                     "KX_ADAPTER", env("KX_ADAPTER"));
  ASSERT_TRUE(adapter) << adapter.error().Text();
  // The reverse direction, with the port passed with -p.
  EXPECT_EQ(adapter->Bridge.SubmitURL, "https://localhost:9443/bridge/v1/submit");
  EXPECT_EQ(adapter->CorvaneDB, "https://kx.example.com:8081");
  // Holds the host path, as no --kx-ca was given.
  EXPECT_EQ(adapter->CorvaneCA, "/etc/corvaneworks/corvane/ssl/certs/ca.pem");
}

TEST_F(BridgeCliTest, RefusalsBeforeAnythingIsWritten) {
  // One running service is enough for a refusal, even with the other one stopped.
  systemd->SetUnit("kx-adapter.service", "active");
  auto running = Run({"init", "--bundle", Bundle(testing::CompleteBundle())});
  EXPECT_TRUE(running.Exited(1)) << running.Describe();
  // The output stops after the first step, so the bundle was not yet being extracted.
  EXPECT_EQ(running.stdout_text, "Checking service...\n");
  EXPECT_EQ(running.stderr_text.rfind("Error: service kx-adapter is running; stop it before "
                                      "installing the Corvane Enterprise Skyvane\nUsage:",
                                      0),
            0u)
      << running.stderr_text;
  // Lets the next runs pass the service check and reach the bundle checks.
  systemd->SetUnit("kx-adapter.service", "inactive");

  auto no_headers = testing::CompleteBundle();
  no_headers.erase("headers");
  auto bad_header = testing::CompleteBundle();
  // The line break would start a second header line if the value were written out unchecked.
  bad_header["headers"] = {{"X-Evil", "a\r\nHost: elsewhere"}};
  struct Case {
    std::string bundle;
    std::string error;
  };
  // Each bundle has its own file name, because all are written before the first run.
  const std::vector<Case> cases = {
      {Bundle(no_headers, "h.gz"), "bundle missing required field: headers"},
      {Bundle(bad_header, "e.gz"),
       "bundle has an invalid header: invalid value for header \"X-Evil\""},
      {"/etc/missing.gz", "cannot open bundle: open /etc/missing.gz: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = Run({"init", "-b", c.bundle});
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_EQ(r.stdout_text, "Checking service...\nExtracting bundle...\n");
    EXPECT_EQ(r.stderr_text.rfind("Error: " + c.error + "\n", 0), 0u) << r.stderr_text;
    // The error names the header but must not repeat the value, so "elsewhere" may not appear.
    EXPECT_EQ(r.stderr_text.find("elsewhere"), std::string::npos);
  }
  // Each refusal must come before the first write and before a job is requested.
  EXPECT_TRUE(fs::is_empty(Etc() / "halvern"));
  EXPECT_TRUE(systemd->JobCalls().empty());
}

TEST_F(BridgeCliTest, PlantedLinkIsNotFollowed) {
  testsupport::WriteFile(Etc() / "precious", "keep me", 0644);
  fs::create_directories(BridgeDir());
  // The link's target is the path as the tool sees it, which is the file just written through the
  // overlay.
  fs::create_symlink("/etc/precious", BridgeDir() / "registration-token");
  auto r = Run({"init", "-b", Bundle(testing::CompleteBundle())});
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  // Opening the link itself fails, and the message names the link rather than its target.
  EXPECT_EQ(r.stderr_text.rfind("Error: failed to write config file "
                                "/etc/halvern/hv-bridge/registration-token: open "
                                "/etc/halvern/hv-bridge/registration-token: too many levels of "
                                "symbolic links\n",
                                0),
            0u)
      << r.stderr_text;
  EXPECT_EQ(ReadAll(Etc() / "precious"), "keep me");
  // The owner is checked too, because a change of ownership that followed the link would leave the
  // content intact.
  EXPECT_EQ(StatOf(Etc() / "precious").uid, 0u);
  // A failed write stops init before it starts the services.
  EXPECT_TRUE(systemd->JobCalls().empty());
}

TEST_F(BridgeCliTest, InterruptEndsAHangingStart) {
  // The job is accepted but does not end, so init stays in its wait.
  systemd->OnJob([](const testsupport::UnitCall&) {
    testsupport::JobPlan p;
    p.hang = true;
    return p;
  });
  auto proc =
      testsupport::Process::Start(Options({"init", "-b", Bundle(testing::CompleteBundle())}));
  // The signal is sent only once the request has arrived; sent sooner, it could interrupt an
  // earlier step and give another error.
  ASSERT_TRUE(systemd->WaitForCalls("StartUnit", 1, 20s));
  proc->Signal(SIGINT);
  auto r = proc->Wait();
  // A normal exit with code 1 shows that the tool handled SIGINT instead of being killed by it.
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  // The prefix stands twice because both the service layer and its caller add it.
  EXPECT_EQ(r.stderr_text.rfind("Error: failed to start service hv-bridge: failed to start service "
                                "hv-bridge: context canceled\n",
                                0),
            0u)
      << r.stderr_text;
  // The adapter is not started once the bridge's start has been interrupted.
  EXPECT_EQ(systemd->JobCalls(), (std::vector<std::string>{"StartUnit hv-bridge.service"}));
}

// A host installed with the operator's set A; the cloud trusts A's CA.
class InstalledHostTest : public BridgeCliTest {
 protected:
  void SetUp() override {
    BridgeCliTest::SetUp();
    // GTEST_SKIP returns only from the base SetUp, so without this test the code below would run
    // on a half-built fixture.
    if (IsSkipped()) return;
    cloud = std::make_unique<testsupport::FakeCloud>(
        testsupport::FakeCloudOptions{.client_ca_pem = ca_a.CertPem()});
    std::vector<std::string> args = {"init", "-b", Bundle(BundleFor(*cloud))};
    for (const auto& a : OperatorFiles(leaf_a, "a")) args.push_back(a);
    auto r = Run(args);
    // A fatal failure in SetUp keeps the test body from running on a host that was not installed.
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    // States outright that both services run, as they would on an installed host.
    systemd->SetUnit("hv-bridge.service", "active");
    systemd->SetUnit("kx-adapter.service", "active");
    // Marks where the installation's jobs end, so tests can look at later ones alone.
    installed_calls = systemd->JobCalls().size();
  }
  std::vector<std::string> JobCallsSinceInstall() const {
    auto all = systemd->JobCalls();
    // With two starts made by init, installed_calls is 2 and the result begins at the third call.
    return {all.begin() + static_cast<std::ptrdiff_t>(installed_calls), all.end()};
  }

  testsupport::CertificateAuthority ca_a = testsupport::CertificateAuthority::Create("Operator A");
  // Must follow ca_a, because members are initialised in the order of their declaration.
  testsupport::Leaf leaf_a = ca_a.Issue();
  std::unique_ptr<testsupport::FakeCloud> cloud;
  std::size_t installed_calls = 0;
};

// Both services are stopped before either is started again, so neither runs while the files are
// exchanged.
const std::vector<std::string> kSwapCalls = {
    "StopUnit hv-bridge.service", "StopUnit kx-adapter.service", "StartUnit hv-bridge.service",
    "StartUnit kx-adapter.service"};

TEST_F(InstalledHostTest, UpdateWithOperatorFiles) {
  const auto ca_b = testsupport::CertificateAuthority::Create("Operator B");
  const auto leaf_b = ca_b.Issue();
  std::vector<std::string> args = {"pki", "update"};
  for (const auto& a : OperatorFiles(leaf_b, "b")) args.push_back(a);
  auto r = Run(args);
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stdout_text,
            "Loading certificates from files...\nWriting new certificate files...\nSubmitting new "
            "certificate to cloud...\nStopping services...\nActivating new certificates...\n"
            "Starting services...\nCertificate renewal complete.\n");
  ASSERT_EQ(cloud->Submissions().size(), 1u);
  const auto report = cloud->Submissions()[0];
  // The cloud must receive the new certificate, not the one in use until then.
  EXPECT_EQ(report.Json()["data"]["certificate"], leaf_b.cert_pem);
  // The header from the bundle given at installation is sent with a later report, so it was kept
  // on the host.
  EXPECT_EQ(report.Header("X-Tenant"), "t1");
  EXPECT_EQ(JobCallsSinceInstall(), kSwapCalls);
  EXPECT_EQ(ReadAll(AdapterDir() / "ssl/server.crt"), leaf_b.cert_pem);
  EXPECT_EQ(ReadAll(BridgeDir() / "ssl/ca.crt"), ca_b.CertPem());
  // Replacing a file must not lose its owner or mode, or the adapter could no longer read its key.
  EXPECT_EQ(StatOf(AdapterDir() / "ssl/server.key").uid, adapter_uid);
  EXPECT_EQ(StatOf(AdapterDir() / "ssl/server.key").mode, 0600u);
  // After a finished update no .new file may remain in either ssl directory.
  EXPECT_TRUE(StagedFiles().empty());

  // A key that belongs to another certificate changes nothing.
  const auto leaf_c = ca_b.Issue();
  // Called only for the files it writes; the arguments are put together by hand below to pair the
  // certificate of b with the key of c.
  OperatorFiles(leaf_c, "c");
  auto bad = Run({"pki", "update", "--cacert", "/etc/operator/b-ca.crt", "--cert",
                  "/etc/operator/b.crt", "--key", "/etc/operator/c.key"});
  EXPECT_TRUE(bad.Exited(1));
  EXPECT_EQ(bad.stderr_text.rfind("Error: failed to load certificates: certificate and private key "
                                  "do not match: ",
                                  0),
            0u)
      << bad.stderr_text;
  // Still the one report from the first update, so the mismatch was found before the cloud was
  // asked.
  EXPECT_EQ(cloud->Submissions().size(), 1u);
}

TEST_F(InstalledHostTest, RenewReplacesCustomCertificatesOnlyWithForce) {
  // The host runs on the operator's certificates, which a plain renew must not replace.
  auto refused = Run({"pki", "renew"});
  EXPECT_TRUE(refused.Exited(1));
  EXPECT_EQ(refused.stderr_text.rfind(
                "Error: cannot renew: custom certificates are in use. Use --force to replace with "
                "bridge-managed certificates, or 'pki update' to provide new custom certificates\n",
                0),
            0u)
      << refused.stderr_text;

  auto r = Run({"pki", "renew", "--force", "--dns-names", "bridge01.example.com"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(
      r.stdout_text.rfind("Generating new certificates...\nWriting new certificate files...\n", 0),
      0u);
  // Exactly one report, so the refused renew sent none.
  ASSERT_EQ(cloud->Submissions().size(), 1u);
  const auto report = cloud->Submissions()[0].Json();
  EXPECT_EQ(report["type"], "cert_renewal");
  // What was reported is what was then activated.
  EXPECT_EQ(report["data"]["certificate"], ReadAll(BridgeDir() / "ssl/server.crt"));
  // A new CA comes with the renewal, and both services must receive the same one to accept each
  // other.
  EXPECT_EQ(ReadAll(BridgeDir() / "ssl/ca.crt"), ReadAll(AdapterDir() / "ssl/ca.crt"));
  EXPECT_NE(Shell("openssl x509 -in " + (BridgeDir() / "ssl/ca.crt").string() + " -noout -subject")
                .find("CN = HV Bridge CA"),
            std::string::npos);
  EXPECT_EQ(JobCallsSinceInstall(), kSwapCalls);
  EXPECT_TRUE(StagedFiles().empty());
}

TEST_F(InstalledHostTest, CloudRefusalAndFailedStop) {
  // The cloud answers the report with an error, at a point where the new files are already written
  // but not active.
  cloud->SubmissionAnswers().Respond(500, "no");
  auto refused = Run({"pki", "renew", "--force"});
  EXPECT_TRUE(refused.Exited(1));
  EXPECT_EQ(
      refused.stderr_text.rfind("Error: certificate renewal rejected by cloud (HTTP 500): no\n", 0),
      0u)
      << refused.stderr_text;
  // After a refusal the staged files are removed, the services are left alone and the old
  // certificate stays in place.
  EXPECT_TRUE(StagedFiles().empty());
  EXPECT_TRUE(JobCallsSinceInstall().empty());
  EXPECT_EQ(ReadAll(BridgeDir() / "ssl/server.crt"), leaf_a.cert_pem);

  // Clears the refusal first, so that this run gets past the cloud and reaches the services.
  cloud->SubmissionAnswers().Clear().Respond(200, "{}");
  systemd->OnJob([](const testsupport::UnitCall& c) {
    testsupport::JobPlan p;
    // Only the adapter's stop fails; other jobs follow the default plan, so the bridge is stopped
    // before the trouble starts.
    if (c.method == "StopUnit" && c.unit == "kx-adapter.service") p.result = "failed";
    return p;
  });
  auto stuck = Run({"pki", "renew", "--force"});
  EXPECT_TRUE(stuck.Exited(1));
  EXPECT_EQ(stuck.stderr_text.rfind(
                "Error: failed to stop services; .new files remain in /etc/halvern/hv-bridge/ssl "
                "and /etc/halvern/kx-adapter/ssl for manual recovery: failed to stop service "
                "kx-adapter: failed to stop service kx-adapter: failed\n",
                0),
            0u)
      << stuck.stderr_text;
  // Here the staged files are kept for recovery by hand: ca.crt, server.crt and server.key in each
  // of the two ssl directories make 6.
  EXPECT_EQ(StagedFiles().size(), 6u);
  // The bridge had already been stopped and is not started again after the failure.
  EXPECT_EQ(systemd->ActiveState("hv-bridge.service"), "inactive");
}

}  // namespace
}  // namespace bridgecli
