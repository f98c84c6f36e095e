/*
 * Runs SystemdManager against a fake systemd on a private bus and checks the answers, the error
 * texts and the calls the fake received. The fixture connects before each test and skips where no
 * private bus can be had. Job plans tell the fake how a start or stop should go: finish, fail,
 * hang, or end before its reply. The last two tests use no bus at all.
 */
#include "bridgecli/service/service.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testsupport/fake_systemd.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/wait.hpp"

namespace bridgecli::service {
namespace {

using namespace std::chrono_literals;
using testsupport::JobPlan;
using testsupport::UnitCall;

// Starts from the default plan, so a test names only what differs.
JobPlan Plan(std::function<void(JobPlan&)> change) {
  JobPlan p;
  change(p);
  return p;
}

// sd-bus reads the system bus address from the environment.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::PrivateBus::Unavailable().empty()) {
      GTEST_SKIP() << testsupport::PrivateBus::Unavailable();
    }
    host_systemd = testsupport::PrivateSystemd::Start();
    ASSERT_THAT(manager.Connect(ctx), testsupport::IsOk());
  }
  // Closes the connection while the private bus still runs, since fixture members are destroyed
  // later.
  void TearDown() override { manager.Close(); }

  // Turns success into a text as well, so one comparison covers both outcomes and a failure shows
  // the real error.
  static std::string ErrorOf(const common::Status& st) { return st ? "<ok>" : st.error().Text(); }
  void Jobs(std::function<void(JobPlan&)> change) {
    // Captures change by value, because the handler is called for jobs made after this function
    // has returned.
    systemd()->OnJob([change](const UnitCall&) { return Plan(change); });
  }

  common::Context ctx = common::Context::Background();
  std::unique_ptr<testsupport::PrivateSystemd> host_systemd;
  testsupport::FakeSystemd* systemd() { return &host_systemd->systemd; }
  // A short job limit, so that a hanging job with no caller's deadline ends after about 300 ms.
  SystemdManager manager{std::chrono::milliseconds(300)};
};

TEST_F(ServiceTest, IsRunningReadsActiveState) {
  struct Case {
    std::string state;
    bool running;
  };
  // Of these states only "active" counts as running; "activating" and "reloading" do not.
  for (const auto& c :
       {Case{"active", true}, Case{"activating", false}, Case{"reloading", false},
        Case{"deactivating", false}, Case{"inactive", false}, Case{"failed", false}}) {
    systemd()->SetUnit("hv-bridge.service", c.state);
    auto r = manager.IsRunning(ctx, "hv-bridge");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.running) << c.state;
  }
  // The fake was never told of this unit, so the answer must be false rather than an error.
  auto absent = manager.IsRunning(ctx, "kx-adapter");
  ASSERT_TRUE(absent) << absent.error().Text();
  EXPECT_FALSE(*absent);
  // Shows that the question went to the suffixed unit name and was not answered without asking.
  EXPECT_EQ(systemd()->Calls().back().unit, "kx-adapter.service");

  systemd()->AnswerStateAsNumber("kx-adapter.service");
  auto number = manager.IsRunning(ctx, "kx-adapter");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().Text(), "unexpected type for ActiveState");

  // A refusal must not pass for "not running": its text matches none of the missing-unit phrases.
  systemd()->FailStateQuery("hv-bridge.service", "org.freedesktop.DBus.Error.AccessDenied",
                            "Access denied");
  auto denied = manager.IsRunning(ctx, "hv-bridge");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), "failed to query service hv-bridge: Access denied");
}

TEST_F(ServiceTest, StartAndStopWaitForTheJob) {
  systemd()->SetUnit("hv-bridge.service", "inactive");
  EXPECT_EQ(ErrorOf(manager.Start(ctx, "hv-bridge")), "<ok>");
  EXPECT_EQ(systemd()->ActiveState("hv-bridge.service"), "active");
  EXPECT_EQ(ErrorOf(manager.Stop(ctx, "hv-bridge")), "<ok>");
  EXPECT_EQ(systemd()->ActiveState("hv-bridge.service"), "inactive");
  EXPECT_EQ(systemd()->JobCalls(), (std::vector<std::string>{"StartUnit hv-bridge.service",
                                                             "StopUnit hv-bridge.service"}));
  for (const auto& c : systemd()->Calls()) {
    if (c.method == "StartUnit" || c.method == "StopUnit") {
      EXPECT_EQ(c.mode, "replace");
    }
  }
}

// The removal signal is dispatched while the call still waits for its reply, so the result must
// already be stored when the job path becomes known.
TEST_F(ServiceTest, AJobThatEndsBeforeTheReplyIsNotMissed) {
  systemd()->SetUnit("hv-bridge.service", "inactive");
  Jobs([](JobPlan& p) { p.removed_before_reply = true; });
  EXPECT_EQ(ErrorOf(manager.Start(ctx, "hv-bridge")), "<ok>");
}

