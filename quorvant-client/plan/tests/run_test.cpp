// corvane plan run against the fake service: plan events, the step jobs they
// start, the outcome, and failures of the service.

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plan_tool_test.hpp"

namespace corvane_plan_test {
namespace {

using testsupport::JobScript;
using testsupport::NodeDocument;
using testsupport::NodeEvent;
using testsupport::PlanScript;

// Builds the two fields that the tool reads from each plan event.
Json PlanEvent(const std::string& type, Json details) {
  return Json{{"type", type}, {"details", std::move(details)}};
}

// Carries nothing but the job's id, so whatever else the tool prints about the step must come from
// the job document.
Json StepEvent(const std::string& type, int job_id) {
  return PlanEvent(type, Json{{"job-id", job_id}});
}

// The plan's end: "plan_finished" or "plan_failed".
Json Finished(bool finished = true) {
  // The result repeats the outcome, so the printed JSON shows which of the two events was handled.
  return PlanEvent(finished ? "plan_finished" : "plan_failed",
                   Json{{"plan", "deploy"}, {"result", {{"ok", finished}}}});
}

// web1 runs on the first read of the job and ends on the second.
JobScript OneNodeJob(const std::string& final_state = "finished") {
  JobScript job;
  // The two reads differ in state, so the tool has to wait once in between. That one wait is what
  // the spinner test counts for the step job.
  job.steps = {{"running", {NodeEvent("web1", "running")}, std::nullopt},
               {final_state, {NodeEvent("web1", final_state, Json{{"_output", "ok"}})}, 2}};
  job.nodes = {NodeDocument("web1", final_state)};
  return job;
}

// Over at its first read.
JobScript DoneJob() {
  JobScript job;
  job.nodes = {NodeDocument("web1", "finished")};
  return job;
}

// Gives a request as one string, such as "GET /quorvant/v1/jobs/1", so that a whole sequence can
// be compared at once.
std::string Where(const testsupport::RecordedRequest& request) {
  return request.method + " " + request.path;
}

// Checks the complete output and the exact order of requests for a plan with one task step.
TEST_F(PlanToolTest, RunFollowsAStepJobAndEndsWithTheResult) {
  const int job = service_.AddJob(OneNodeJob(), Json{{"task", "package"}});
  // The innermost braces hold one page of events. The job is added first because its id goes into
  // the step event.
  service_.QueuePlanRun(PlanScript{{{
      PlanEvent("plan_start", Json{{"plan", "deploy"}}),
      StepEvent("task_start", job),
      PlanEvent("plan_end", Json{{"plan", "deploy"}, {"duration", 3.5}}),
      Finished(),
  }}});

  auto options = Options(
      {"run", "deploy", "--no-color", "-e", "dev", "--description", "why", "count=3", "name=web"});
  // Durations keep the classic form in a locale that writes a decimal comma.
  options.env["LC_ALL"] = "de_DE.UTF-8";
  const auto result = testsupport::RunProcess(options);

  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  // The empty line before "Finished plan" is the one handleEvent prints after a step. Of the two
  // before the JSON, the first ends the "Finished plan" text and the second starts the result.
  EXPECT_EQ(result.stdout_text,
            "Starting plan job ...\n"
            "New Plan Job ID: 1\n"
            "\n"
            "Started plan deploy\n"
            "Started run_task package\n"
            "New job ID: 1\n"
            "Nodes: 1\n"
            "\n"
            "Started on web1 ...\n"
            "Finished on node web1\n"
            "  STDOUT:\n"
            "    ok\n"
            "\n"
            "Job completed. 1/1 nodes succeeded.\n"
            "Duration: 2 sec\n"
            "\n"
            "Finished plan deploy (3.5 sec)\n"
            "\n"
            "\n"
            "{\n"
            "    \"ok\": true\n"
            "}\n");
  EXPECT_EQ(result.stderr_text, "");

  const auto requests = service_.Requests();
  std::vector<std::string> sent;
  for (const auto& request : requests) sent.push_back(Where(request));
  // The job is read once for its "Started" line and again after the wait, when it is over. The
  // node list is read once at the end. The plan's events are read a single time, because
  // plan_finished leaves before a second page is requested.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "POST /quorvant/v1/command/plan_run", "GET /quorvant/v1/plan_jobs/1/events",
                      "GET /quorvant/v1/jobs/1", "GET /quorvant/v1/jobs/1/events",
                      "GET /quorvant/v1/jobs/1", "GET /quorvant/v1/jobs/1/events",
                      "GET /quorvant/v1/jobs/1/nodes"}));
  // The keys stand in the order in which requestBody sets them. On the command line count=3 became
  // a number, while name=web stayed a string.
  EXPECT_EQ(requests.at(0).body, R"({"environment":"dev","description":"why","plan_name":"deploy",)"
                                 R"("params":{"count":3,"name":"web"}})");
}

