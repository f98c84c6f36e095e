// hv-bridge run as systemd runs it, on a host of its own: its fixed files
// under /etc/halvern/hv-bridge are the test's, the cloud is the fake one.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testsupport/bridge_host.hpp"
#include "testsupport/raw_tls_client.hpp"
#include "testsupport/wait.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::BridgeHost;
using testsupport::OutputStream;

constexpr const char* kBin = HV_BRIDGE_BIN;

// Each test writes the host's files itself and starts the real binary, so the start-up is part of
// what is tested.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = BridgeHost::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  // Stops a running bridge with SIGTERM and returns how it ended.
  static testsupport::ProcessResult Term(testsupport::Process& p) {
    p.Signal(SIGTERM);
    auto r = p.WaitFor(20s);
    // A process still running after 20 s gives a default result, which callers compare with the
    // exit status they expect.
    return r ? *r : testsupport::ProcessResult{};
  }

  // The service log, for failure messages.
  std::string Dump() const {
    std::string out;
    for (const auto& e : host_.Log()) out += e.dump() + "\n";
    return out;
  }

  // A host whose bridge serves without the event stream, with the files its
  // first start reads.
  void WriteServingHost() {
    auto s = host_.Settings();
    // An empty URL makes the service skip the stream and its client, and log a warning instead.
    s.sse_url = "";
    host_.WriteConfig(s);
    // The line break is there on purpose: the cloud has to receive the token without it.
    host_.WriteEtcFile("registration-token", "enrol-token\n");
    host_.WriteEtcFile("headers.yaml", "X-Tenant: t-1\n");
  }

  BridgeHost host_;
};

// Each broken configuration must end the process with status 1 and exactly one message on stderr,
// nothing on stdout.
TEST_F(LifecycleTest, ConfigurationErrorsStopTheStart) {
  const std::string cfg = "/etc/halvern/hv-bridge/hv-bridge.yaml";
  struct Case {
    std::string name;
    // Edits the settings before they are written; env is passed to the process as its environment
    // overrides.
    std::function<void(testsupport::BridgeSettings&)> change;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no host",
       [](auto& s) { s.host = " "; },
       {},
       "config error (path=" + cfg +
           "): missing server host: set YAML 'server.host' or ENV HV_BRIDGE_SERVER_HOST"},
      {"missing key file",
       [](auto& s) { s.key = "/nonexistent/bridge.key"; },
       {},
       "config error (path=" + cfg +
           "): PKI key (pki.key / HV_BRIDGE_PKI_KEY) does not exist: /nonexistent/bridge.key"},
      {"bad TLS version from the environment",
       [](auto&) {},
       {{"HV_BRIDGE_TLS_MIN_VERSION", "1.1"}},
       "config error (path=" + cfg +
           "): unsupported HV_BRIDGE_TLS_MIN_VERSION \"1.1\": must be \"1.2\" or \"1.3\""},
      {"no cloud roots",
       [](auto& s) {
         // The stream client is built before the submission client from the same roots. With the
         // URL left in place it would fail first, and the message would start with "SSE HTTP
         // client setup".
         s.cloud_certs = "";
         s.sse_url = "";
       },
       {},
       "submission HTTP client setup: client TLS config: missing root CA path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from fresh settings, so one case's change doesn't reach the next.
    auto s = host_.Settings();
    c.change(s);
    host_.WriteConfig(s);
    auto r = host_.Run(kBin, c.env);
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_EQ(r.stderr_text, c.want + "\n");
    EXPECT_EQ(r.stdout_text, "");
  }
  // A missing file isn't reported as such: it gives the same message as a configuration without a
  // host.
  std::filesystem::remove(host_.EtcDir() / "hv-bridge.yaml");
  auto r = host_.Run(kBin);
  EXPECT_TRUE(r.Exited(1));
  EXPECT_EQ(r.stderr_text, "config error (path=" + cfg +
                               "): missing server host: set YAML 'server.host' or ENV "
                               "HV_BRIDGE_SERVER_HOST\n");

  // The configuration is valid again, so the start gets as far as the token. A file with only
  // white space counts as empty and stops the start.
  host_.WriteConfig(host_.Settings());
  host_.WriteEtcFile("registration-token", " \n");
  r = host_.Run(kBin);
  EXPECT_TRUE(r.Exited(1));
  EXPECT_EQ(r.stderr_text,
            "failed to read registration token: token file empty: "
            "/etc/halvern/hv-bridge/registration-token\n");
  // None of the failed starts above registered with the cloud.
  EXPECT_TRUE(host_.Cloud().Registrations().empty());
}

// The first start registers and removes the token file; the second finds none and goes straight to
// serving.
TEST_F(LifecycleTest, RegistersOnceServesHealthAndStopsOnSigterm) {
  WriteServingHost();
  for (std::size_t start = 0; start < 2; ++start) {
    // The file says "debug", so this override is a real change and is logged with both values,
    // once per start.
    auto p = host_.Start(kBin, {{"HV_BRIDGE_LOG_LEVEL", "info"}});
    // The log covers both starts, so the first waits for one line and the second for two.
    ASSERT_TRUE(host_.WaitForLog("hv-bridge starting", 10s, start + 1)) << p->Wait().Describe();
    ASSERT_TRUE(host_.WaitForServing(10s));  // the server binds once the start is logged
    const auto health = host_.Get("/healthz");
    EXPECT_EQ(health.status, 200) << health.error;
    EXPECT_EQ(health.body, R"({"ok":true})");
    // No event with this id was ever forwarded, so its result is refused.
    EXPECT_EQ(host_.Post("/bridge/v1/submit", R"({"id":"never-sent","complete":true})").status,
              400);
    auto r = Term(*p);
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
  }
  const auto registrations = host_.Cloud().Registrations();
  // Two starts but one registration, sent with the header file's contents and the trimmed token.
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].Json()["registration_token"], "enrol-token");
  EXPECT_EQ(registrations[0].Header("X-Tenant"), "t-1");
  EXPECT_FALSE(std::filesystem::exists(host_.EtcDir() / "registration-token"));
  EXPECT_EQ(host_.LogWith("service stopped").size(), 2u);
  EXPECT_EQ(host_.LogWith("SSE URL not configured, skipping SSE connection").size(), 2u);
  const auto overrides = host_.LogWith("Config override from environment");
  ASSERT_EQ(overrides.size(), 2u);
  EXPECT_EQ(overrides[0]["env_var"], "HV_BRIDGE_LOG_LEVEL");
  EXPECT_EQ(overrides[0]["yaml_value"], "debug");
  EXPECT_EQ(overrides[0]["env_value"], "info");
}

