/*
 * Plays the orchestration API from scripts kept in memory: jobs, plan runs and catalogue items.
 * Test calls and tool submissions fill the maps, and the normal answer of a route is Serve, which
 * checks the token and passes the request to one handler by method and path. Polling drives
 * progress, since reading a job document can apply its next step and reading a plan run's events
 * adds its next batch. mu_ guards the token, scripts, maps, ids and route set; it is not
 * recursive, so EnsureRoute, which locks it, must be called with it released. JobUrl and ApiUrl
 * take no lock and can be used under it.
 */
#include "testsupport/fake_orchestration.hpp"

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "testsupport/log_archive.hpp"

namespace testsupport {
namespace {

using common::server::RequestContext;

constexpr const char* kJobsPrefix = "/quorvant/v1/jobs/";
constexpr const char* kPlanJobsPrefix = "/quorvant/v1/plan_jobs/";

// compare cuts the count down to the length of text, so a text shorter than prefix is simply
// unequal and nothing throws.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// "YYYY-MM-DDTHH:MM:SSZ" plus seconds, in UTC.
std::string AddSeconds(const std::string& time, int seconds) {
  std::tm tm{};
  if (::strptime(time.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) {
    throw std::invalid_argument("bad time " + time);
  }
  // timegm reads the fields as UTC whatever TZ the test runs under, and adding to the time_t
  // carries into minutes, hours and days: "2026-05-01T10:00:00Z" plus 75 gives
  // "2026-05-01T10:01:15Z".
  const std::time_t shifted = ::timegm(&tm) + seconds;
  std::tm out{};
  ::gmtime_r(&shifted, &out);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &out);
  return text;
}

// Index of the first event a page shows, taken from "start" in the query; a request without it
// reads from the first event.
std::size_t StartOf(const RequestContext& c) {
  const std::string start = c.Query("start");
  return start.empty() ? 0 : static_cast<std::size_t>(std::stoul(start));
}

}  // namespace

struct FakeOrchestration::Job {
  int id = 0;
  JobScript script;
  Json options;
  std::size_t next_step = 0;
  // Starts as a copy of script.steps and is used up from the front; an accepted stop swaps in
  // script.after_stop.
  std::vector<JobStep> pending;  // steps not yet applied
  std::string state = "new";
  // One entry per state entered, beginning with "new"; a step that keeps the state adds none.
  Json status = Json::array();
  // Grows at the end only, so an index handed out in a "next-events" link keeps pointing at the
  // same place.
  std::vector<Json> events;
  // Counts every applied step, even one that keeps the state, because it is also the default enter
  // time in seconds.
  int steps_taken = 0;
};

struct FakeOrchestration::Plan {
  std::string name;
  PlanScript script;
  // Index of the batch that the next read adds; equal to batches.size() once all are out.
  std::size_t next_batch = 0;
  std::vector<Json> events;
};

Json NodeEvent(const std::string& node, const std::string& state, std::optional<Json> detail) {
  // The double braces matter: a list of key/value pairs becomes an object, while {"node", node}
  // alone would become a two-element array.
  Json details = {{"node", node}};
  if (detail) details["detail"] = *detail;
  return Json{{"type", "node_" + state}, {"details", details}};
}

Json NodeDocument(const std::string& name, const std::string& state) {
  return Json{{"name", name}, {"state", state}};
}

FakeOrchestration::FakeOrchestration() {
  DeclareSecret(token_);
  PeerOptions options;
  // Tools identify themselves by the X-Authentication header, so they need no client certificate.
  options.require_client_cert = false;
  peer_ = std::make_unique<HttpsPeer>(options);
  // These paths are fixed; those of single items, jobs and plan runs get their routes when they
  // are created.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/command/task"},
                                                        {"POST", "/command/stop"},
                                                        {"POST", "/command/plan_run"},
                                                        {"GET", "/tasks"},
                                                        {"GET", "/plans"}}) {
    EnsureRoute(method, kApiPrefix + path);
  }
}

// Members are destroyed in reverse order, so peer_, declared first, would outlive the mutex and
// maps its handlers use. Stopping it here comes before any of that.
FakeOrchestration::~FakeOrchestration() { peer_->Stop(); }

