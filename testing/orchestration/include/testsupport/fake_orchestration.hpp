#pragma once

// A scripted stand-in for the orchestration service, on the scripted HTTPS
// peer: the routes under /quorvant/v1 that the task and plan tools use, with
// complete URLs in every link, a job model whose state advances one step per
// read of the job document (or when the test says so), event pages linked by
// "next-events", catalogues of tasks and plans, and failures injected per
// route (statuses, bodies that are not JSON, held answers, dropped
// connections).
//
//   testsupport::FakeOrchestration service;
//   service.AddTask("package", {{"description", "Manage packages"}});
//   testsupport::JobScript job;
//   job.steps = {{"running", {testsupport::NodeEvent("web1", "running")}},
//                {"finished", {testsupport::NodeEvent("web1", "finished", {{"_output", "ok"}})}}};
//   job.nodes = {testsupport::NodeDocument("web1", "finished")};
//   service.QueueJob(job);
//   ... run the tool with service.ServiceUrl() and a CA file holding service.CaPem() ...
//   service.Requests();  // what the tool sent, in order
//
// Every member is safe to call from any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/https_peer.hpp"

namespace testsupport {

using Json = nlohmann::ordered_json;

// One step of a job: its state afterwards ("" keeps the state) and the events
// that happen with it.
struct JobStep {
  std::string state;
  std::vector<Json> events;
  // Seconds after the job's start at which the step's state was entered.
  std::optional<int> at_second;
};

struct JobScript {
  // Applied in order. With advance_per_read, each read of the job document
  // applies the next step before the answer; otherwise the test calls Advance.
  std::vector<JobStep> steps = {{"finished", {}, std::nullopt}};
  bool advance_per_read = true;
  // The node list ("/nodes") and the job's node_count.
  std::vector<Json> nodes;
  // Replaces the steps still pending once a stop is accepted.
  std::vector<JobStep> after_stop = {{"stopped", {}, std::nullopt}};
  // "running" of a stop answer; a negative value leaves the member out.
  int running_on_stop = 0;
  std::string owner = "ops1";
  // Time of the first status entry; later ones count seconds from it.
  std::string start_time = "2026-05-01T10:00:00Z";
};

// {"type": "node_<state>", "details": {"node": node[, "detail": detail]}}
Json NodeEvent(const std::string& node, const std::string& state,
               std::optional<Json> detail = std::nullopt);
// A node of the node list: {"name": name, "state": state}.
Json NodeDocument(const std::string& name, const std::string& state);

// A plan run: each read of its event pages adds the next batch of plan events.
struct PlanScript {
  std::vector<std::vector<Json>> batches;
};

class FakeOrchestration {
 public:
  static constexpr const char* kApiPrefix = "/quorvant/v1";
  static constexpr const char* kDefaultToken = "fake-orchestration-token";

  FakeOrchestration();
  ~FakeOrchestration();
  FakeOrchestration(const FakeOrchestration&) = delete;
  FakeOrchestration& operator=(const FakeOrchestration&) = delete;

  // What the tools configure as their service URL (no API prefix).
  [[nodiscard]] std::string ServiceUrl() const;
  // A complete URL of a path under the API prefix.
  [[nodiscard]] std::string ApiUrl(const std::string& path) const;
  // The CA that the tools must trust.
  [[nodiscard]] const std::string& CaPem() const;
  [[nodiscard]] HttpsPeer& Peer() { return *peer_; }

  // Requests without this X-Authentication value get the service's 401
  // invalid-token answer; an empty token accepts any.
  void SetToken(std::string token);
  // The "environment"/"name" of catalogues when the request names none.
  void SetDefaultEnvironment(std::string name);

  // Catalogue entries; the item's "permitted" and "description" only when set.
  void AddTask(const std::string& name, Json metadata, std::optional<bool> permitted = std::nullopt,
               std::optional<std::string> description = std::nullopt);
  void AddPlan(const std::string& name, Json metadata, std::optional<bool> permitted = std::nullopt,
               std::optional<std::string> description = std::nullopt);

  // The scripts of the next jobs that task submissions create, in order;
  // without one a job finishes at its first read.
  void QueueJob(JobScript script);
  // Creates a job directly (for plan steps); returns its id.
  int AddJob(JobScript script, Json options = Json::object());
  void QueuePlanRun(PlanScript script);
  // Applies the job's next step; false when none is left.
  bool Advance(int job_id);
  // The id the next job will get.
  [[nodiscard]] int NextJobId() const;
  [[nodiscard]] std::string JobUrl(int job_id) const;

  // These answers go out, in order, to the next requests of the route, before
  // its normal behaviour returns. Replaces answers injected earlier and not yet
  // used.
  void Inject(const std::string& method, const std::string& path, std::vector<Answer> answers);
  // The route's normal answer, held until the gate opens.
  [[nodiscard]] Answer Held(std::shared_ptr<Gate> gate);

  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  [[nodiscard]] std::size_t Count(const std::string& method, const std::string& path) const;

 private:
  struct Job;
  struct Plan;
  struct Catalogue;

  void AddCatalogueItem(const std::string& collection, const std::string& name, Json metadata,
                        std::optional<bool> permitted, std::optional<std::string> description);
  void Serve(common::server::RequestContext& c);
  void EnsureRoute(const std::string& method, const std::string& path);
  void ApplyStep(Job& job, const JobStep& step);
  Json JobDocument(const Job& job) const;
  void ServeTaskCommand(common::server::RequestContext& c);
  void ServeStop(common::server::RequestContext& c);
  void ServePlanRun(common::server::RequestContext& c);
  void ServeJob(common::server::RequestContext& c, const std::string& rest);
  void ServePlanEvents(common::server::RequestContext& c, const std::string& name);
  void ServeCatalogue(common::server::RequestContext& c, const std::string& collection,
                      const std::string& rest);
  int CreateJobLocked(JobScript script, Json options);

  std::unique_ptr<HttpsPeer> peer_;
  mutable std::mutex mu_;
  std::string token_ = kDefaultToken;
  std::string default_environment_ = "production";
  std::map<std::string, std::vector<Json>> catalogues_;  // "tasks"/"plans" -> documents
  std::vector<JobScript> queued_jobs_;
  std::vector<PlanScript> queued_plans_;
  std::map<int, std::unique_ptr<Job>> jobs_;
  std::map<std::string, std::unique_ptr<Plan>> plans_;
  int next_job_id_ = 1;
  int next_plan_id_ = 1;
  std::set<std::pair<std::string, std::string>> routes_;
};

}  // namespace testsupport
