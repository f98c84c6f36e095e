// Commands from the fake cloud through hv-bridge to an adapter and back: the
// forwarding, the failure kinds, the management operations and the stop while
// commands are in flight.

#include <signal.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/bridge_host.hpp"
#include "testsupport/fake_adapter.hpp"
#include "testsupport/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testsupport::BridgeHost;
using testsupport::FakeAdapter;

constexpr const char* kBin = HV_BRIDGE_BIN;

// Gives each test a host with a fake cloud and one adapter. The bridge isn't started in SetUp, so
// a test can first script the adapter's answers or change the host's files.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = BridgeHost::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    testsupport::FakeAdapterOptions o;
    // The adapter presents a certificate of the host and gets the host's authority to check the
    // bridge's own, whose subject a test then reads.
    o.server_leaf = host_.Shared();
    o.client_ca_pem = host_.Ca().CertPem();
    adapter_ = std::make_unique<FakeAdapter>(o);
    host_.WriteEtcFile("headers.yaml", "X-Tenant: t-1\n");
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when no bridge exists. Tests that have already
    // ended theirs reset the pointer, so it isn't signalled again.
    if (bridge_) {
      bridge_->Signal(SIGTERM);
      (void)bridge_->WaitFor(20s);
    }
  }

  // Starts the bridge with one adapter and waits until its stream is open.
  void StartBridge(testsupport::BridgeSettings s) {
    s.adapters = {{"adapter-1", adapter_->EventUrl()}};
    host_.WriteConfig(s);
    // The log is kept across starts on the same host. Counting the old lines before the start
    // makes a second one wait for its own: with one line there already, it waits for two.
    const auto started = host_.LogWith("SSE connection established").size();
    bridge_ = host_.Start(kBin);
    ASSERT_TRUE(host_.WaitForLog("SSE connection established", 15s, started + 1)) << Dump();
    ASSERT_TRUE(host_.WaitForServing(10s));
  }
  void StartBridge() { StartBridge(host_.Settings()); }

  // A failed assertion here leaves only this helper; the test goes on and fails at its next wait.
  void Send(const std::string& type, const std::string& id, const ordered_json& envelope) {
    ASSERT_TRUE(host_.Cloud().SendCommand(type, id, envelope));
  }
  // The n-th submission the cloud received, as JSON.
  ordered_json Submission(std::size_t n) {
    // n counts from zero, so submission 0 needs one arrival. A timeout marks the test as failed
    // without ending it, hence the bounds check before indexing.
    EXPECT_TRUE(host_.Cloud().WaitForSubmissions(n + 1, 20s)) << Dump();
    const auto all = host_.Cloud().Submissions();
    return n < all.size() ? all[n].Json() : ordered_json();
  }
  std::string Dump() const {
    std::string out;
    for (const auto& e : host_.Log()) out += e.dump() + "\n";
    return out;
  }
  // Resets the pointer so that the test can start another bridge and TearDown leaves the finished
  // one alone.
  testsupport::ProcessResult Term() {
    bridge_->Signal(SIGTERM);
    auto r = bridge_->WaitFor(20s);
    bridge_.reset();
    return r ? *r : testsupport::ProcessResult{};
  }

  // Members are destroyed in reverse order: the process first, then the adapter, and last the host
  // both of them use.
  BridgeHost host_;
  std::unique_ptr<FakeAdapter> adapter_;
  std::unique_ptr<testsupport::Process> bridge_;
};

// Follows one event the whole way: stream, adapter, a partial answer, the final result and the
// refusals after it.
TEST_F(CommandsTest, ACommandTravelsToTheAdapterAndItsResultToTheCloud) {
  StartBridge();
  Send("workload", "ev-1",
       testsupport::Envelope("adapter-1", "2031-01-02T03:04:05+02:00", "inventory_query",
                             ordered_json{{"query", "nodes"}}));
  ASSERT_TRUE(adapter_->WaitForRequests(1, 15s)) << Dump();
  const auto forwarded = adapter_->Log()[0];
  // Compares the exact text, so field order counts as well. The id is that of the stream event,
  // and the offset +02:00 goes out as +0200.
  EXPECT_EQ(
      forwarded.body,
      R"({"id":"ev-1","not-after":"2031-01-02T03:04:05+0200","operation":"inventory_query","data":{"query":"nodes"}})");
  // The bridge identified itself to the adapter with its client certificate.
  EXPECT_EQ(forwarded.client_cert_subject, "CN=bridge-host");
  EXPECT_EQ(forwarded.Header("X-Tenant"), "");  // the header file is for the cloud only

  // Not final yet: accepted, nothing goes to the cloud.
  EXPECT_EQ(
      host_.Post("/bridge/v1/submit", R"({"id":"ev-1","type":"response","complete":false})").status,
      202);
  const std::string result =
      R"({"id":"ev-1","type":"response","operation":"inventory_query","complete":true,"success":true,"data":{"rows":[1,2]}})";
  EXPECT_EQ(host_.Post("/bridge/v1/submit", result).status, 202);
  const auto sent = Submission(0);
  // The parsed JSON keeps its field order, so equal dumps mean that the result was passed on with
  // nothing added, dropped or moved.
  EXPECT_EQ(sent.dump(), result);
  EXPECT_EQ(host_.Cloud().Submissions()[0].Header("X-Tenant"), "t-1");
  EXPECT_EQ(host_.Cloud().Submissions()[0].Header("Content-Type"), "application/json");
  // The event is finished: another result for it is refused.
  EXPECT_EQ(host_.Post("/bridge/v1/submit", result).status, 400);
  EXPECT_EQ(host_.Post("/bridge/v1/submit", "not json").status, 400);
  // Neither the partial answer nor the two refused posts led to a submission.
  EXPECT_EQ(host_.Cloud().Submissions().size(), 1u);
}

