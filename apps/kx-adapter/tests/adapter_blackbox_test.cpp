/*
 * Runs the built adapter as a process of its own and judges it from outside: by its HTTP answers,
 * exit status, standard error, log entries and the files it leaves. A serving test first shapes
 * the configuration or environment, then calls Start, posts events through the fake bridge and
 * reads what the fake bridge and database recorded. A 202 means only that the event was taken, so
 * outcomes are waited for before they are read. Tests that need an event still in progress hold
 * its database query at a gate.
 */
#include <csignal>
#include <thread>

#include "adapter_fixture.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/raw_tls_client.hpp"

namespace adapter::testing {
namespace {

using testsupport::FakeBridge;

// Errors found while loading carry this prefix. The failed client setup comes after loading, so
// its message starts without it.
const std::string kPrefix = "config error (path=/etc/halvern/kx-adapter/kx-adapter.yaml): ";

TEST_F(AdapterTest, ConfigurationErrorsEndTheStartWithStatusOne) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string want;  // start of standard error
  };
  // The first three are refused while loading, and the two spaces show that a blank corvane_ca
  // counts as missing. The last one loads, since the path is set, and fails only when the client
  // is built from the file.
  const std::vector<Case> cases = {
      {"no host", [](Json& c) { c["server"].erase("host"); },
       kPrefix + "missing server host: set YAML 'server.host' or ENV KX_ADAPTER_SERVER_HOST\n"},
      {"no corvane_ca", [](Json& c) { c["corvane_ca"] = "  "; },
       kPrefix + "missing corvane_ca in configuration\n"},
      {"no log dir", [](Json& c) { c.erase("log_dir"); },
       kPrefix + "missing log directory: set YAML 'log_dir' or ENV KX_ADAPTER_LOG_DIR\n"},
      {"corvane_ca missing", [](Json& c) { c["corvane_ca"] = "/nonexistent/ca.pem"; },
       "KX HTTP client setup: KX client TLS config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the change of the case before, so that each run has a single fault.
    adapter_->ResetConfig();
    c.change(Config());
    const auto r = RunToEnd();
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    // Compares only as many characters as want has, because the last case ends in a cause that is
    // not spelled out here. A shorter standard error simply fails the comparison.
    EXPECT_EQ(r.stderr_text.substr(0, c.want.size()), c.want) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "");
  }
  // Of the four runs only the last got as far as building the client, so the log holds one such
  // entry.
  EXPECT_EQ(Entries("KX HTTP client setup failed").size(), 1U);

  // Without any file the common checks fail first.
  std::filesystem::remove(ConfigFile());
  const auto r = testsupport::RunProcess(Options());
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(r.stderr_text, kPrefix +
                               "missing server host: set YAML 'server.host' or ENV "
                               "KX_ADAPTER_SERVER_HOST\n");
}

