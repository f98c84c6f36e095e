// The installed units as the stand-in systemd manager (fake-systemd) runs
// them, on a host of the test's own: a private mount namespace whose
// /etc/halvern, /var/log/halvern and /opt/halvern are the test's directories,
// with the package's users and directories made from its sysusers.d and
// tmpfiles.d entries. A unit whose configuration file is missing is skipped,
// and each service writes only where its unit's sandbox lets it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bridgecli/service/service.hpp"
#include "core/context.hpp"
#include "testsupport/fake_systemd.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/process.hpp"
#include "testsupport/sandbox.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Binds the test's directories over the service paths, sets the package up
// as a host's package manager would, adds directories each service could
// write to were it not for its sandbox, and runs the manager.
constexpr const char* kHost = R"(set -e
mkdir -p /etc/halvern /var/log/halvern /opt/halvern
mount --bind "$1/etc" /etc/halvern
mount --bind "$1/log" /var/log/halvern
mount --bind "$1/opt" /opt/halvern
systemd-sysusers "$2/usr/lib/sysusers.d/halvern.conf" 2>/dev/null
systemd-tmpfiles --create "$2/usr/lib/tmpfiles.d/halvern.conf"
install -d -o hv-bridge -g hv-bridge /var/log/elsewhere "$1/tmp-logs"
install -d -o kx-adapter -g kx-adapter /var/log/elsewhere-adapter
if [ -d /home ]; then install -d -o hv-bridge -g hv-bridge /home/hv-test; fi
exec "$3" --units "$2/usr/lib/systemd/system" --root "$2"
)";

class UnitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stage_ = std::make_unique<testsupport::TempDir>("units-stage");
    // The service users run the staged programs.
    fs::permissions(stage_->Path(), fs::perms(0755));
    testsupport::ProcessOptions o;
    o.argv = {CORVANE_CMAKE, "--install", CORVANE_BUILD_DIR, "--prefix", "/usr", "--strip"};
    o.env = testsupport::BaseEnvironment(stage_->Path());
    o.env["DESTDIR"] = stage_->Path().string();
    o.timeout = 120s;
    installed_ = testsupport::RunProcess(std::move(o));
  }
  static void TearDownTestSuite() { stage_.reset(); }

  void SetUp() override {
    if (auto why = testsupport::Sandbox::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = testsupport::PrivateBus::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(installed_.Exited(0)) << installed_.Describe();
    fs::permissions(host_.Path(), fs::perms(0755));
    for (const char* dir : {"etc", "log", "opt"}) fs::create_directories(host_ / dir);
    box_.Overlay("/var/log");
    box_.Overlay("/opt");
    if (fs::is_directory("/home")) box_.Overlay("/home");

    auto o = box_.Options("sh", {"-c", kHost, "sh", host_.Path().string(), stage_->Path().string(),
                                 FAKE_SYSTEMD_BIN});
    o.stdin_data = "";
    o.keep_stdin_open = true;
    o.timeout = 5min;
    manager_ = testsupport::Process::Start(std::move(o));
    ASSERT_TRUE(manager_->WaitForText(testsupport::OutputStream::kStdout, "\nready\n", 30s))
        << manager_->Output(testsupport::OutputStream::kStdout)
        << manager_->Output(testsupport::OutputStream::kStderr);
    std::istringstream out(manager_->Output(testsupport::OutputStream::kStdout));
    for (std::string line; std::getline(out, line);) {
      if (line.rfind("bus_address ", 0) == 0)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", line.c_str() + 12, 1);
    }
    auto connected = systemd_.Connect(common::Context::Background());
    ASSERT_THAT(connected, testsupport::IsOk());
  }

  void TearDown() override {
    systemd_.Close();
    if (manager_) {
      manager_->CloseStdin();
      manager_->Wait();
    }
  }

  // Starts the service and returns what the manager printed from then on,
  // once the start was skipped or the service ended and its standard error
  // (which follows the exit line) is printed.
  std::string StartAndWait(const std::string& service) {
    const std::string unit = service + ".service";
    const auto from = Output().size();
    auto started = systemd_.Start(common::Context::Background(), service);
    EXPECT_THAT(started, testsupport::IsOk());
    const bool ended = testsupport::WaitFor(
        [&] {
          const std::string out = Output().substr(from);
          if (out.find("skipped " + unit) != std::string::npos) return true;
          const auto err = out.find("\n  " + unit + ": ", out.find("exited " + unit));
          return out.find("exited " + unit) != std::string::npos && err != std::string::npos &&
                 out.find('\n', err + 1) != std::string::npos;
        },
        30s);
    const std::string out = Output().substr(from);
    EXPECT_TRUE(ended) << out;
    return out;
  }

  [[nodiscard]] std::string Output() const {
    return manager_->Output(testsupport::OutputStream::kStdout);
  }

  // A configuration that passes the checks up to the logger: the PKI files
  // exist but hold no certificate, so the start ends at the TLS set-up.
  void WriteConfig(const std::string& service, const std::string& log_dir) const {
    const fs::path etc = host_ / "etc" / service;
    const std::string ssl = "/etc/halvern/" + service + "/ssl/";
    fs::create_directories(etc / "ssl");
    for (const char* file : {"ca.crt", "server.crt", "server.key"}) {
      testsupport::WriteFile(etc / "ssl" / file, "not a certificate\n");
    }
    std::string yaml = "server:\n  host: 127.0.0.1\n  port: 1\npki:\n  ca: " + ssl +
                       "ca.crt\n  cert: " + ssl + "server.crt\n  key: " + ssl +
                       "server.key\nlog_dir: " + log_dir + "\nlog_level: info\n";
    if (service == "kx-adapter") yaml += "corvane_ca: " + ssl + "ca.crt\n";
    testsupport::WriteFile(etc / (service + ".yaml"), yaml);
  }

  static std::unique_ptr<testsupport::TempDir> stage_;
  static testsupport::ProcessResult installed_;
  testsupport::TempDir host_{"units-host"};
  testsupport::Sandbox box_;
  std::unique_ptr<testsupport::Process> manager_;
  bridgecli::service::SystemdManager systemd_;
};

