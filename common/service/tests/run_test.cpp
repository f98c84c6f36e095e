/*
 * Runs whole services in the test process, on loopback with certificates issued for the test, and
 * checks how service::Run starts, logs and ends. A Description supplies the configuration, the
 * logger and the assembly through callbacks, which Run takes in that order, with the TLS setup and
 * the certificate's log entry before the assembly. Each test replaces one callback to stop at a
 * chosen step or to end the run by a context, a stop function or a failing task. The last tests
 * cover Main's argument check and the router that services share.
 */
#include "common/service/run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/service/idle_trim.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/spy_logger.hpp"
#include "testsupport/temp_dir.hpp"

namespace common::service {
namespace {

using namespace std::chrono_literals;
using testsupport::SpyLogger;

constexpr auto kWait = 20s;

// A service of the common configuration only, run with its logs in a spy.
class RunTest : public ::testing::Test {
 protected:
  // Leaves a configuration that can start a server: port 0 lets the system pick a free port, so
  // runs do not collide, and the key pair is issued by the fixture's own authority.
  RunTest() {
    const auto files = ca_.Issue().WritePemFiles(dir_.Path(), "server");
    cfg_.Server.Host = "127.0.0.1";
    cfg_.Server.Port = 0;
    cfg_.PKI = {files.ca.string(), files.cert.string(), files.key.string()};
    cfg_.Logging = {(dir_ / "log").string(), "debug"};
  }

  // The callbacks hold this, so Load returns cfg_ as it stands when Run calls it, and a test may
  // still change cfg_ after describing the service.
  Description<config::CommonConfig> Describe() {
    Description<config::CommonConfig> d;
    d.Name = "svc";
    d.ConfigPath = (dir_ / "svc.yaml").string();
    d.EnvPrefix = "SVC";
    d.Load = [this](const std::string&, std::string_view) { return Result(cfg_); };
    // Hands out the spy in place of a file logger and keeps the path Run asked for, which the
    // tests compare later.
    d.Hooks.OpenLogger = [this](const config::LoggingConfig&, std::string_view,
                                const std::string& path) {
      opened_ = path;
      return Result<std::shared_ptr<logger::Interface>>(log_);
    };
    d.Assemble = [](const config::CommonConfig&, Startup&) -> Result<Assembly> {
      auto router = std::make_shared<server::Router>();
      Assembly a;
      a.Router = router;
      return a;
    };
    return d;
  }

  // The certificate's entry of a start that the assembly ends at once.
  testsupport::LogEntry CertificateEntry(std::chrono::system_clock::time_point notAfter) {
    // Replaces the server's certificate and key in cfg_ for the runs that follow. Needs an empty
    // spy log, since exactly one entry is expected afterwards.
    testsupport::CertOptions options;
    options.common_name = "bridge.example";
    options.not_after = notAfter;
    const auto files = ca_.Issue(options).WritePemFiles(dir_.Path(), "expiring");
    cfg_.PKI.Cert = files.cert.string();
    cfg_.PKI.Key = files.key.string();
    auto d = Describe();
    d.Assemble = [](const config::CommonConfig&, Startup&) -> Result<Assembly> {
      // The assembly comes after the certificate is logged, so failing here yields the entry
      // without starting a server.
      return Error("enough");
    };
    EXPECT_EQ(service::Run(Context::Background(), d).error().Text(), "enough");
    const auto entries = log_->Entries();
    EXPECT_EQ(entries.size(), 1U);
    // EXPECT_EQ does not leave the function, so an empty list must be caught before back().
    return entries.empty() ? testsupport::LogEntry{} : entries.back();
  }