// With a configuration it would serve, any argument makes it say that it
// takes none and stop there: no log file, nothing in its working directory.
TEST_F(AdapterTest, ArgumentsAreRefusedWithStatusTwoAndNothingElseHappens) {
  adapter_->WriteConfig();
  testsupport::TempDir cwd("adapter-cwd");
  const std::vector<std::vector<std::string>> cases = {{"--help"}, {"x"}, {"-h", "--version"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    auto o = Options();
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // An empty directory of its own, so that a file written to a relative path would show in the
    // check at the end.
    o.working_dir = cwd.Path();
    const auto r = testsupport::RunProcess(std::move(o));
    EXPECT_TRUE(r.Exited(2)) << r.Describe();
    EXPECT_EQ(r.stderr_text,
              "kx-adapter: takes no arguments; configuration: "
              "/etc/halvern/kx-adapter/kx-adapter.yaml, unit: kx-adapter.service\n");
    EXPECT_EQ(r.stdout_text, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(adapter_->LogDir()));
  EXPECT_TRUE(std::filesystem::is_empty(cwd.Path()));
}

TEST_F(AdapterTest, AnAddressInUseIsAServiceError) {
  Start();
  testsupport::Sandbox second;
  // The second sandbox gets the first one's configuration, port included, while the first adapter
  // still holds that port. The JSON text can stand in the .yaml file because YAML reads it too.
  second.Dir().Write("etc-upper/halvern/kx-adapter/kx-adapter.yaml", Config().dump());
  const auto r = testsupport::RunProcess(second.Options(KX_ADAPTER_BIN, {}));
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  // rfind with position 0 tests for a prefix; the port and the system's reason that follow are
  // left open.
  EXPECT_EQ(r.stderr_text.rfind("service error: server error: listen tcp 127.0.0.1:", 0), 0U)
      << r.stderr_text;
}

TEST_F(AdapterTest, TheStartLogsTheEffectiveSizesAndOverrides) {
  // The spaces are deliberate: the value must be trimmed, giving 5 both as the effective size and
  // in the override entry.
  adapter_->Env()["KX_ADAPTER_QUEUE_SIZE"] = " 5 ";
  Config()["pool_size"] = 3;
  Start();
  ASSERT_TRUE(WaitForEntry("kx-adapter starting"));
  const auto start = Entries("kx-adapter starting")[0];
  EXPECT_EQ(start["module"], "lifecycle");
  EXPECT_EQ(start["pool_size"], 3);
  EXPECT_EQ(start["queue_size"], 5);
  EXPECT_EQ(start["addr"], "127.0.0.1:" + std::to_string(adapter_->Port()));
  EXPECT_EQ(start["config_file"], kConfigPath);
  EXPECT_EQ(start["bridge_submit_url"], bridge_.SubmitUrl());
  EXPECT_EQ(start["corvanedb_url"], db_.BaseUrl());
  const auto overrides = Entries("Config override from environment");
  ASSERT_EQ(overrides.size(), 1U);
  EXPECT_EQ(overrides[0]["env_var"], "KX_ADAPTER_QUEUE_SIZE");
  // The value before the override. The test sets no queue_size, so it is 0, which without the
  // variable would have become the default.
  EXPECT_EQ(overrides[0]["yaml_value"], "0");
  EXPECT_EQ(overrides[0]["env_value"], "5");
  // The shared certificate has under 31 whole days left.
  EXPECT_EQ(Entries("Server certificate expiring soon").size(), 1U);
  Proc().Signal(SIGTERM);
  // The first run must have ended before the fixture starts another on the same configuration.
  const auto r = Proc().Wait();
  EXPECT_TRUE(r.Exited(0)) << r.Describe();

  // Sizes below one take the defaults.
  adapter_->ResetConfig();
  Start();
  // The log still holds the entry of the first run, so this waits for two and reads the second.
  ASSERT_TRUE(WaitForEntry("kx-adapter starting", 2));
  const auto second = Entries("kx-adapter starting")[1];
  EXPECT_EQ(second["pool_size"], 8);
  // With the earlier override still in place this would be 5, so the reset has cleared the
  // environment as well as pool_size.
  EXPECT_EQ(second["queue_size"], 200);
}

TEST_F(AdapterTest, AClientWithoutTheBridgeCertificateIsRefused) {
  Start();
  testsupport::FetchOptions o;
  // The client trusts the server's certificate in every attempt here, so a failure comes from what
  // the client presents: first nothing, then a certificate of another CA.
  o.ca_pem = bridge_.Ca().CertPem();
  EXPECT_FALSE(testsupport::Fetch(Url("/healthz"), o).ok());
  auto other = testsupport::CertificateAuthority::Create("Other CA").Issue();
  o.cert_pem = other.cert_pem;
  o.key_pem = other.key_pem;
  EXPECT_FALSE(testsupport::Fetch(Url("/healthz"), o).ok());
  // The same request with the bridge's certificate succeeds, which shows that the certificate made
  // the difference and that the refusals did not stop the server.
  const auto ok = Get("/healthz");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
}

TEST_F(AdapterTest, BodiesPastTheLimitAreRefusedAndServingGoesOn) {
  Start();
  // The helper returns an empty string when all went as it should; other text would appear in the
  // failure message.
  EXPECT_EQ(testsupport::CheckBodiesRefused(
                adapter_->Port(),
                {bridge_.Ca().CertPem(), bridge_.Shared().cert_pem, bridge_.Shared().key_pem},
                "/bridge/v1/event"),
            "");
  EXPECT_EQ(Get("/healthz").status, 200);
}

TEST_F(AdapterTest, AnInventoryQueryEndToEnd) {
  auto nodes = testsupport::GenerateInventory(3);
  db_.SetNodes(nodes);
  Start();
  // The first part of an element selects what is queried and the rest names the field:
  // "nodes.report_timestamp" asks nodes for report_timestamp, "inventory.facts.os.family" asks
  // inventory for facts.os.family. Two different first parts therefore make two queries.
  const std::string data =
      R"({"version":"v1","parameters":[{"credentials":{"token":"corvanedb-token-1"},)"
      R"("query_elements":["nodes.report_timestamp","inventory.facts.os.family"]}]})";
  const auto posted = Post(FakeBridge::EventBody("ev-1", "query_corvanedb", data));
  ASSERT_TRUE(posted.ok()) << posted.error;
  EXPECT_EQ(posted.status, 202);
  // The answer to the post carries no result; that reaches the bridge later as a submission of its
  // own.
  EXPECT_EQ(posted.body, "");
  ASSERT_TRUE(bridge_.WaitForResponses(1, 20s)) << Log();

  auto queries = db_.Queries();
  ASSERT_EQ(queries.size(), 2U);
  std::vector<std::string> texts = {queries[0].text, queries[1].text};
  // Sorted so that the test does not depend on which query arrives first.
  std::sort(texts.begin(), texts.end());
  // Both queries also fetch certname, though the event did not ask for it, because the rows of one
  // node are joined by it.
  EXPECT_EQ(texts, (std::vector<std::string>{"inventory[certname, facts.os.family]",
                                             "nodes[certname, report_timestamp]"}));
  for (const auto& q : queries) {
    EXPECT_EQ(q.token, "corvanedb-token-1");
    EXPECT_EQ(q.content_type, "application/json");
  }

  const auto r = bridge_.Responses()[0];
  EXPECT_EQ(r.ID, "ev-1");
  EXPECT_EQ(r.Type, "response");
  EXPECT_EQ(r.Operation, "query_corvanedb");
  EXPECT_TRUE(r.Complete);
  EXPECT_TRUE(r.Success);
  const Json result = DataOf(r);
  EXPECT_EQ(result["status"]["result"], "SUCCESS");
  ASSERT_EQ(result["response"].size(), 3U);
  for (const auto& node : nodes) {
    // Json is an ordered type whose objects are equal only with their keys in the same order, so
    // the order written here is part of the check.
    Json want = {{"certname", node.certname},
                 {"inventory.facts.os.family", node.facts["os"]["family"]},
                 {"nodes.report_timestamp", node.fields["report_timestamp"]}};
    bool found = false;
    // Looks for the row anywhere in the response: the rows may come in any order, but the size
    // check above rules out extra ones.
    for (const auto& row : result["response"]) found = found || row == want;
    EXPECT_TRUE(found) << node.certname << " in " << result.dump();
  }
  ASSERT_TRUE(WaitForEntry("Event processed successfully"));
}

TEST_F(AdapterTest, TheCapabilitiesQuery) {
  // Has to be listening before the event is posted, because answering the capabilities query
  // includes asking the platform for its version.
  testsupport::FakePlatformStatus status(
      {.pki = &platform_, .port = testsupport::FakePlatformStatus::kDefaultPort});
  status.SetVersion("2023.8.1.12");
  Start();
  ASSERT_EQ(
      Post(FakeBridge::EventBody("caps", "capabilities_query", R"({"parameters":[]})")).status,
      202);
  ASSERT_TRUE(bridge_.WaitForResponses(1, 20s)) << Log();
  const auto r = bridge_.Responses()[0];
  EXPECT_EQ(r.Type, "management");
  EXPECT_EQ(r.Operation, "capabilities_query");
  EXPECT_TRUE(r.Success);
  const Json m = DataOf(r);
  // Only the first three parts of the version are reported: 2023.8.1.12 becomes 2023.8.1.
  EXPECT_EQ(m["metadata"]["version"], "2023.8.1");
  ASSERT_EQ(m["metadata"]["install_commands"].size(), 2U);
  EXPECT_EQ(m["metadata"]["install_commands"][1]["command"],
            "curl -k https://" + platform_.Host() + ":8140/packages/current/install.bash | bash");
  EXPECT_EQ(m["capabilities"], Json::parse(R"([{"name":"query_corvanedb","version":"v1"}])"));
  // The URL is the one the adapter builds from its own host and port at construction.
  EXPECT_EQ(m["adapters"], Json::parse(R"([{"id":"kx-adapter","url":"https://127.0.0.1:)" +
                                       std::to_string(adapter_->Port()) + R"("}])"));
  // One query asks the database and the platform server for their status once each.
  EXPECT_EQ(db_.StatusCount(), 1U);
  EXPECT_EQ(status.Count(), 1U);
}

TEST_F(AdapterTest, SimultaneousDeliveriesRunOnce) {
  auto gate = std::make_shared<testsupport::Gate>();
  // Holds the first query open, so that the repeat and the changed payload arrive while the event
  // is still in progress.
  db_.Inject({db_.Held(gate)});
  Start();
  const std::string body =
      FakeBridge::EventBody("dup", "query_corvanedb",
                            R"({"version":"v1","parameters":[{"query_elements":["nodes.x"]}]})");
  std::vector<std::thread> posts;
  // Atomic because both posting threads add to it.
  std::atomic<int> accepted{0};
  for (int i = 0; i < 2; ++i) {
    posts.emplace_back([&] {
      if (Post(body).status == 202) ++accepted;
    });
  }
  for (auto& t : posts) t.join();
  // A repeat with the same id and payload is accepted like the first, not reported as an error.
  // That it did not run again shows only in the counts at the end.
  EXPECT_EQ(accepted, 2);
  // Another payload under the same id while the first runs.
  const auto other = Post(FakeBridge::EventBody("dup", "query_corvanedb", R"({"version":"v2"})"));
  // The same id with other data is a conflict, not a repeat, and is refused at once.
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, R"({"error":"duplicate event ID with different payload"})");
  ASSERT_TRUE(gate->WaitForWaiting(1, 20s));
  gate->Release();
  ASSERT_TRUE(bridge_.WaitForResponses(1, 20s));
  // The counts are read only after the processing has been logged as done. One element means one
  // query per run, so a second run would make the query count 2.
  ASSERT_TRUE(WaitForEntry("Event processed successfully"));
  EXPECT_EQ(db_.QueryCount(), 1U);
  EXPECT_EQ(bridge_.SubmitCount(), 1U);
}

