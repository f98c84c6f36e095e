// Faults on the whole road, with both services' libraries in this process and
// real HTTPS between them. Each test names the commands that the services may
// let go without a report (acknowledged by an adapter that then stopped,
// dropped by a full or stopping pool, a result the cloud refused once, a
// report whose retries ran out) and checks on the cloud's record that every
// other command was reported exactly once.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "in_process_road.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/wait.hpp"

namespace road {
namespace {

using Json = nlohmann::json;
using testsupport::Gate;

std::vector<common::Duration> Delays(std::size_t n, common::Duration each) {
  return std::vector<common::Duration>(n, each);
}

// A road with both services running and the stream open.
void Open(InProcessRoad& road) {
  road.StartAdapter();
  road.StartBridge();
  ASSERT_TRUE(road.Cloud().WaitForLiveStreams(1, kWait));
}

// Commands that the adapter acknowledged and whose database queries wait at
// the returned gate.
std::shared_ptr<Gate> HeldAtAdapter(InProcessRoad& road, const std::vector<std::string>& ids) {
  auto gate = std::make_shared<Gate>();
  road.Db().Inject(std::vector<testsupport::Answer>(ids.size(), road.Db().Held(gate)));
  for (const auto& id : ids) EXPECT_TRUE(road.SendQuery(id));
  EXPECT_TRUE(gate->WaitForWaiting(static_cast<int>(ids.size()), kWait));
  return gate;
}

// Once the fault is over: every command outside lost reaches the cloud, a
// new command still travels the whole road, and the cloud's record is
// checked. Returns CheckLedger's differences.
std::vector<std::string> Settle(InProcessRoad& road, std::vector<std::string> sent,
                                const std::set<std::string>& lost) {
  for (const auto& id : sent) {
    if (lost.count(id) == 0) {
      EXPECT_TRUE(road.Reports().WaitForAccepted(id, kWait)) << id;
    }
  }
  sent.push_back("after");
  EXPECT_TRUE(road.SendQuery("after"));
  EXPECT_TRUE(road.Reports().WaitForAccepted("after", kWait));
  EXPECT_EQ(road.Reports().Report("after")["success"], true);
  return CheckLedger(road.Reports(), sent, lost);
}

std::string ErrorType(const Json& report) { return report["data"]["error"].value("type", ""); }
std::string ErrorMessage(const Json& report) {
  return report["data"]["error"].value("message", "");
}

TEST(RoadFaultTest, AdapterStopsWithCommandsInFlightAndIsStartedAgain) {
  RoadTiming timing;
  timing.adapter_pool_size = 2;
  // Long enough for the adapter to come back while the bridge still retries.
  timing.bridge_retry_delays = Delays(9, 300ms);
  InProcessRoad road(timing);
  Open(road);

  auto db = HeldAtAdapter(road, {"in-hand-1", "in-hand-2"});
  ASSERT_TRUE(road.SendQuery("queued"));
  ASSERT_TRUE(road.WaitForAdapterLog("Event queued", "queued"));

  ASSERT_THAT(road.StopAdapter(), testsupport::IsOk());
  ASSERT_TRUE(road.SendQuery("while-down"));
  ASSERT_TRUE(road.WaitForBridgeLog("Adapter submission failed, retrying", "while-down"));
  road.StartAdapter();

  EXPECT_EQ(Settle(road, {"in-hand-1", "in-hand-2", "queued", "while-down"},
                   {"in-hand-1", "in-hand-2", "queued"}),
            std::vector<std::string>{});
  EXPECT_EQ(road.Reports().Report("while-down")["success"], true);
  // Acknowledged by the adapter that stopped: its report never left.
  EXPECT_TRUE(road.WaitForAdapterLog("Failed to submit failure response", "in-hand-1"));
}

TEST(RoadFaultTest, AdapterStopsForGoodAndTheBridgeReportsWhatItCouldNotForward) {
  RoadTiming timing;
  timing.adapter_pool_size = 1;
  timing.bridge_retry_delays = Delays(3, 20ms);
  InProcessRoad road(timing);
  Open(road);

  auto db = HeldAtAdapter(road, {"in-hand"});
  ASSERT_TRUE(road.SendQuery("queued"));
  ASSERT_TRUE(road.WaitForAdapterLog("Event queued", "queued"));

  // As on SIGTERM: the service's context ends and its tasks return cleanly.
  EXPECT_THAT(road.StopAdapter(), testsupport::IsOk());
  ASSERT_TRUE(road.SendQuery("after-stop"));
  ASSERT_TRUE(road.Reports().WaitForAccepted("after-stop", kWait));

  const Json report = road.Reports().Report("after-stop");
  EXPECT_EQ(report["success"], false);
  EXPECT_EQ(ErrorType(report), "AdapterSubmissionError");
  EXPECT_EQ(ErrorMessage(report).rfind("max retries exceeded: ", 0), 0u) << report.dump();
  EXPECT_EQ(CheckLedger(road.Reports(), {"in-hand", "queued", "after-stop"}, {"in-hand", "queued"}),
            std::vector<std::string>{});
}

TEST(RoadFaultTest, StreamLostMidEventReconnectsAndOnlyTheCutEventIsLost) {
  struct Case {
    const char* name;
    std::string idle_timeout;
    std::function<void(testsupport::FakeCloud&)> lose;  // how the stream goes
  };
  const std::vector<Case> cases = {
      {"dropped", "", [](testsupport::FakeCloud& c) { c.AbortStream(); }},
      {"ended", "", [](testsupport::FakeCloud& c) { c.EndStream(); }},
      // Nothing more is written: the watchdog gives up on the connection.
      {"silent", "1s", [](testsupport::FakeCloud&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadTiming timing;
    timing.sse_idle_timeout = c.idle_timeout;
    InProcessRoad road(timing);
    Open(road);
    ASSERT_TRUE(road.SendQuery("before"));
    ASSERT_TRUE(road.Reports().WaitForAccepted("before", kWait));

    // A whole event and, in the same write, one whose closing empty line
    // never comes.
    const auto event = [](const char* id) {
      return testsupport::SseEvent(
          "workload", id,
          testsupport::Base64Encode(
              testsupport::Envelope(InProcessRoad::kAdapterName, testsupport::NotAfter(600s),
                                    "query_corvanedb", Json::parse(R"({"version":"v1"})"))
                  .dump()));
    };
    std::string cut = event("cut");
    cut.pop_back();
    ASSERT_TRUE(road.Cloud().Push(event("last") + cut));
    c.lose(road.Cloud());
    ASSERT_TRUE(road.Cloud().WaitForLiveStreams(2, kWait));

    EXPECT_EQ(Settle(road, {"before", "last", "cut"}, {"cut"}), std::vector<std::string>{});
    EXPECT_EQ(road.BridgeLog().Count("SSE event received"), 3u);
  }
}

TEST(RoadFaultTest, CloudAnswering503LosesResultsButRetriesReports) {
  RoadTiming timing;
  timing.bridge_retry_delays = Delays(3, 20ms);  // four attempts per report
  InProcessRoad road(timing);
  road.Reports().SetRule([](const std::string& id, int attempt) {
    if (id == "result") return 503;
    if (id == "report-recovers") return attempt < 3 ? 503 : 200;
    if (id == "management-recovers") return attempt < 2 ? 503 : 200;
    if (id == "report-gives-up") return 503;
    return 200;
  });
  Open(road);

  // A final result is sent once: refused, it is gone.
  ASSERT_TRUE(road.SendQuery("result"));
  ASSERT_TRUE(road.WaitForBridgeLog("Failed to submit response to cloud", "result"));
  ASSERT_TRUE(road.SendQuery("report-recovers", InProcessRoad::kUnknownDestination));
  ASSERT_TRUE(road.Reports().WaitForAccepted("report-recovers", kWait));
  ASSERT_TRUE(road.SendManagement("management-recovers", "no-such-operation", nullptr));
  ASSERT_TRUE(road.Reports().WaitForAccepted("management-recovers", kWait));
  ASSERT_TRUE(road.SendQuery("report-gives-up", InProcessRoad::kUnknownDestination));
  ASSERT_TRUE(road.WaitForBridgeLog("Failed to report failure to cloud", "report-gives-up"));

  EXPECT_EQ(Settle(road, {"result", "report-recovers", "management-recovers", "report-gives-up"},
                   {"result", "report-gives-up"}),
            std::vector<std::string>{});
  EXPECT_EQ(road.Reports().Attempts("result"), 1);
  EXPECT_EQ(road.Reports().Attempts("report-recovers"), 3);
  EXPECT_EQ(road.Reports().Attempts("management-recovers"), 2);
  EXPECT_EQ(road.Reports().Attempts("report-gives-up"), 4);
  EXPECT_EQ(ErrorType(road.Reports().Report("report-recovers")), "UnknownDestination");
  EXPECT_EQ(ErrorType(road.Reports().Report("management-recovers")), "UnknownOperation");
}

TEST(RoadFaultTest, BridgeStopsMidFlightAndStartsAgain) {
  RoadTiming timing;
  timing.bridge_pool_size = 2;
  // Forwarding to the adapter that is gone waits here when the stop comes.
  timing.bridge_retry_delays = Delays(9, 60s);
  InProcessRoad road(timing);
  Open(road);

  // Acknowledged by the adapter, which is still waiting for the database.
  auto db = HeldAtAdapter(road, {"at-adapter"});
  // A result on its way to the cloud, which holds it.
  auto cloud = std::make_shared<Gate>();
  road.Reports().HoldBy(cloud);
  ASSERT_TRUE(road.SendQuery("at-cloud"));
  ASSERT_TRUE(cloud->WaitForWaiting(1, kWait));
  // Both command workers wait between forwarding attempts, one command queued.
  ASSERT_TRUE(road.SendQuery("forwarding-1", InProcessRoad::kGoneAdapterName));
  ASSERT_TRUE(road.SendQuery("forwarding-2", InProcessRoad::kGoneAdapterName));
  ASSERT_TRUE(road.WaitForBridgeLog("Adapter submission failed, retrying", "forwarding-1"));
  ASSERT_TRUE(road.WaitForBridgeLog("Adapter submission failed, retrying", "forwarding-2"));
  ASSERT_TRUE(road.SendQuery("queued"));
  ASSERT_TRUE(road.WaitForBridgeLog("SSE event received", "queued"));

  EXPECT_THAT(road.StopBridge(), testsupport::IsOk());
  // The adapter's result finds no bridge and is given up.
  db->Release();
  ASSERT_TRUE(road.WaitForAdapterLog("Failed to submit success response", "at-adapter"));

  road.Reports().HoldBy(nullptr);
  road.StartBridge();
  ASSERT_TRUE(road.Cloud().WaitForLiveStreams(2, kWait));

  EXPECT_EQ(Settle(road, {"at-adapter", "at-cloud", "forwarding-1", "forwarding-2", "queued"},
                   {"at-adapter", "at-cloud", "forwarding-1", "forwarding-2", "queued"}),
            std::vector<std::string>{});
}

TEST(RoadFaultTest, FullCommandPoolDropsOnlyWhatDoesNotFit) {
  InProcessRoad road;
  Open(road);
  // Eight workers each hold a failure report that the cloud does not answer yet.
  auto cloud = std::make_shared<Gate>();
  road.Reports().HoldBy(cloud);
  std::vector<std::string> sent;
  for (int i = 1; i <= 8; ++i) {
    sent.push_back("unknown-" + std::to_string(i));
    ASSERT_TRUE(road.SendQuery(sent.back(), InProcessRoad::kUnknownDestination));
  }
  ASSERT_TRUE(cloud->WaitForWaiting(8, kWait));
  for (int i = 1; i <= 8; ++i) {
    sent.push_back("queued-" + std::to_string(i));
    ASSERT_TRUE(road.SendQuery(sent.back()));
  }
  for (const char* id : {"dropped-1", "dropped-2"}) {
    sent.push_back(id);
    ASSERT_TRUE(road.SendQuery(id));
    ASSERT_TRUE(road.WaitForBridgeLog("Command pool full, event dropped", id));
  }
  EXPECT_EQ(road.BridgeLog().Count("Command pool full, event dropped"), 2u);

  cloud->Release();
  EXPECT_EQ(Settle(road, sent, {"dropped-1", "dropped-2"}), std::vector<std::string>{});
}

TEST(RoadFaultTest, FullResponsePoolRefusesAResultUntilTheAdapterGivesUp) {
  InProcessRoad road;
  Open(road);
  auto cloud = std::make_shared<Gate>();
  road.Reports().HoldBy(cloud);
  // Eight results held at the cloud by the response workers, eight queued.
  std::vector<std::string> sent;
  for (int i = 1; i <= 16; ++i) {
    sent.push_back("result-" + std::to_string(i));
    ASSERT_TRUE(road.SendQuery(sent.back()));
    ASSERT_TRUE(road.WaitForAdapterLog("Event processed successfully", sent.back()));
  }
  ASSERT_TRUE(cloud->WaitForWaiting(8, kWait));
  EXPECT_EQ(road.AdapterLog().Count("Failed to submit success response"), 0u);

  sent.push_back("refused");
  ASSERT_TRUE(road.SendQuery("refused"));
  ASSERT_TRUE(road.WaitForAdapterLog("Failed to submit success response", "refused"));
  EXPECT_TRUE(road.WaitForBridgeLog("Response pool saturated, rejecting submit", "refused"));

  cloud->Release();
  EXPECT_EQ(Settle(road, sent, {"refused"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace road