// Covers three failures that are reported to the cloud and one that a retry gets over without a
// report.
TEST_F(CommandsTest, FailuresAreReportedWithTheirKind) {
  // Answers are used up in order by the requests that reach the adapter. The unknown and expired
  // events never do, so the 409 goes to "refused" and the dropped connections are left for
  // "retried".
  adapter_->Events()
      .Then(testsupport::Respond(409, R"({"error":"conflict"})"))
      // Dropped twice: a kept connection that dies is tried again by the
      // client itself, a fresh one that dies is the bridge's to retry.
      .Then(testsupport::CloseConnection())
      .Then(testsupport::CloseConnection())
      .Respond(202);
  StartBridge();
  struct Case {
    std::string id;
    ordered_json envelope;
    std::string kind, message;
  };
  const std::vector<Case> cases = {
      {"unknown", testsupport::Envelope("nowhere", testsupport::NotAfter(3600s), "q"),
       "UnknownDestination", R"(destination "nowhere" is not a registered adapter)"},
      {"expired", testsupport::Envelope("adapter-1", testsupport::NotAfter(-60s), "q"),
       "AdapterSubmissionError", "event expired (past not-after time)"},
      {"refused", testsupport::Envelope("adapter-1", testsupport::NotAfter(3600s), "q"),
       "AdapterSubmissionError", "adapter returned status 409"},
  };
  // Each report is awaited before the next command is sent, which ties submission i to case i even
  // though a pool handles the commands.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    Send("workload", cases[i].id, cases[i].envelope);
    const auto report = Submission(i);
    // For "refused" this also shows that a 409 is final: another attempt would have met the
    // dropped connections and then the 202.
    EXPECT_EQ(report.dump(),
              ordered_json(
                  {{"id", cases[i].id},
                   {"type", "response"},
                   {"complete", true},
                   {"success", false},
                   {"data", {{"error", {{"type", cases[i].kind}, {"message", cases[i].message}}}}}})
                  .dump());
    EXPECT_EQ(host_.Cloud().Submissions()[i].Header("X-Tenant"), "t-1");
  }
  // Adapter down once, then up: forwarded on the retry, nothing reported yet.
  Send("workload", "retried",
       testsupport::Envelope("adapter-1", testsupport::NotAfter(3600s), "q"));
  ASSERT_TRUE(host_.WaitForLog("Adapter submission succeeded after retry", 30s)) << Dump();
  // The count stays at three, since a 202 only means that the adapter took the event; its result
  // would come later as a post.
  EXPECT_EQ(host_.Cloud().Submissions().size(), cases.size());
  // Events that are not commands are only logged.
  host_.Cloud().SendEvent("ping", "p-1", "x");
  Send("", "typeless", testsupport::Envelope("nowhere", testsupport::NotAfter(3600s), "q"));
  // Two lines are expected, one for the ping and one for the event without a type. Taken as a
  // command, the latter would have produced a fourth report, because its destination is unknown.
  ASSERT_TRUE(host_.WaitForLog("Ignoring non-command SSE event", 10s, 2)) << Dump();
  EXPECT_EQ(host_.Cloud().Submissions().size(), cases.size());
}