// Puts one job of every known step type, and one of an unknown type, into a single page.
TEST_F(PlanToolTest, EveryStepKindIsFollowedAndAnUnknownOneToo) {
  // The options go into the fake job document, and the line is what the tool should print from
  // them.
  struct Step {
    std::string type;
    Json options;
    std::string line;
  };
  // The wait and apply rows have no options, because the tool names nothing for those kinds. The
  // last type is unknown, so its kind is empty and the line keeps just "Started" and the space.
  const std::vector<Step> steps = {
      {"task_start", {{"task", "package"}}, "Started run_task package\n"},
      {"script_start", {{"script", "deploy.sh"}}, "Started run_script deploy.sh\n"},
      {"command_start", {{"command", "uptime"}}, "Started run_command uptime\n"},
      {"upload_start", {{"source", "/srv/a.tar"}}, "Started upload_file /srv/a.tar\n"},
      {"wait_start", Json::object(), "Started wait_until_available\n"},
      {"apply_start", Json::object(), "Started apply\n"},
      {"apply_prep_start", Json::object(), "Started apply_prep\n"},
      {"mystery_start", Json::object(), "Started \n"},
  };
  std::vector<Json> events = {PlanEvent("out_message", Json{{"message", "hello there"}})};
  for (const auto& step : steps) {
    events.push_back(StepEvent(step.type, service_.AddJob(DoneJob(), step.options)));
  }
  events.push_back(Finished());
  service_.QueuePlanRun(PlanScript{{events}});

  const auto result = Run({"run", "deploy", "--no-color"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  // The message is directly followed by the first step, with no empty line between them.
  EXPECT_NE(result.stdout_text.find("\nMessage: hello there\nStarted run_task"), std::string::npos)
      << result.stdout_text;
  // Searching onward from the previous match makes the order of the steps part of the check.
  // Without it, a line printed too early would still be found.
  std::size_t at = 0;
  for (const auto& step : steps) {
    const auto found = result.stdout_text.find(step.line + "New job ID: ", at);
    ASSERT_NE(found, std::string::npos) << step.type << "\n" << result.stdout_text;
    at = found + 1;
  }
  // The unknown type is reported once, and the known types add nothing to stderr.
  EXPECT_EQ(result.stderr_text, "Unknown event type: mystery_start\n");
  // The fake service numbers its jobs from 1 in the order they were added. One read of the node
  // list per job shows that each was followed to its end, the unknown one included.
  for (int job = 1; job <= static_cast<int>(steps.size()); ++job) {
    EXPECT_EQ(service_.Count("GET", "/quorvant/v1/jobs/" + std::to_string(job) + "/nodes"), 1U);
  }
}

// A failed step does not end the run; the exit status comes from the plan_failed event.
TEST_F(PlanToolTest, AFailedPlanEndsWithOneAfterPagesAndAFailedStep) {
  const int job = service_.AddJob(OneNodeJob("failed"), Json{{"command", "false"}});
  // Three pages: the step, an empty one and the end. The empty page must not be taken for the end
  // of the plan.
  service_.QueuePlanRun(PlanScript{{{StepEvent("command_start", job)}, {}, {Finished(false)}}});

  const auto result = Run({"run", "deploy", "--no-color"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  EXPECT_NE(
      result.stdout_text.find("Job failed. 1 node failed, 0 nodes skipped, 0 nodes succeeded.\n"),
      std::string::npos)
      << result.stdout_text;
  EXPECT_TRUE(result.stdout_text.ends_with("\n\n{\n    \"ok\": false\n}\n")) << result.stdout_text;
  EXPECT_EQ(result.stderr_text, "");
  // One read per page, so the tool moved from each page to the next without asking for any of them
  // twice.
  EXPECT_EQ(service_.Count("GET", "/quorvant/v1/plan_jobs/1/events"), 3U);
}

// The args are appended to the common "run deploy --no-color", and stderr_text is compared in
// full.
struct SubmitCase {
  std::string name;
  std::vector<std::string> args;
  testsupport::Answer answer;
  std::string stderr_text;
};

// The hint needs two things at once: a validation error from the service and parameters given as
// key=value. The second and third cases each take one of them away.
TEST_F(PlanToolTest, FailedSubmissionsEndWithOne) {
  const Json invalid = {{"kind", "corvaneworks.validators/validation-error"}, {"msg", "bad count"}};
  const std::string failed =
      "Failed to submit plan job: corvaneworks.validators/validation-error: bad count\n";
  const std::vector<SubmitCase> cases = {
      {"key=value parameters get the hint",
       {"count=three"},
       testsupport::RespondJSON(400, invalid),
       failed +
           "If the error includes invalid parameter types, you may need to pass your parameters "
           "as JSON using the --params flag. Here are the parameters we received formatted as "
           "JSON:\n{\"count\":\"three\"}\n"},
      {"parameters from --params do not",
       {"--params", R"({"count":"three"})"},
       testsupport::RespondJSON(400, invalid),
       failed},
      {"other errors do not",
       {"count=three"},
       testsupport::RespondJSON(500, {{"kind", "corvaneworks/boom"}, {"msg", "down"}}),
       "Failed to submit plan job: corvaneworks/boom: down\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued anew in each round for the single submission that the round makes.
    service_.Inject("POST", kPlanRunPath, {c.answer});
    std::vector<std::string> args = {"run", "deploy", "--no-color"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = Run(args);
    ASSERT_TRUE(result.Exited(1)) << result.Describe();
    // The output stops here because no plan job ID was received.
    EXPECT_EQ(result.stdout_text, "Starting plan job ...\n");
    EXPECT_EQ(result.stderr_text, c.stderr_text);
  }
}

// Both failures are reported by the same handler in runPlan, although the second arises while a
// step job is being followed.
TEST_F(PlanToolTest, FailedReadsWhileFollowingEndWithOne) {
  // The plan's own page, then a step job's node list for the footer.
  service_.Inject("GET", "/quorvant/v1/plan_jobs/1/events",
                  {testsupport::Respond(502, "bad gateway")});
  auto first = Run({"run", "deploy", "--no-color"});
  ASSERT_TRUE(first.Exited(1)) << first.Describe();
  EXPECT_TRUE(first.stderr_text.starts_with("Couldn't retrieve plan job status: "))
      << first.stderr_text;
  EXPECT_NE(first.stderr_text.find("502"), std::string::npos) << first.stderr_text;

  const int job = service_.AddJob(DoneJob());
  // The plan's end is in the same page as the step, which lets the last check show that the error
  // stops the page before that event is handled.
  service_.QueuePlanRun(PlanScript{{{StepEvent("apply_start", job), Finished()}}});
  service_.Inject(
      "GET", "/quorvant/v1/jobs/" + std::to_string(job) + "/nodes",
      {testsupport::RespondJSON(403, {{"kind", "corvaneworks/denied"}, {"msg", "not yours"}})});
  auto second = Run({"run", "deploy", "--no-color"});
  ASSERT_TRUE(second.Exited(1)) << second.Describe();
  // The text is built in layers: trackJobProgress adds the part that names the step kind and the
  // node status, and runPlan puts its own prefix in front.
  EXPECT_EQ(second.stderr_text,
            "Couldn't retrieve plan job status: couldn't retrieve apply node status: "
            "corvaneworks/denied: not yours\n");
  // No JSON result may appear, since the plan's end was not reached.
  EXPECT_EQ(second.stdout_text.find("{\n"), std::string::npos) << second.stdout_text;
}

// A missing key is a different error from a failed request. It passes the client_error handlers,
// so the message has no "Couldn't retrieve" or "Failed to submit" prefix.
TEST_F(PlanToolTest, MalformedDocumentsEndWithOne) {
  // The event has a type but no details, which the tool reads before it looks at the type.
  service_.QueuePlanRun(PlanScript{{{Json{{"type", "plan_start"}}}}});
  const auto no_details = Run({"run", "deploy", "--no-color"});
  ASSERT_TRUE(no_details.Exited(1)) << no_details.Describe();
  EXPECT_EQ(no_details.stderr_text, "invalid key supplied; cannot navigate the provided path\n");

  // The submission succeeds, yet the answer lacks the "name" from which the tool builds the events
  // address.
  service_.Inject("POST", kPlanRunPath, {testsupport::RespondJSON(202, {{"id", "x"}})});
  const auto no_name = Run({"run", "deploy", "--no-color"});
  ASSERT_TRUE(no_name.Exited(1)) << no_name.Describe();
  EXPECT_EQ(no_name.stderr_text, "invalid key supplied; cannot navigate the provided path\n");
  // Without a name the tool must stop before it starts to poll.
  EXPECT_EQ(service_.Count("GET", "/quorvant/v1/plan_jobs/2/events"), 0U);
}

// Leaves out --no-color and expects stderr to begin with an escape sequence. Output to a pipe does
// not switch colour off by itself.
TEST_F(PlanToolTest, ColourIsOnUnlessSwitchedOff) {
  service_.Inject("POST", kPlanRunPath, {testsupport::Respond(500, "down")});
  const auto result = Run({"run", "deploy"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  EXPECT_TRUE(result.stderr_text.starts_with("\x1b[")) << result.stderr_text;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(PlanToolTest, SpinnerTurnsOnATerminalOnly) {
  // One wait in the step job, one after the plan's first page.
  const int job = service_.AddJob(OneNodeJob(), Json{{"task", "package"}});
  // The plan's end is on a second page, which forces the wait between pages; on one page just the
  // step job's wait would remain.
  service_.QueuePlanRun(PlanScript{{{StepEvent("task_start", job)}, {Finished()}}});
  const auto on_terminal = Start({"run", "deploy", "--no-color"}, /*use_pty=*/true)->Wait();
  ASSERT_TRUE(on_terminal.Exited(0)) << on_terminal.Describe();
  // The pattern is one full turn of the spinner, each sign followed by a return to the start of
  // the line.
  EXPECT_EQ(Occurrences(on_terminal.stdout_text, "/\r-\r\\\r|\r"), 2U) << on_terminal.stdout_text;

  // The same plan again, this time without a terminal. A new job is needed because the first one
  // has already played its states.
  const int second = service_.AddJob(OneNodeJob(), Json{{"task", "package"}});
  service_.QueuePlanRun(PlanScript{{{StepEvent("task_start", second)}, {Finished()}}});
  const auto piped = Run({"run", "deploy", "--no-color"});
  ASSERT_TRUE(piped.Exited(0)) << piped.Describe();
  // Looks for the carriage return alone, so even a partial turn of the spinner would fail the
  // test.
  EXPECT_EQ(piped.stdout_text.find('\r'), std::string::npos) << piped.stdout_text;
}

// The flag chooses where the signal lands: inside trackJobProgress or in runPlan's own loop.
struct InterruptCase {
  std::string name;
  int signal;
  bool in_step_job;
};

// Both signals end the tool with the same status and message, and in neither place do they reach
// the plan on the service.
TEST_F(PlanToolTest, AnInterruptLeavesThePlanRunning) {
  const std::vector<InterruptCase> cases = {
      {"SIGINT while a step job runs", SIGINT, true},
      {"SIGTERM while a step job runs", SIGTERM, true},
      {"SIGINT between plan pages", SIGINT, false},
      {"SIGTERM between plan pages", SIGTERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A service of its own for each case keeps the request log to this run and makes the plan job
    // ID 1 every time.
    testsupport::FakeOrchestration service;
    JobScript endless;
    // Enough running states to keep the job going until the signal arrives.
    endless.steps.assign(300, {"running", {}, std::nullopt});
    const int job = service.AddJob(endless, Json{{"task", "sleep"}});
    PlanScript plan;
    // Without batches the plan has no events to hand out, so the tool keeps polling its pages.
    if (c.in_step_job) plan.batches = {{StepEvent("task_start", job), Finished()}};
    service.QueuePlanRun(plan);

    auto options = Options({"run", "deploy", "--no-color", "--service-url", service.ServiceUrl()});
    // This service has its own certificate, and the file must be in place before the process
    // starts.
    home_.Write("ca.pem", service.CaPem());
    auto process = testsupport::Process::Start(options);
    // Waiting for this text makes sure that the plan was submitted. A signal before that would end
    // in "No plan job was created." instead.
    const std::string seen = c.in_step_job ? "Started run_task sleep\n" : "New Plan Job ID: 1\n";
    ASSERT_TRUE(process->WaitForText(testsupport::OutputStream::kStdout, seen, 10s));
    process->Signal(c.signal);
    const auto result = process->Wait();

    // 130 is 128 plus 2, the number of SIGINT, and the tool uses it for SIGTERM as well.
    ASSERT_TRUE(result.Exited(130)) << result.Describe();
    EXPECT_TRUE(
        result.stdout_text.ends_with("The plan will continue running in the background...\n"))
        << result.stdout_text;
    EXPECT_EQ(result.stderr_text, "");
    const auto requests = service.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(Where(requests.front()), std::string("POST ") + kPlanRunPath);
    // After the submission nothing but reads may follow, which proves that the interrupt asked the
    // service to change nothing.
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, "GET") << Where(requests[i]);
    }
  }
}

}  // namespace
}  // namespace corvane_plan_test