  // The directory and the authority precede the rest because members are built in this order and
  // the constructor's body writes the certificate files with both.
  testsupport::TempDir dir_{"service-run"};
  testsupport::CertificateAuthority ca_ = testsupport::CertificateAuthority::Create();
  config::CommonConfig cfg_;
  std::shared_ptr<SpyLogger> log_ = std::make_shared<SpyLogger>();
  std::string opened_;
};

// Each block lets the start get one step further: configuration, logger, TLS. The error text
// begins with the step that failed.
TEST_F(RunTest, StartupFailuresNameTheirStep) {
  {
    auto d = Describe();
    d.Load = [](const std::string&, std::string_view prefix) -> Result<config::CommonConfig> {
      // Putting the prefix into the text shows that Load received EnvPrefix.
      return Error("missing server.host (" + std::string(prefix) + ")");
    };
    EXPECT_EQ(service::Run(Context::Background(), d).error().Text(),
              "config error (path=" + d.ConfigPath + "): missing server.host (SVC)");
  }
  {
    auto d = Describe();
    d.Hooks.OpenLogger = [](const config::LoggingConfig&, std::string_view,
                            const std::string&) -> Result<std::shared_ptr<logger::Interface>> {
      return Error("read-only file system");
    };
    EXPECT_EQ(service::Run(Context::Background(), d).error().Text(),
              "logger init error: read-only file system");
  }
  {
    // The certificate is still there and only the key is missing, so the configuration and the
    // logger succeed and the TLS setup fails.
    cfg_.PKI.Key = (dir_ / "missing.key").string();
    const auto text = service::Run(Context::Background(), Describe()).error().Text();
    // rfind with position 0 tests for a prefix; the rest of the text depends on the TLS code.
    EXPECT_EQ(text.rfind("tls config error: ", 0), 0U) << text;
    const auto logged = log_->Find("TLS config error");
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->module, "tls");
    // The log carries the bare error, while the returned one has the step put in front.
    EXPECT_EQ("tls config error: " + logged->error->Text(), text);
  }
  // Set by the third run alone: the first ended before the logger and the second replaced the
  // hook. The path is the log directory plus the service's name and ".log".
  EXPECT_EQ(opened_, (dir_ / "log" / "svc.log").string());
}

// Days are cut toward zero: 31 days less an hour gives 30 and a warning, and two days and an hour
// past expiry gives -2, not -3. The spare hour keeps the time the test takes from shifting a
// count.
TEST_F(RunTest, TheCertificateEntryFollowsTheWholeDaysLeft) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::chrono::system_clock::time_point not_after;
    logger::Level level;
    std::string message;
    long days;
  };
  const std::vector<Case> cases = {
      {now + 31 * 24h + 1h, logger::Level::kInfo, "Server certificate loaded", 31},
      {now + 31 * 24h - 1h, logger::Level::kWarn, "Server certificate expiring soon", 30},
      {now - 2 * 24h - 1h, logger::Level::kWarn, "Server certificate expiring soon", -2},
  };
  for (const auto& c : cases) {
    // The spy is shared by all cases, and CertificateEntry counts its entries.
    log_->Clear();
    const auto e = CertificateEntry(c.not_after);
    SCOPED_TRACE(c.days);
    EXPECT_EQ(e.level, c.level);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.module, "tls");
    EXPECT_EQ(e.fields["cert_path"], cfg_.PKI.Cert);
    EXPECT_EQ(e.fields["subject"], "bridge.example");
    EXPECT_EQ(e.fields["days_until_expiry"], c.days);
    // Whole seconds, in UTC.
    const std::string expires = e.fields["expires"];
    // Twenty characters fit a form like 2030-01-02T03:04:05Z; a fraction or a numeric offset would
    // make it longer.
    EXPECT_EQ(expires.size(), 20U) << expires;
    EXPECT_EQ(expires.back(), 'Z') << expires;
  }
}