std::string FakeOrchestration::ServiceUrl() const { return peer_->BaseUrl(); }

std::string FakeOrchestration::ApiUrl(const std::string& path) const {
  return peer_->BaseUrl() + kApiPrefix + path;
}

const std::string& FakeOrchestration::CaPem() const { return peer_->CaPem(); }

void FakeOrchestration::SetToken(std::string token) {
  // Must precede the move below, after which token no longer holds a dependable value.
  DeclareSecret(token);
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FakeOrchestration::SetDefaultEnvironment(std::string name) {
  std::lock_guard lock(mu_);
  default_environment_ = std::move(name);
}

void FakeOrchestration::AddTask(const std::string& name, Json metadata,
                                std::optional<bool> permitted,
                                std::optional<std::string> description) {
  AddCatalogueItem("tasks", name, std::move(metadata), permitted, std::move(description));
}

void FakeOrchestration::AddPlan(const std::string& name, Json metadata,
                                std::optional<bool> permitted,
                                std::optional<std::string> description) {
  AddCatalogueItem("plans", name, std::move(metadata), permitted, std::move(description));
}

void FakeOrchestration::AddCatalogueItem(const std::string& collection, const std::string& name,
                                         Json metadata, std::optional<bool> permitted,
                                         std::optional<std::string> description) {
  const std::string path = "/" + collection + "/" + name;
  // The id is the complete URL of the item's own document, on the same path that gets a route
  // below, so a tool can follow it from the list.
  Json item = {{"id", ApiUrl(path)}, {"name", name}, {"metadata", std::move(metadata)}};
  if (permitted) item["permitted"] = *permitted;
  if (description) item["description"] = *description;
  {
    std::lock_guard lock(mu_);
    catalogues_[collection].push_back(item);
  }
  EnsureRoute("GET", kApiPrefix + path);
}

void FakeOrchestration::QueueJob(JobScript script) {
  std::lock_guard lock(mu_);
  queued_jobs_.push_back(std::move(script));
}

int FakeOrchestration::AddJob(JobScript script, Json options) {
  int id = 0;
  {
    std::lock_guard lock(mu_);
    id = CreateJobLocked(std::move(script), std::move(options));
  }
  const std::string base = kJobsPrefix + std::to_string(id);
  for (const auto& path : {base, base + "/events", base + "/nodes"}) EnsureRoute("GET", path);
  return id;
}

// The caller holds mu_ and, after releasing it, adds the job's routes. The job starts in "new",
// entered at start_time, with no step applied.
int FakeOrchestration::CreateJobLocked(JobScript script, Json options) {
  auto job = std::make_unique<Job>();
  job->id = next_job_id_++;
  // Copied before script is moved away on the next line.
  job->pending = script.steps;
  job->script = std::move(script);
  job->options = std::move(options);
  job->status.push_back({{"state", "new"}, {"enter_time", job->script.start_time}});
  // Saved first, since job is null once it has moved into the map.
  const int id = job->id;
  jobs_[id] = std::move(job);
  return id;
}

void FakeOrchestration::QueuePlanRun(PlanScript script) {
  std::lock_guard lock(mu_);
  queued_plans_.push_back(std::move(script));
}

bool FakeOrchestration::Advance(int job_id) {
  std::lock_guard lock(mu_);
  const auto found = jobs_.find(job_id);
  if (found == jobs_.end() || found->second->pending.empty()) return false;
  Job& job = *found->second;
  // A copy, because the erase below invalidates a reference to the front element.
  const JobStep step = job.pending.front();
  job.pending.erase(job.pending.begin());
  ApplyStep(job, step);
  return true;
}

int FakeOrchestration::NextJobId() const {
  std::lock_guard lock(mu_);
  return next_job_id_;
}

std::string FakeOrchestration::JobUrl(int job_id) const {
  return peer_->BaseUrl() + kJobsPrefix + std::to_string(job_id);
}

void FakeOrchestration::Inject(const std::string& method, const std::string& path,
                               std::vector<Answer> answers) {
  {
    std::lock_guard lock(mu_);
    // Marks the route as present, so answers can be injected for a path that does not exist yet,
    // such as that of the job NextJobId announces. The later EnsureRoute then returns early and
    // adds no second handler.
    routes_.insert({method, path});
  }
  auto& script = peer_->Route(method, path).Clear();
  for (auto& answer : answers) script.Then(std::move(answer));
  // Comes last so that normal behaviour follows the injected answers; with an empty list it is
  // restored at once.
  script.Then(Handle([this](RequestContext& c) { Serve(c); }));
}

// Registers nothing itself: the answer takes effect once passed to Inject. It captures this, so it
// must not be used after the service is gone.
Answer FakeOrchestration::Held(std::shared_ptr<Gate> gate) {
  return HeldBy(std::move(gate), Handle([this](RequestContext& c) { Serve(c); }));
}

std::vector<RecordedRequest> FakeOrchestration::Requests() const { return peer_->Log(); }

std::size_t FakeOrchestration::Count(const std::string& method, const std::string& path) const {
  return peer_->Count(HttpsPeer::Match(method, path));
}

void FakeOrchestration::EnsureRoute(const std::string& method, const std::string& path) {
  {
    std::lock_guard lock(mu_);
    // insert reports false for a known route, which keeps its present answers, injected ones
    // included.
    if (!routes_.insert({method, path}).second) return;
  }
  peer_->Route(method, path).Then(Handle([this](RequestContext& c) { Serve(c); }));
}

// The caller holds mu_. An empty or unchanged state adds no status entry, but the step still
// counts and its events are still appended.
void FakeOrchestration::ApplyStep(Job& job, const JobStep& step) {
  ++job.steps_taken;
  if (!step.state.empty() && step.state != job.state) {
    job.state = step.state;
    // Without at_second the step's number is used: "running" then "finished" from 10:00:00 are
    // entered at 10:00:01 and 10:00:02.
    job.status.push_back({{"state", step.state},
                          {"enter_time", AddSeconds(job.script.start_time,
                                                    step.at_second.value_or(job.steps_taken))}});
  }
  job.events.insert(job.events.end(), step.events.begin(), step.events.end());
}

// The caller holds mu_, as the job's state and status change under it. Events and nodes appear as
// links, which lead to the routes made with the job.
Json FakeOrchestration::JobDocument(const Job& job) const {
  const std::string url = JobUrl(job.id);
  return Json{{"id", url},
              {"name", std::to_string(job.id)},
              {"state", job.state},
              {"command", "task"},
              {"options", job.options},
              {"owner", {{"login", job.script.owner}, {"id", "42"}}},
              {"node_count", job.script.nodes.size()},
              {"nodes", {{"id", url + "/nodes"}}},
              {"events", {{"id", url + "/events"}}},
              {"status", job.status}};
}

void FakeOrchestration::Serve(RequestContext& c) {
  {
    // Held for the token check only, because the handlers below lock mu_ again.
    std::lock_guard lock(mu_);
    if (!token_.empty() && c.GetHeader("X-Authentication") != token_) {
      c.JSON(401, Json{{"kind", "corvaneworks.rbac/invalid-token"},
                       {"msg", "The provided token is invalid."}});
      return;
    }
  }
  const std::string& path = c.Path();
  const std::string api = kApiPrefix;
  if (c.Method() == "POST" && path == api + "/command/task") return ServeTaskCommand(c);
  if (c.Method() == "POST" && path == api + "/command/stop") return ServeStop(c);
  if (c.Method() == "POST" && path == api + "/command/plan_run") return ServePlanRun(c);
  if (c.Method() == "GET" && StartsWith(path, kJobsPrefix)) {
    return ServeJob(c, path.substr(std::string(kJobsPrefix).size()));
  }
  if (c.Method() == "GET" && StartsWith(path, kPlanJobsPrefix)) {
    std::string rest = path.substr(std::string(kPlanJobsPrefix).size());
    const std::string suffix = "/events";
    // The size test demands a non-empty name before "/events": "3/events" yields "3".
    if (rest.size() > suffix.size() &&
        rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return ServePlanEvents(c, rest.substr(0, rest.size() - suffix.size()));
    }
  }
  for (const std::string collection : {"tasks", "plans"}) {
    const std::string base = api + "/" + collection;
    // The slash in the second test keeps a path like "/tasksx" out. The handler gets "" for the
    // list or "/package" for one item.
    if (c.Method() == "GET" && (path == base || StartsWith(path, base + "/"))) {
      return ServeCatalogue(c, collection, path.substr(base.size()));
    }
  }
  c.String(404, "404 page not found");
}

void FakeOrchestration::ServeTaskCommand(RequestContext& c) {
  Json body;
  try {
    body = Json::parse(c.Body());
  } catch (const nlohmann::json::exception& e) {
    c.JSON(400, Json{{"kind", "corvaneworks.validators/validation-error"}, {"msg", e.what()}});
    return;
  }
  int id = 0;
  {
    std::lock_guard lock(mu_);
    JobScript script;
    // With nothing queued, the default script stays: a single step to "finished", applied at the
    // first read.
    if (!queued_jobs_.empty()) {
      script = std::move(queued_jobs_.front());
      queued_jobs_.erase(queued_jobs_.begin());
    }
    id = CreateJobLocked(std::move(script), body);
  }
  const std::string base = kJobsPrefix + std::to_string(id);
  // The routes must exist before the 202 goes out, since the tool may follow the job link
  // immediately.
  for (const auto& path : {base, base + "/events", base + "/nodes"}) EnsureRoute("GET", path);
  c.JSON(202, Json{{"job", {{"id", JobUrl(id)}, {"name", std::to_string(id)}}}});
}

void FakeOrchestration::ServeStop(RequestContext& c) {
  std::string name;
  try {
    // A missing "job", or one that is not a string, throws a json exception too and gets the same
    // 400 as a malformed body.
    name = Json::parse(c.Body()).at("job").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    c.JSON(400, Json{{"kind", "corvaneworks.validators/validation-error"}, {"msg", e.what()}});
    return;
  }
  std::lock_guard lock(mu_);
  for (auto& [id, job] : jobs_) {
    if (std::to_string(id) != name) continue;
    // The state does not change yet: the first of these steps is applied by the next read of the
    // job document, or by Advance if advance_per_read is off.
    job->pending = job->script.after_stop;
    Json nodes = Json::object();
    // 0 gives {"running": 0}; -1 leaves "nodes" an empty object.
    if (job->script.running_on_stop >= 0) nodes["running"] = job->script.running_on_stop;
    c.JSON(202, Json{{"job", {{"id", JobUrl(id)}, {"name", name}, {"nodes", nodes}}}});
    return;
  }
  c.JSON(404, Json{{"kind", "corvaneworks.orchestrator/unknown-job"},
                   {"msg", "No job named '" + name + "'"}});
}

// The request body is not read; the queue alone decides the run. Without a queued script there are
// no batches and the event pages stay empty.
void FakeOrchestration::ServePlanRun(RequestContext& c) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    auto plan = std::make_unique<Plan>();
    plan->name = std::to_string(next_plan_id_++);
    if (!queued_plans_.empty()) {
      plan->script = std::move(queued_plans_.front());
      queued_plans_.erase(queued_plans_.begin());
    }
    name = plan->name;
    plans_[name] = std::move(plan);
  }
  EnsureRoute("GET", kPlanJobsPrefix + name + "/events");
  c.JSON(202, Json{{"id", ApiUrl("/plan_jobs/" + name)}, {"name", name}});
}