TEST_F(ServiceTest, FailuresAndLimits) {
  systemd()->SetUnit("hv-bridge.service", "inactive");
  // The unit was never set up, so the job request itself is refused. Unlike in IsRunning, a
  // missing unit is an error here.
  EXPECT_EQ(ErrorOf(manager.Stop(ctx, "kx-adapter")),
            "failed to stop service kx-adapter: Unit kx-adapter.service not found.");
  EXPECT_EQ(ErrorOf(manager.Start(ctx, "kx-adapter")),
            "failed to start service kx-adapter: Unit kx-adapter.service not found.");

  // The request is accepted but the job ends badly, so the text after the colon is the job's
  // result.
  Jobs([](JobPlan& p) { p.result = "failed"; });
  EXPECT_EQ(ErrorOf(manager.Start(ctx, "hv-bridge")), "failed to start service hv-bridge: failed");

  Jobs([](JobPlan& p) {
    p.error_name = "org.freedesktop.systemd1.UnitMasked";
    p.error_message = "Unit hv-bridge.service is masked.";
  });
  EXPECT_EQ(ErrorOf(manager.Stop(ctx, "hv-bridge")),
            "failed to stop service hv-bridge: Unit hv-bridge.service is masked.");

  // Without a deadline of the caller's, the manager's own limit ends the wait.
  Jobs([](JobPlan& p) { p.hang = true; });
  EXPECT_EQ(ErrorOf(manager.Start(ctx, "hv-bridge")),
            "failed to start service hv-bridge: context deadline exceeded");
  // A caller's deadline is used as it is, even a longer one.
  auto [longer, cancel_longer] = common::WithTimeout(ctx, 700ms);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf(manager.Stop(longer, "hv-bridge")),
            "failed to stop service hv-bridge: context deadline exceeded");
  // 650 ms lies well above the manager's 300 ms limit, so passing shows that the limit did not cut
  // in, with some slack below 700 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 650ms);
  cancel_longer();
}

TEST_F(ServiceTest, CancellationEndsTheWait) {
  systemd()->SetUnit("kx-adapter.service", "inactive");
  Jobs([](JobPlan& p) { p.hang = true; });
  SystemdManager patient;  // the real limit: only the cancellation can end this wait
  ASSERT_THAT(patient.Connect(ctx), testsupport::IsOk());
  auto [c, cancel] = common::WithCancel(ctx);
  // Cancels only once StartUnit has arrived, so the wait for the job is what gets interrupted. The
  // init-capture is needed because C++17 lambdas cannot capture a structured binding directly.
  std::thread canceller([this, cancel = cancel] {
    systemd()->WaitForCalls("StartUnit", 1, 5s);
    cancel();
  });
  EXPECT_EQ(ErrorOf(patient.Start(c, "kx-adapter")),
            "failed to start service kx-adapter: context canceled");
  canceller.join();
  // The manager keeps the job it made; it still ends normally.
  ASSERT_TRUE(testsupport::WaitFor([&] { return systemd()->PendingJobs().size() == 1; }, 5000ms));
  // Cancelling the client's wait does not cancel the job, so it is still pending here and can be
  // finished.
  systemd()->FinishJob(systemd()->PendingJobs().front(), "done");
  EXPECT_TRUE(testsupport::WaitFor([&] { return systemd()->PendingJobs().empty(); }, 5000ms));
}

// Uses no fixture, so it also runs where a private bus is unavailable.
TEST(ServiceNoBusTest, EveryOperationNeedsAConnection) {
  SystemdManager m;
  const auto ctx = common::Context::Background();
  auto r = m.IsRunning(ctx, "hv-bridge");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not connected to systemd");
  EXPECT_EQ(m.Start(ctx, "hv-bridge").error().Text(), "not connected to systemd");
  EXPECT_EQ(m.Stop(ctx, "hv-bridge").error().Text(), "not connected to systemd");
  // Close must be harmless on a manager that never connected, and when repeated.
  m.Close();
  m.Close();
}

TEST(NoSuchUnitTest, NameOrText) {
  // The text "x" matches no phrase, so only the name in the detail can make this true.
  EXPECT_TRUE(IsNoSuchUnit(
      common::Error::WithDetail("x", BusErrorDetail{"org.freedesktop.systemd1.NoSuchUnit"})));
  EXPECT_TRUE(IsNoSuchUnit(common::Error("Unit a.service not loaded.")));
  EXPECT_TRUE(IsNoSuchUnit(common::Error("No such unit")));
  EXPECT_TRUE(IsNoSuchUnit(common::Error("unit not found")));
  EXPECT_FALSE(IsNoSuchUnit(common::Error("Access denied")));
}

}  // namespace
}  // namespace bridgecli::service