std::unique_ptr<testsupport::TempDir> UnitsTest::stage_;
testsupport::ProcessResult UnitsTest::installed_;

TEST_F(UnitsTest, StartWithoutConfigurationIsSkippedNotFailed) {
  for (const std::string service : {"hv-bridge", "kx-adapter"}) {
    SCOPED_TRACE(service);
    const std::string unit = service + ".service";
    const std::string config = "/etc/halvern/" + service + "/" + service + ".yaml";
    std::string out = StartAndWait(service);
    EXPECT_THAT(out, HasSubstr("skipped " + unit + ": unmet ConditionPathExists=" + config + "\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("started " + unit)));
    auto running = systemd_.IsRunning(common::Context::Background(), service);
    ASSERT_THAT(running, testsupport::IsOk());
    EXPECT_FALSE(*running);

    // Once the file exists the service runs, and its own checks judge it.
    fs::create_directories(host_ / "etc" / service);
    testsupport::WriteFile(host_ / "etc" / service / (service + ".yaml"), "");
    out = StartAndWait(service);
    EXPECT_THAT(out, HasSubstr("started " + unit));
    EXPECT_THAT(out, HasSubstr("exited " + unit + " status 1\n  " + unit +
                               ": config error (path=" + config + "): missing server host"));
  }
}

TEST_F(UnitsTest, ServicesWriteOnlyWhereTheirUnitsLetThem) {
  struct Case {
    std::string service;
    std::string log_dir;
    std::string error;  // what the service's first line of standard error holds
  };
  const std::string bridge_log = "log directory (log_dir / HV_BRIDGE_LOG_DIR)";
  std::vector<Case> cases = {
      // Its own log directory is writable: the start gets past the logger.
      {"hv-bridge", "/var/log/halvern/hv-bridge", "tls config error: "},
      {"kx-adapter", "/var/log/halvern/kx-adapter", "tls config error: "},
      // ProtectSystem=strict: a directory of its own outside the write set.
      {"hv-bridge", "/var/log/elsewhere", "read-only file system"},
      {"kx-adapter", "/var/log/elsewhere-adapter", "read-only file system"},
      // PrivateTmp=: the host's /tmp is out of sight.
      {"hv-bridge", (host_ / "tmp-logs").string(),
       bridge_log + " does not exist: " + (host_ / "tmp-logs").string()},
  };
  if (fs::is_directory("/home")) {
    // ProtectHome=: home directories are closed.
    cases.push_back(
        {"hv-bridge", "/home/hv-test",
         "stat " + bridge_log + " (/home/hv-test): stat /home/hv-test: " + "permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " logging to " + c.log_dir);
    WriteConfig(c.service, c.log_dir);
    const std::string out = StartAndWait(c.service);
    const std::string unit = c.service + ".service";
    const std::string exited = "exited " + unit + " status 1\n  " + unit + ": ";
    ASSERT_THAT(out, HasSubstr(exited));
    const std::string first = out.substr(out.find(exited) + exited.size());
    EXPECT_THAT(first.substr(0, first.find('\n')), HasSubstr(c.error));
  }
  // What reached the logs did so inside the write set.
  for (const std::string service : {"hv-bridge", "kx-adapter"}) {
    const fs::path log = host_ / "log" / service / (service + ".log");
    EXPECT_THAT(testsupport::ReadFile(log), HasSubstr("TLS config error")) << log;
  }
}

}  // namespace