void FakeOrchestration::ServeJob(RequestContext& c, const std::string& rest) {
  const std::size_t slash = rest.find('/');
  const std::string id_text = rest.substr(0, slash);
  // Keeps its leading slash: "7/events" splits into "7" and "/events", while plain "7" gives "",
  // the job document.
  const std::string what = slash == std::string::npos ? "" : rest.substr(slash);
  std::lock_guard lock(mu_);
  const auto found = jobs_.find(std::atoi(id_text.c_str()));
  // atoi stops at the first non-digit, so "1x" finds job 1; comparing the text again turns "1x"
  // and "01" into a 404.
  if (found == jobs_.end() || std::to_string(found->first) != id_text) {
    c.JSON(404, Json{{"kind", "corvaneworks.orchestrator/unknown-job"},
                     {"msg", "No job with id " + id_text}});
    return;
  }
  Job& job = *found->second;
  if (what.empty()) {
    // Applied before the answer is built, so the first read already shows the first step's state.
    // With no steps left, reads repeat the last state.
    if (job.script.advance_per_read && !job.pending.empty()) {
      const JobStep step = job.pending.front();
      job.pending.erase(job.pending.begin());
      ApplyStep(job, step);
    }
    c.JSON(200, JobDocument(job));
  } else if (what == "/events") {
    // A start past the end is cut to the size and gives an empty page. With 3 events, start=1
    // returns the last two and links to start=3, which stays empty until a step adds events.
    const std::size_t start = std::min(StartOf(c), job.events.size());
    Json items = Json::array();
    for (std::size_t i = start; i < job.events.size(); ++i) items.push_back(job.events[i]);
    const std::string next = JobUrl(job.id) + "/events?start=" + std::to_string(job.events.size());
    c.JSON(200, Json{{"items", items}, {"next-events", {{"id", next}}}});
  } else if (what == "/nodes") {
    c.JSON(200, Json{{"items", job.script.nodes}});
  } else {
    c.String(404, "404 page not found");
  }
}