TEST_F(RunTest, ACertificateTheEntryCannotReadIsNotLogged) {
  // The server's TLS finds the certificate after the key's block; the entry
  // reads only the first block, so it has nothing to say.
  const auto leaf = ca_.Issue();
  cfg_.PKI.Cert = dir_.Write("key-first.pem", leaf.key_pem + leaf.cert_pem).string();
  cfg_.PKI.Key = dir_.Write("key.pem", leaf.key_pem).string();
  auto d = Describe();
  d.Assemble = [](const config::CommonConfig&, Startup&) -> Result<Assembly> {
    return Error("enough");
  };
  // Reaching the assembly's own error proves that the TLS setup accepted the file, so the missing
  // entry is not the result of an earlier failure.
  EXPECT_EQ(service::Run(Context::Background(), d).error().Text(), "enough");
  EXPECT_TRUE(log_->Entries().empty());
}

TEST_F(RunTest, TheStartingEntryListsTheSharedFieldsThenTheServices) {
  auto d = Describe();
  d.Assemble = [](const config::CommonConfig&, Startup&) -> Result<Assembly> {
    Assembly a;
    a.Router = std::make_shared<server::Router>();
    // Keys and values alternate in one flat list.
    a.StartingFields = {"pool_size", 3, "queue_size", 5};
    return a;
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Ended before the run begins: Run still logs its starting entry, then stops at once and reports
  // success.
  cancel();
  ASSERT_THAT(service::Run(ctx, d), testsupport::IsOk());
  const auto e = log_->Find("svc starting");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->module, "lifecycle");
  std::vector<std::string> keys;
  for (const auto& [key, value] : e->fields.items()) keys.push_back(key);
  // Compared as a sequence, so the shared fields must come first and the service's own after them,
  // in the order given.
  EXPECT_EQ(keys, (std::vector<std::string>{"addr", "pid", "log_file", "log_dir", "config_file",
                                            "pool_size", "queue_size"}));
  // The address as configured, with port 0, not the port the system picked.
  EXPECT_EQ(e->fields["addr"], "127.0.0.1:0");
  EXPECT_EQ(e->fields["pid"], ::getpid());
  EXPECT_EQ(e->fields["log_file"], opened_);
  EXPECT_EQ(e->fields["log_dir"], cfg_.Logging.Dir);
  EXPECT_EQ(e->fields["config_file"], d.ConfigPath);
  EXPECT_EQ(e->fields["queue_size"], 5);
}

// How a run ends: a stop (the parent, or the service's own stop function, as
// a deregistration uses it) is graceful; a failing task ends it with its
// error, as it is or as a "service error".
TEST_F(RunTest, TheWaysARunEnds) {
  enum class End { kParent, kStopFunc, kFailingTask };
  struct Case {
    const char* name;
    End end;
    bool report;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"parent ends", End::kParent, true, ""},
      {"service stops itself", End::kStopFunc, true, ""},
      {"task fails", End::kFailingTask, false, "pool broke"},
      {"task fails, reported", End::kFailingTask, true, "service error: pool broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto d = Describe();
    d.ReportServiceError = c.report;
    // Holding c by reference is fine because the run is over before the loop moves to the next
    // case.
    d.Assemble = [&c, cancelParent = cancelParent](const config::CommonConfig&,
                                                   Startup& startup) -> Result<Assembly> {
      Assembly a;
      a.Router = std::make_shared<server::Router>();
      // Taken during the assembly and copied into the task, which calls it later, once the run is
      // under way.
      auto stop = startup.StopFunc();
      a.StartBeforeServer = [&c, stop, cancelParent](TaskGroup& group) {
        group.Go([&c, stop, cancelParent](const Context& ctx) -> Status {
          switch (c.end) {
            case End::kParent:
              cancelParent();
              break;
            case End::kStopFunc:
              stop();
              stop();  // as often as the service likes
              break;
            case End::kFailingTask:
              // Returns at once without waiting; the failure itself must bring down the server and
              // the run.
              return Error("pool broke");
          }
          // The task stays until its context ends. If the stop did not reach the group, this would
          // block and the run would never return.
          ctx.Wait();
          return {};
        });
      };
      return a;
    };
    const auto result = service::Run(parent, d);
    if (c.error.empty()) {
      EXPECT_THAT(result, testsupport::IsOk());
      // Logged for a graceful end only; the failing cases below expect none.
      EXPECT_EQ(log_->Count("service stopped"), 1U);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Text(), c.error);
      EXPECT_EQ(log_->Count("service stopped"), 0U);
      // ReportServiceError decides both the log entry and the prefix of the returned error: "pool
      // broke" alone without it, "service error: pool broke" with it.
      EXPECT_EQ(log_->Count("service error"), c.report ? 1U : 0U);
    }
    // A stop or another task's failure must not appear as a failure of the server.
    EXPECT_FALSE(log_->Find("server error").has_value());
  }
}