TEST_F(AdapterTest, AFullQueueAnEventExpiredInTheQueueAndOneExpiredOnArrival) {
  // With one worker and one queue slot the places are fixed: "in-hand" occupies the worker at the
  // gate, "queued" fills the slot, and "refused" finds no room.
  Config()["pool_size"] = 1;
  Config()["queue_size"] = 1;
  auto gate = std::make_shared<testsupport::Gate>();
  db_.Inject({db_.Held(gate)});
  Start();
  const std::string data = R"({"version":"v1","parameters":[{"query_elements":["nodes.x"]}]})";
  ASSERT_EQ(Post(FakeBridge::EventBody("in-hand", "query_corvanedb", data)).status, 202);
  // Until the worker has taken "in-hand", that event may still hold the only slot and "queued"
  // would be turned away in its place.
  ASSERT_TRUE(gate->WaitForWaiting(1, 20s));
  // Two seconds leave time to be accepted as valid, yet run out while the event waits behind the
  // gate.
  const auto soon = std::chrono::system_clock::now() + 2s;
  ASSERT_EQ(
      Post(FakeBridge::EventBody("queued", "query_corvanedb", data, FakeBridge::NotAfter(soon)))
          .status,
      202);
  const auto full = Post(FakeBridge::EventBody("refused", "query_corvanedb", data));
  // A full queue does not change the HTTP answer. The event is still accepted and the bridge
  // learns of the refusal from a failed response.
  EXPECT_EQ(full.status, 202);
  EXPECT_EQ(full.body, "");
  ASSERT_TRUE(bridge_.WaitForResponses(1, 20s));
  // Must be the one for "refused", as the other two can't be answered while the gate is shut.
  auto busy = bridge_.Responses()[0];
  EXPECT_EQ(busy.ID, "refused");
  EXPECT_FALSE(busy.Success);
  EXPECT_EQ(DataOf(busy)["error"], Json::parse(R"({"type":"Busy","message":"queue is full"})"));

  const auto expired =
      Post(FakeBridge::EventBody("late", "query_corvanedb", data, "2001-01-01T00:00:00+0000"));
  // An event already late on arrival is refused in the answer itself and gets no response through
  // the bridge, so three responses are expected below, not four.
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(expired.body, R"({"error":"event already expired"})");

  // Waits a second past the deadline, so that "queued" has surely expired when the worker gets to
  // it.
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return std::chrono::system_clock::now() > soon + 1s; }, 10s));
  gate->Release();
  ASSERT_TRUE(bridge_.WaitForResponses(3, 20s)) << Log();
  std::map<std::string, common::protocol::AdapterResponse> by_id;
  for (const auto& r : bridge_.Responses()) by_id[r.ID] = r;
  EXPECT_TRUE(by_id["in-hand"].Success);
  EXPECT_EQ(DataOf(by_id["queued"])["error"],
            Json::parse(R"({"type":"Expired","message":"event deadline has passed"})"));
  // Only "in-hand" reached the database; the expired event was answered without a query.
  EXPECT_EQ(db_.QueryCount(), 1U);
}