// A management command addressed to the bridge is carried out by the bridge itself and reported
// with its operation name.
TEST_F(CommandsTest, UpdateHeadersReplacesTheHeaderFile) {
  StartBridge();
  Send("management", "m-1",
       testsupport::Envelope(
           "hv-bridge", testsupport::NotAfter(3600s), "update_headers",
           ordered_json{{"version", "1"}, {"parameters", {{{"headers", {{"X-Tenant", "t-2"}}}}}}}));
  auto report = Submission(0);
  EXPECT_EQ(
      report.dump(),
      R"({"id":"m-1","type":"management","operation":"update_headers","complete":true,"success":true,"data":{}})");
  // Reading the file right after the report arrives relies on the file being replaced before the
  // report is sent.
  EXPECT_EQ(testsupport::ReadFile(host_.EtcDir() / "headers.yaml"), "X-Tenant: t-2\n");
  // Framing headers are refused and the file stays.
  Send("management", "m-2",
       testsupport::Envelope("bridge-1", testsupport::NotAfter(3600s), "update_headers",
                             ordered_json{{"parameters", {{{"headers", {{"Host", "x"}}}}}}}));
  // This command was addressed to "bridge-1" and the one before to "hv-bridge"; the bridge answers
  // to both.
  report = Submission(1);
  EXPECT_EQ(report["success"], false);
  EXPECT_EQ(report["data"]["error"]["type"], "ExecutionError");
  // The new header is in use without a restart.
  EXPECT_EQ(host_.Cloud().Submissions()[1].Header("X-Tenant"), "t-2");
  EXPECT_EQ(testsupport::ReadFile(host_.EtcDir() / "headers.yaml"), "X-Tenant: t-2\n");
}

// Deregistering tells the adapter, reports to the cloud, removes the host's files and ends the
// process, with no signal from the test.
TEST_F(CommandsTest, DeregistrationEndsTheHost) {
  host_.WriteEtcFile("registration-token", "");
  // Without a token file the start skips registration.
  std::filesystem::remove(host_.EtcDir() / "registration-token");
  // A leftover file that has to be gone at the end, when the data directory is listed.
  testsupport::WriteFile(host_.DataDir() / "state.db", "x");
  StartBridge();
  Send(
      "management", "bye",
      testsupport::Envelope("hv-bridge", testsupport::NotAfter(3600s), "deregister",
                            ordered_json{{"version", "1"}, {"parameters", ordered_json::array()}}));
  const auto report = Submission(0);
  EXPECT_EQ(
      report.dump(),
      R"({"id":"bye","type":"management","operation":"deregister","complete":true,"success":true,"data":{}})");
  EXPECT_EQ(host_.Cloud().Submissions()[0].Header("X-Tenant"), "t-1");  // as before the removal
  // The exit comes from the shutdown callback. The pointer is reset before the assertions, so
  // TearDown has nothing left to stop.
  auto r = bridge_->WaitFor(20s);
  bridge_.reset();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Exited(0)) << r->Describe();

  ASSERT_EQ(adapter_->Log().size(), 1u);
  const auto told = adapter_->Log()[0].Json();
  EXPECT_EQ(told["id"], "bye");
  EXPECT_EQ(told["operation"], "deregister");
  // Here data still carries the destination, unlike a forwarded workload, whose data is just the
  // command's own.
  EXPECT_EQ(told["data"]["destination"], "hv-bridge");
  for (const char* gone : {"hv-bridge.yaml", "headers.yaml", "cloud-roots.pem"}) {
    EXPECT_FALSE(std::filesystem::exists(host_.EtcDir() / gone)) << gone;
  }
  EXPECT_FALSE(std::filesystem::exists(host_.Pki().cert));
  EXPECT_FALSE(std::filesystem::exists(host_.Pki().key));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(host_.DataDir())) {
    left.push_back(e.path().filename().string());
  }
  // Everything in the directory is cleared except the marker, which is all that remains.
  EXPECT_EQ(left, std::vector<std::string>{".deregistered"});
  EXPECT_EQ(host_.LogWith("service stopped").size(), 1u);
  EXPECT_EQ(host_.Cloud().Submissions().size(), 1u);
}

// Stops the bridge twice with a command unfinished: first while the adapter holds back its answer,
// then between two attempts.
TEST_F(CommandsTest, SigtermWithAStalledAdapterAndDuringARetryWait) {
  auto gate = std::make_shared<testsupport::Gate>();
  adapter_->Events().Then(testsupport::HeldBy(gate, testsupport::Respond(202)));
  StartBridge();
  Send("workload", "stalled",
       testsupport::Envelope("adapter-1", testsupport::NotAfter(3600s), "q"));
  ASSERT_TRUE(gate->WaitForWaiting(1, 15s)) << Dump();
  // Term waits 20 s, less than the 30 s limit of an adapter request, so the stop has to break off
  // the request instead of waiting for it to time out.
  auto r = Term();
  EXPECT_TRUE(r.Exited(0)) << r.Describe() << Dump();
  // Opened only now, so that the answer can't arrive before the bridge has ended.
  gate->Release();

  // One dropped connection is enough here: the new process has no kept connection, so the first
  // drop is already the bridge's to retry.
  adapter_->Events().Clear().Then(testsupport::CloseConnection());
  adapter_->Peer().ClearLog();
  StartBridge();
  Send("workload", "waiting",
       testsupport::Envelope("adapter-1", testsupport::NotAfter(3600s), "q"));
  ASSERT_TRUE(host_.WaitForLog("Adapter submission failed, retrying", 15s)) << Dump();
  r = Term();
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  // One line for each of the two runs, as they share the log.
  EXPECT_EQ(host_.LogWith("service stopped").size(), 2u);
}

}  // namespace