// On a host where it would register and serve, any argument makes it say
// that it takes none and stop there: no registration, no log file.
TEST_F(LifecycleTest, ArgumentsAreRefusedWithStatusTwoAndNothingElseHappens) {
  WriteServingHost();
  // The usual help and version flags get no special treatment, alone or together.
  const std::vector<std::vector<std::string>> cases = {{"--help"}, {"x"}, {"-h", "--version"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const auto r = host_.Run(kBin, {}, args);
    EXPECT_TRUE(r.Exited(2)) << r.Describe();
    EXPECT_EQ(r.stderr_text,
              "hv-bridge: takes no arguments; configuration: "
              "/etc/halvern/hv-bridge/hv-bridge.yaml, unit: hv-bridge.service\n");
    EXPECT_EQ(r.stdout_text, "");
  }
  EXPECT_TRUE(host_.Cloud().Registrations().empty());
  // The token is still there, so the refusal comes before the registration that would have used it
  // up.
  EXPECT_TRUE(std::filesystem::exists(host_.EtcDir() / "registration-token"));
  EXPECT_TRUE(std::filesystem::is_empty(host_.LogDir()));
}

TEST_F(LifecycleTest, BodiesPastTheLimitAreRefusedAndServingGoesOn) {
  WriteServingHost();
  auto p = host_.Start(kBin);
  ASSERT_TRUE(host_.WaitForServing(10s)) << p->Wait().Describe();
  const auto& o = host_.ClientOptions();
  // The helper returns a text that is empty on success, so comparing it with "" prints its
  // complaint on failure.
  EXPECT_EQ(testsupport::CheckBodiesRefused(host_.Port(), {o.ca_pem, o.cert_pem, o.key_pem},
                                            "/bridge/v1/submit"),
            "");
  // A fresh request shows that the refused bodies didn't bring the server down.
  EXPECT_EQ(host_.Get("/healthz").status, 200);
  auto r = Term(*p);
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
}

TEST_F(LifecycleTest, SigtermWithTheStreamOpen) {
  host_.WriteConfig(host_.Settings());
  auto p = host_.Start(kBin);
  // Waits for both ends, the cloud's count of streams and the bridge's own log line, so the signal
  // surely arrives while the stream is open.
  ASSERT_TRUE(host_.Cloud().WaitForLiveStreams(1, 10s)) << p->Wait().Describe();
  ASSERT_TRUE(host_.WaitForLog("SSE connection established", 10s));
  host_.Cloud().Heartbeat();
  auto r = Term(*p);
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  // A stop by signal is a normal end: status 0 and nothing on stderr.
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_EQ(host_.LogWith("service stopped").size(), 1u);
  EXPECT_EQ(host_.LogWith("Server certificate loaded").size(), 1u);
}

// Goes through both ways of losing the stream: silence, which leads to a new connection, and
// lasting refusal, which ends the process.
TEST_F(LifecycleTest, StreamReconnectsAfterSilenceAndGivesUpWithStatus1) {
  auto s = host_.Settings();
  // 200 ms without data closes the stream, and 2 s of failed reconnecting makes the bridge give
  // up, which keeps the test short.
  s.sse_idle_timeout = "200ms";
  s.sse_timeout = "2s";
  host_.WriteConfig(s);
  auto p = host_.Start(kBin);
  // Silence on the first stream: the watchdog closes it and the bridge comes back.
  ASSERT_TRUE(host_.Cloud().WaitForLiveStreams(2, 15s)) << p->Wait().Describe();
  // At least one, not exactly one: the cloud stays silent, so the second stream may time out as
  // well before this is read.
  EXPECT_GE(
      host_.LogWith("SSE idle timeout exceeded, closing connection to force reconnect").size(), 1u);
  // Then the cloud refuses every attempt until the bridge gives up.
  for (int i = 0; i < 20; ++i) host_.Cloud().QueueConnection(testsupport::Respond(503));
  // The refusals are queued before the stream is cut, so the reconnect attempts that follow run
  // into them.
  host_.Cloud().AbortStream();
  auto r = p->WaitFor(30s);
  ASSERT_TRUE(r.has_value()) << Dump();
  EXPECT_TRUE(r->Exited(1)) << r->Describe();
  // rfind from position 0 tests for a prefix. The number of attempts varies from run to run, so
  // the text before and after it is checked separately.
  EXPECT_EQ(r->stderr_text.rfind("SSE reconnect timeout exceeded after 2s (", 0), 0u)
      << r->stderr_text;
  EXPECT_NE(r->stderr_text.find("attempts): last error: SSE connection returned status 503\n"),
            std::string::npos)
      << r->stderr_text;
  // Giving up is a failure, so the line that marks a normal stop must not appear.
  EXPECT_EQ(host_.LogWith("service stopped").size(), 0u);
}

}  // namespace