// The service's tasks start around the server's as it asks.
TEST_F(RunTest, TasksBeforeAndAfterTheServer) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::vector<std::string> order;
  auto d = Describe();
  d.Assemble = [&order, cancel = cancel](const config::CommonConfig&,
                                         Startup&) -> Result<Assembly> {
    Assembly a;
    a.Router = std::make_shared<server::Router>();
    // Recorded in the hook itself, not in a task of the group, so the order is that of the calls
    // and not of thread scheduling.
    a.StartBeforeServer = [&order](TaskGroup&) { order.push_back("before"); };
    a.StartAfterServer = [&order, cancel](TaskGroup&) {
      order.push_back("after");
      // Ends the run from the later hook, so both have been called by the time Run returns.
      cancel();
    };
    return a;
  };
  ASSERT_THAT(service::Run(parent, d), testsupport::IsOk());
  EXPECT_EQ(order, (std::vector<std::string>{"before", "after"}));
}

// Any argument ends the program before the configuration is read.
TEST_F(RunTest, MainRefusesArguments) {
  bool loaded = false;
  auto d = Describe();
  d.Load = [this, &loaded](const std::string&, std::string_view) {
    loaded = true;
    return Result(cfg_);
  };
  ::testing::internal::CaptureStderr();
  // The count includes the program's name, so 2 stands for one argument.
  const int status = Main(d, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "svc: takes no arguments; configuration: " + d.ConfigPath + ", unit: svc.service\n");
  EXPECT_EQ(status, 2);
  EXPECT_FALSE(loaded);
}

TEST_F(RunTest, TheServiceRouterOpensTheRequestLogs) {
  const config::LoggingConfig logging{(dir_ / "router-log").string(), "info"};
  auto router = NewServiceRouter(logging, "svc", [](server::RequestContext&) {});
  ASSERT_THAT(router, testsupport::IsOk());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "router-log" / "svc-access.log"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "router-log" / "svc-error.log"));
  // An empty log directory gives an error instead of a router without logs.
  EXPECT_FALSE(NewServiceRouter({"", "info"}, "svc", [](server::RequestContext&) {}).ok());
}

// The idle trimmer sees each request start and end, unknown routes included.
TEST_F(RunTest, TheServiceRouterMarksEachRequestAsWork) {
  const config::LoggingConfig logging{(dir_ / "router-log").string(), "info"};
  std::uint64_t during = 0;
  // The counter belongs to the whole process and other tests may have raised it, so differences
  // are compared, not totals.
  const std::uint64_t before = ProcessActivity().Marks();
  auto router = NewServiceRouter(logging, "svc", [&during, before](server::RequestContext& c) {
    // Read inside the handler, where the request's start is marked but its end is not: 1.
    during = ProcessActivity().Marks() - before;
    c.Status(200);
  });
  ASSERT_THAT(router, testsupport::IsOk());
  server::Request req;
  req.method = "GET";
  req.path = "/healthz";
  EXPECT_EQ((*router)->ServeRequest(req).status, 200);
  EXPECT_EQ(during, 1u);
  req.path = "/nowhere";
  EXPECT_EQ((*router)->ServeRequest(req).status, 404);
  // Two requests with two marks each make 4, so the one answered with 404 counts in full.
  EXPECT_EQ(ProcessActivity().Marks() - before, 4u);
}

}  // namespace
}  // namespace common::service
