/*
 * Checks the fake service over real HTTPS, so that tests built on it can rely on its scripted
 * jobs, tasks and errors. Where needed, a test first prepares service_ with a queued JobScript, a
 * task or an injected answer, then sends requests through Fetch and compares what comes back. A
 * job's state depends on how often it is read, so the order and number of requests matter.
 */
#include "testsupport/fake_orchestration.hpp"

#include <gtest/gtest.h>

#include "testsupport/https_client.hpp"
#include "testsupport/matchers.hpp"

namespace testsupport {
namespace {

class FakeOrchestrationTest : public ::testing::Test {
 protected:
  // Takes a full URL, unlike Post, because ids and page links in the answers are already complete.
  FetchResult Get(const std::string& url) {
    FetchOptions options;
    options.ca_pem = service_.CaPem();
    options.headers = {std::string("X-Authentication: ") + FakeOrchestration::kDefaultToken};
    return Fetch(url, options);
  }
  FetchResult Post(const std::string& path, const Json& body) {
    FetchOptions options;
    options.method = "POST";
    options.body = body.dump();
    options.ca_pem = service_.CaPem();
    options.headers = {std::string("X-Authentication: ") + FakeOrchestration::kDefaultToken,
                       "Content-Type: application/json"};
    return Fetch(service_.ApiUrl(path), options);
  }

  FakeOrchestration service_;
};

TEST_F(FakeOrchestrationTest, JobAdvancesPerReadAndPagesLinkOn) {
  JobScript script;
  // Each read of the job enters the next step, so the first Get shows "running" and the second
  // "finished". The 5 comes back as the seconds of the second step's enter_time.
  script.steps = {{"running", {NodeEvent("web1", "running")}, std::nullopt},
                  {"finished", {NodeEvent("web1", "finished", Json{{"_output", "ok"}})}, 5}};
  script.nodes = {NodeDocument("web1", "finished")};
  service_.QueueJob(script);

  auto submitted = Post("/command/task", Json{{"task", "echo"}});
  ASSERT_TRUE(submitted.ok()) << submitted.error;
  ASSERT_EQ(submitted.status, 202);
  const std::string job_url = Json::parse(submitted.body)["job"]["id"];
  EXPECT_EQ(job_url, service_.JobUrl(1));

  auto job = Json::parse(Get(job_url).body);
  EXPECT_EQ(job["status"].back()["state"], "running");
  EXPECT_EQ(job["options"]["task"], "echo");
  // Reading events does not advance the job: one job read so far means one event here.
  auto page = Json::parse(Get(job_url + "/events").body);
  ASSERT_EQ(page["items"].size(), 1U);
  job = Json::parse(Get(job_url).body);
  EXPECT_EQ(job["status"].back()["state"], "finished");
  EXPECT_EQ(job["status"].back()["enter_time"], "2026-05-01T10:00:05Z");
  // Follows the link from the first page, so just the event added since then is expected, not
  // both.
  page = Json::parse(Get(page["next-events"]["id"].get<std::string>()).body);
  ASSERT_EQ(page["items"].size(), 1U);
  EXPECT_EQ(page["items"][0]["type"], "node_finished");
  EXPECT_EQ(Json::parse(Get(job_url + "/nodes").body)["items"].size(), 1U);
}

TEST_F(FakeOrchestrationTest, StopSwitchesToTheStopSteps) {
  JobScript script;
  // No stop steps are scripted here, yet the read after the stop expects "stopped": the fake
  // supplies that by default.
  script.steps = {{"running", {}, std::nullopt}};
  script.running_on_stop = 3;
  service_.QueueJob(script);
  ASSERT_EQ(Post("/command/task", Json{{"task", "t"}}).status, 202);
  EXPECT_EQ(Json::parse(Get(service_.JobUrl(1)).body)["status"].back()["state"], "running");
  auto stop = Post("/command/stop", Json{{"job", "1"}});
  EXPECT_EQ(Json::parse(stop.body)["job"]["nodes"]["running"], 3);
  EXPECT_EQ(Json::parse(Get(service_.JobUrl(1)).body)["status"].back()["state"], "stopped");
}

TEST_F(FakeOrchestrationTest, InjectedAnswersComeFirstThenTheNormalOne) {
  service_.AddTask("package", Json{{"description", "Manage packages"}}, true, "Manage packages");
  // A single answer is injected, so the first request uses it up and the second gets the real
  // list.
  service_.Inject("GET", "/quorvant/v1/tasks", {Respond(502, "<html>bad gateway</html>")});
  auto first = Get(service_.ApiUrl("/tasks"));
  EXPECT_EQ(first.status, 502);
  EXPECT_EQ(first.body, "<html>bad gateway</html>");
  auto second = Get(service_.ApiUrl("/tasks?environment=dev&"));
  ASSERT_EQ(second.status, 200);
  const auto list = Json::parse(second.body);
  EXPECT_EQ(list["environment"]["name"], "dev");
  EXPECT_EQ(list["items"][0]["id"], service_.ApiUrl("/tasks/package"));
  EXPECT_EQ(Json::parse(Get(service_.ApiUrl("/tasks/package")).body)["metadata"]["description"],
            "Manage packages");
}

TEST_F(FakeOrchestrationTest, RefusesAWrongToken) {
  FetchOptions options;
  // The CA is the right one, so the handshake succeeds and the 401 comes from the token check.
  options.ca_pem = service_.CaPem();
  options.headers = {"X-Authentication: other"};
  auto answer = Fetch(service_.ApiUrl("/tasks"), options);
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(Json::parse(answer.body)["kind"], "corvaneworks.rbac/invalid-token");
}

}  // namespace
}  // namespace testsupport