TEST_F(AdapterTest, ARefusedSubmissionIsTriedOnceAndLogged) {
  // Drops the replies set up so far, then has submissions answered with 400.
  bridge_.Submits().Clear().Respond(400);
  Start();
  ASSERT_EQ(Post(FakeBridge::EventBody("ev", "query_corvanedb",
                                       R"({"version":"v1","parameters":[{"query_elements":[]}]})"))
                .status,
            202);
  // The empty element list still counts as a success, so what fails here is the delivery of a good
  // result and not the query.
  ASSERT_TRUE(WaitForEntry("Failed to submit success response")) << Log();
  const auto failed = Entries("Failed to submit success response")[0];
  EXPECT_EQ(failed["error"], "submission rejected: status 400");
  EXPECT_EQ(failed["event_id"], "ev");
  // One submission shows that a 400 is taken as final and not tried again.
  EXPECT_EQ(bridge_.SubmitCount(), 1U);
}

TEST_F(AdapterTest, ADeregistrationRemovesTheAdapterAndStopsIt) {
  Start();
  // Gives the deregistration some state to remove, so that its absence later means something.
  adapter_->Box().Dir().Write("data/state.json", "{}");
  // The event's data is itself an envelope with its own operation and deadline, the latter far
  // enough ahead not to expire.
  const std::string envelope = R"({"destination":"kx-adapter","not-after":"2099-01-01T00:00:00Z",)"
                               R"("operation":"deregister","payload":null})";
  const auto posted = Post(FakeBridge::EventBody("bye", "deregister", envelope));
  EXPECT_EQ(posted.status, 202);
  // The test sends no signal: the process has to end by itself, through the stop function called
  // when the deregistration is complete.
  const auto r = adapter_->Release()->Wait();
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_FALSE(std::filesystem::exists(adapter_->Pki().ca));
  EXPECT_FALSE(std::filesystem::exists(adapter_->Pki().cert));
  EXPECT_FALSE(std::filesystem::exists(adapter_->Pki().key));
  // The one file of these that must survive, being the CA shared with the rest of the platform.
  EXPECT_TRUE(std::filesystem::exists(adapter_->CorvaneCaFile()));
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  EXPECT_FALSE(std::filesystem::exists(adapter_->Box().Dir() / "data/state.json"));
  const auto marker = adapter_->Box().Dir() / "data/.deregistered";
  ASSERT_TRUE(std::filesystem::exists(marker));
  // Compares the whole mode, so any right for the group or others fails the test.
  EXPECT_EQ(std::filesystem::status(marker).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(Entries("Deregister complete, initiating graceful shutdown").size(), 1U);
  EXPECT_EQ(Entries("service stopped").size(), 1U);
  // A deregistration sends no response to the bridge.
  EXPECT_EQ(bridge_.SubmitCount(), 0U);
}

TEST_F(AdapterTest, SigtermDuringAQueryStopsGracefully) {
  auto gate = std::make_shared<testsupport::Gate>();
  db_.Inject({db_.Held(gate)});
  Start();
  ASSERT_EQ(Post(FakeBridge::EventBody(
                     "ev", "query_corvanedb",
                     R"({"version":"v1","parameters":[{"query_elements":["nodes.x"]}]})"))
                .status,
            202);
  ASSERT_TRUE(gate->WaitForWaiting(1, 20s));
  ASSERT_TRUE(Proc().Signal(SIGTERM));
  // The gate is still shut while this waits, so the adapter must stop without the query ever being
  // answered. Opening it first would let the query finish and prove nothing.
  const auto r = adapter_->Release()->Wait();
  gate->Release();
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(Entries("service stopped").size(), 1U);
  EXPECT_EQ(Entries("Worker pool stopped").size(), 1U);
}

}  // namespace
}  // namespace adapter::testing