void FakeOrchestration::ServePlanEvents(RequestContext& c, const std::string& name) {
  std::lock_guard lock(mu_);
  const auto found = plans_.find(name);
  if (found == plans_.end()) {
    c.JSON(404, Json{{"kind", "corvaneworks.orchestrator/unknown-plan-job"},
                     {"msg", "No plan job named '" + name + "'"}});
    return;
  }
  Plan& plan = *found->second;
  // Any read uses up a batch, whatever its start. With batches of 2 and 1 events, the first read
  // returns two and links to start=2, the next returns the third and links to start=3, and later
  // ones are empty.
  if (plan.next_batch < plan.script.batches.size()) {
    const auto& batch = plan.script.batches[plan.next_batch++];
    plan.events.insert(plan.events.end(), batch.begin(), batch.end());
  }
  const std::size_t start = std::min(StartOf(c), plan.events.size());
  Json items = Json::array();
  for (std::size_t i = start; i < plan.events.size(); ++i) items.push_back(plan.events[i]);
  const std::string next =
      ApiUrl("/plan_jobs/" + name + "/events?start=" + std::to_string(plan.events.size()));
  c.JSON(200, Json{{"items", items}, {"next-events", {{"id", next}}}});
}

void FakeOrchestration::ServeCatalogue(RequestContext& c, const std::string& collection,
                                       const std::string& rest) {
  std::lock_guard lock(mu_);
  const std::string requested = c.Query("environment");
  const std::string environment = requested.empty() ? default_environment_ : requested;
  const Json env = {{"name", environment}, {"code_id", nullptr}};
  // Indexing creates an empty list when nothing was added, so the answer is a 200 without items.
  const auto& documents = catalogues_[collection];
  if (rest.empty()) {
    Json items = Json::array();
    for (const auto& document : documents) {
      Json item = {{"id", document["id"]}, {"name", document["name"]}};
      // Tested first because [] on a const document needs the key to exist; id, name and metadata
      // are set on every item, these two are not. They appear in the list only, metadata in the
      // single document only.
      if (document.contains("permitted")) item["permitted"] = document["permitted"];
      if (document.contains("description")) item["description"] = document["description"];
      items.push_back(item);
    }
    c.JSON(200, Json{{"environment", env}, {"items", items}});
    return;
  }
  // Skips the slash that Serve guarantees at the front. If a name was added twice, the first entry
  // answers.
  const std::string name = rest.substr(1);
  for (const auto& document : documents) {
    if (document["name"] == name) {
      c.JSON(200, Json{{"id", document["id"]},
                       {"name", document["name"]},
                       {"environment", env},
                       {"metadata", document["metadata"]}});
      return;
    }
  }
  // Four letters make the singular: "tasks" gives "unknown-task" and "plans" gives "unknown-plan".
  c.JSON(404, Json{{"kind", "corvaneworks.orchestrator/unknown-" + collection.substr(0, 4)},
                   {"msg", "Could not find " + name}});
}

}  // namespace testsupport
