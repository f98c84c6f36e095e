// Faults on the whole road with the built programs and their real time
// constants: hv-bridge and kx-adapter in private mount namespaces between the
// fake cloud and the fake platform. Few and slow on purpose; the cases in
// faults_test.cpp cover the same faults in milliseconds.

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "in_process_road.hpp"
#include "testsupport/road.hpp"

namespace road {
namespace {

using testsupport::Gate;
using testsupport::Road;
using Service = Road::Service;

constexpr std::chrono::milliseconds kExit = 20s;

// Every submission the cloud received counts as taken: these tests never
// let it refuse one.
TakenReports Taken(const Road& road) {
  TakenReports taken;
  for (const auto& [id, records] : road.ReceivedById()) {
    taken[id] = static_cast<int>(records.size());
  }
  return taken;
}

bool SendQuery(Road& road, const std::string& id) {
  return road.SendQuery(id, Road::QueryPayload({"nodes.x"}));
}

// The payload of a command event that the stream cuts before its end.
std::string EventBytes(const std::string& id) {
  return testsupport::SseEvent(
      "workload", id,
      testsupport::Base64Encode(testsupport::Envelope(Road::kAdapterName,
                                                      testsupport::NotAfter(60s), "query_corvanedb",
                                                      Road::QueryPayload({"nodes.x"}))
                                    .dump()));
}
std::string CutEventBytes(const std::string& id) {
  std::string bytes = EventBytes(id);
  bytes.pop_back();  // the empty line that would end the event
  return bytes;
}

// Commands whose database queries wait at the returned gate.
std::shared_ptr<Gate> HeldAtAdapter(Road& road, const std::vector<std::string>& ids) {
  auto gate = std::make_shared<Gate>();
  road.Database().Inject(std::vector<testsupport::Answer>(ids.size(), road.Database().Held(gate)));
  for (const auto& id : ids) EXPECT_TRUE(SendQuery(road, id));
  EXPECT_TRUE(gate->WaitForWaiting(static_cast<int>(ids.size()), kWait)) << road.Dump();
  return gate;
}

// Processes this test process still has as children (orphans of the services
// come here: the test is their subreaper).
std::vector<std::string> Children() {
  std::vector<std::string> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (std::string pid; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

// Every file below the services' directories.
std::set<std::string> Files(Road& road) {
  std::set<std::string> files;
  for (const std::filesystem::path& dir :
       {road.Bridge().EtcDir(), road.Bridge().DataDir(), road.Bridge().LogDir(),
        road.Adapter().ConfigFile().parent_path(), road.Adapter().DataDir(),
        road.Adapter().LogDir()}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory()) files.insert(it->path().string());
    }
  }
  return files;
}

TEST(RoadFaultBlackboxSlow, AdapterKilledWithCommandsInFlightIsStartedAgain) {
  if (auto why = Road::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Road road;
  road.AdapterConfig()["pool_size"] = 2;
  ASSERT_EQ(road.Start(), "");
  auto db = HeldAtAdapter(road, {"in-hand-1", "in-hand-2"});
  ASSERT_TRUE(SendQuery(road, "queued"));
  ASSERT_TRUE(road.WaitForLog(Service::kAdapter, "Event queued", kWait, 3)) << road.Dump();

  ASSERT_TRUE(road.Signal(Service::kAdapter, SIGKILL));
  const auto killed = road.WaitForExit(Service::kAdapter, kExit);
  ASSERT_TRUE(killed.has_value());
  EXPECT_TRUE(killed->Signaled(SIGKILL)) << killed->Describe();
  ASSERT_TRUE(SendQuery(road, "while-down"));
  ASSERT_TRUE(road.WaitForLog(Service::kBridge, "Adapter submission failed, retrying", kWait))
      << road.Dump();
  // As systemd restarts it; the bridge's next attempt (1 s or 5 s later) gets through.
  ASSERT_EQ(road.Start(Service::kAdapter), "");
  ASSERT_TRUE(road.WaitForReceived("while-down", kWait)) << road.Dump();
  ASSERT_TRUE(SendQuery(road, "after"));
  ASSERT_TRUE(road.WaitForReceived("after", kWait)) << road.Dump();

  EXPECT_TRUE(road.ReceivedFor("while-down")[0].success);
  EXPECT_EQ(CheckReports(Taken(road), {"in-hand-1", "in-hand-2", "queued", "while-down", "after"},
                         {"in-hand-1", "in-hand-2", "queued"}),
            std::vector<std::string>{});
}

TEST(RoadFaultBlackbox, SigtermMidFlightEndsEachServiceCleanly) {
  if (auto why = Road::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Road road;
  road.AdapterConfig()["pool_size"] = 1;
  ASSERT_EQ(road.Start(), "");
  const auto before = Files(road);

  // The adapter holds one command in hand and one queued.
  auto db = HeldAtAdapter(road, {"in-hand"});
  ASSERT_TRUE(SendQuery(road, "queued"));
  ASSERT_TRUE(road.WaitForLog(Service::kAdapter, "Event queued", kWait, 2)) << road.Dump();
  ASSERT_TRUE(road.Signal(Service::kAdapter, SIGTERM));
  const auto adapter = road.WaitForExit(Service::kAdapter, kExit);
  ASSERT_TRUE(adapter.has_value());
  EXPECT_TRUE(adapter->Exited(0)) << adapter->Describe();

  // The bridge waits between forwarding attempts to the adapter that is gone.
  ASSERT_TRUE(SendQuery(road, "forwarding"));
  ASSERT_TRUE(road.WaitForLog(Service::kBridge, "Adapter submission failed, retrying", kWait))
      << road.Dump();
  ASSERT_TRUE(road.Signal(Service::kBridge, SIGTERM));
  const auto bridge = road.WaitForExit(Service::kBridge, kExit);
  ASSERT_TRUE(bridge.has_value());
  EXPECT_TRUE(bridge->Exited(0)) << bridge->Describe();

  for (auto service : {Service::kAdapter, Service::kBridge}) {
    EXPECT_EQ(road.LogWith(service, "service stopped").size(), 1u) << road.Dump();
  }
  EXPECT_EQ(Children(), std::vector<std::string>{});
  std::vector<std::string> added;
  for (const auto& f : Files(road)) {
    if (before.count(f) == 0 && std::filesystem::path(f).extension() != ".log") added.push_back(f);
  }
  EXPECT_EQ(added, std::vector<std::string>{});
  EXPECT_EQ(CheckReports(Taken(road), {"in-hand", "queued", "forwarding"},
                         {"in-hand", "queued", "forwarding"}),
            std::vector<std::string>{});
}

TEST(RoadFaultBlackboxSlow, StreamDroppedThenSilentLosesOnlyTheCutEvents) {
  if (auto why = Road::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Road road;
  road.BridgeConfig().sse_idle_timeout = "2s";
  ASSERT_EQ(road.Start(), "");
  ASSERT_TRUE(SendQuery(road, "before"));
  ASSERT_TRUE(road.Cloud().Push(EventBytes("last") + CutEventBytes("cut-by-drop")));
  road.Cloud().AbortStream();
  ASSERT_TRUE(road.Cloud().WaitForLiveStreams(2, kWait)) << road.Dump();
  ASSERT_TRUE(road.Cloud().Push(CutEventBytes("cut-by-silence")));
  ASSERT_TRUE(road.Cloud().WaitForLiveStreams(3, kWait)) << road.Dump();
  ASSERT_TRUE(SendQuery(road, "after"));
  for (const char* id : {"before", "last", "after"}) {
    ASSERT_TRUE(road.WaitForReceived(id, kWait)) << id << road.Dump();
  }

  EXPECT_FALSE(road.LogWith(Service::kBridge,
                            "SSE idle timeout exceeded, closing connection to force reconnect")
                   .empty());
  EXPECT_EQ(CheckReports(Taken(road), {"before", "last", "cut-by-drop", "cut-by-silence", "after"},
                         {"cut-by-drop", "cut-by-silence"}),
            std::vector<std::string>{});
}

TEST(RoadFaultBlackboxSlow, CloudAnswering503LosesTheResultAndRetriesTheReport) {
  if (auto why = Road::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Road road;
  // The result's one attempt and the report's first two are refused.
  road.Cloud().SubmissionAnswers().Respond(503).Respond(503).Respond(503).Respond(200);
  ASSERT_EQ(road.Start(), "");
  ASSERT_TRUE(SendQuery(road, "result"));
  ASSERT_TRUE(road.WaitForLog(Service::kBridge, "Failed to submit response to cloud", kWait))
      << road.Dump();
  ASSERT_TRUE(road.Send("workload", "report",
                        testsupport::Envelope("nowhere", testsupport::NotAfter(60s),
                                              "query_corvanedb", Road::QueryPayload({"nodes.x"}))));
  // Delivered at the third attempt, after the waits of 1 s and 5 s.
  ASSERT_TRUE(road.WaitForLog(Service::kBridge, "Failure submission succeeded after retry", kWait))
      << road.Dump();
  ASSERT_TRUE(SendQuery(road, "after"));
  ASSERT_TRUE(road.WaitForReceived("after", kWait)) << road.Dump();

  EXPECT_EQ(road.ReceivedFor("result").size(), 1u);
  const auto report = road.ReceivedFor("report");
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[2].error_type, "UnknownDestination");
  TakenReports taken = Taken(road);
  taken["result"] = 0;  // refused
  taken["report"] = 1;  // refused twice, then taken
  EXPECT_EQ(CheckReports(taken, {"result", "report", "after"}, {"result"}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace road
