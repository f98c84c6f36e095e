/*
 * Submits a plan and follows it until it ends, fails or the user interrupts. runPlan posts the
 * request and then reads pages of events, where each page gives the address of the next. Events
 * are handled in order, and one that starts a job blocks in trackJobProgress until that job is
 * over. The plan's end and an interrupt leave by throwing ProcessExit, while a failed request
 * makes runPlan return 1. One signal latch is shared by all of this and is checked between
 * requests.
 */
#include "quorvant_plan/run.hpp"

#include <iostream>
#include <locale>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "brakel/locale.hpp"
#include "quorvant_client/interrupt_watch.hpp"
#include "quorvant_client/job_following.hpp"
#include "quorvant_tool/parameter_hint.hpp"
#include "quorvant_tool/startup.hpp"

namespace DeployerClient::Plan::Run {
namespace {

using brakel::json_container::JsonContainer;
using brakel::locale::format;

using Jobs::kInterruptedStatus;

// For a task_start event whose job has the option "task" set to "package", the two fields yield
// the line "Started run_task package". The kind also goes into the error texts.
struct StepKind {
  std::string kind;
  std::string option_key;  // empty: the step names nothing
};

// The step events and the kind of job each one starts.
const std::map<std::string, StepKind>& stepKinds() {
  static const std::map<std::string, StepKind> kinds{
      {"task_start", {"run_task", "task"}},          {"script_start", {"run_script", "script"}},
      {"command_start", {"run_command", "command"}}, {"upload_start", {"upload_file", "source"}},
      {"wait_start", {"wait_until_available", ""}},  {"apply_start", {"apply", ""}},
      {"apply_prep_start", {"apply_prep", ""}},
  };
  return kinds;
}

// Durations are numbers for scripts as much as for people: the same digits in
// every locale.
std::string durationText(double seconds) {
  std::ostringstream out;
  // A new stream takes the global locale, which could turn 3.5 into "3,5". The precision stays at
  // the default six significant digits, so 1234567 comes out as 1.23457e+06.
  out.imbue(std::locale::classic());
  out << seconds;
  return out.str();
}

// Empty environment and description are left out of the body instead of being sent as empty
// strings; the plan name and the parameters are sent in every case.
JsonContainer requestBody(const Configuration& configuration, const Action& action) {
  JsonContainer body;
  if (!configuration.environment.empty()) {
    body.set<std::string>("environment", configuration.environment);
  }
  if (!configuration.description.empty()) {
    body.set<std::string>("description", configuration.description);
  }
  body.set<std::string>("plan_name", action.name);
  body.set<JsonContainer>("params", action.params);
  return body;
}

// Leaves by exception, so that the latch, the client and the printer held by runPlan are destroyed
// on the way out. No later event of the page is handled.
[[noreturn]] void endWithResult(const JsonContainer& details, int status) {
  std::cout << '\n' << details.get<JsonContainer>("result").toPrettyJson(4) << std::endl;
  throw Startup::ProcessExit(status);
}

// One plan event; a step event follows its job to the end.
void handleEvent(const JsonContainer& event, SignalLatch& latch, const Configuration& configuration,
                 const Color& color, Task::Run::JobPrinter& printer, client& service,
                 const Jobs::PollingDelays& delays) {
  const auto type = event.get<std::string>("type");
  // Read before the type is looked at, so an event without details is an error whatever its type.
  const auto details = event.get<JsonContainer>("details");
  if (type == "plan_finished") {
    endWithResult(details, 0);
  }
  if (type == "plan_failed") {
    endWithResult(details, 1);
  }
  if (type == "out_message") {
    std::cout << "Message: " << details.get<std::string>("message") << std::endl;
    return;
  }
  if (type == "plan_start") {
    std::cout << "Started plan " << details.get<std::string>("plan") << std::endl;
    return;
  }
  if (type == "plan_end") {
    const auto plan = details.get<std::string>("plan");
    const auto duration = details.get<double>("duration");
    std::cout << "Finished plan " << plan << " (" << durationText(duration) << " sec)\n"
              << std::endl;
    return;
  }
  // Stays empty for an unknown type. Such an event is reported on stderr but its job is still
  // followed, so it too must carry a job-id.
  StepKind step;
  const auto found = stepKinds().find(type);
  if (found != stepKinds().end()) {
    step = found->second;
  } else {
    std::cerr << color.red(format("Unknown event type: {1}", type)) << std::endl;
  }
  const auto job_id = std::to_string(details.get<long>("job-id"));
  trackJobProgress(latch, configuration, color, printer, service, job_id, step.kind,
                   step.option_key, delays);
  std::cout << std::endl;
}

}  // namespace

// Does nothing until the latch has caught a signal. It sends no request, so the plan itself is
// left alone on the service.
void exitIfInterrupted(SignalLatch& latch, const Color& color) {
  if (!latch.stopped() && !latch.killed()) {
    return;
  }
  std::cout << color.yellow(format("The plan will continue running in the background..."))
            << std::endl;
  throw Startup::ProcessExit(kInterruptedStatus);
}

// The delays pace both the reading of plan pages here and the polling of step jobs.
int runPlan(const Configuration& configuration, const Action& action,
            const Jobs::PollingDelays& delays) {
  const Color color(configuration.color);
  // Declared before the watch, whose callback refers to it, and therefore destroyed after it.
  SignalLatch latch;
  client service(configuration.service_url, configuration.cacert, configuration.token_file);
  // A second interrupt gives up on a request the service is slow to answer.
  const InterruptWatch watch([&latch] { return latch.killed(); });
  // Set before the first request, so that submitting the plan can be abandoned too.
  service.set_stop_token(watch.token());
  const JsonContainer body = requestBody(configuration, action);

  // Last point at which an interrupt can still promise that nothing was created; after the post
  // below the plan may exist.
  if (latch.stopped()) {
    std::cout << color.yellow(format("Interrupted. No plan job was created.")) << std::endl;
    throw Startup::ProcessExit(kInterruptedStatus);
  }
  std::cout << format("Starting plan job ...") << std::endl;

  JsonContainer answer;
  try {
    answer = service.post_json(service.build_url("/command/plan_run"), body);
  } catch (const client_error& e) {
    // The second interrupt makes the pending request fail, so this error is not the service's.
    // Whether a plan was created is unknown here, and neither interrupt message is printed.
    if (latch.killed()) {
      throw Startup::ProcessExit(kInterruptedStatus);
    }
    std::cerr << color.red(format("Failed to submit plan job: {1}", e.what())) << std::endl;
    Parameters::writeValidationHint(std::cerr, color, action, e);
    return 1;
  }

  // Read outside the try block: an answer without a name is not reported as a failed submission.
  const auto plan_job = answer.get<std::string>("name");
  std::cout << format("New Plan Job ID: {1}", plan_job) << "\n" << std::endl;

  std::string events_url = service.build_url("/plan_jobs/" + plan_job + "/events");
  auto printer = std::make_unique<Task::Run::DefaultJobPrinter>(std::cout, color);
  Jobs::Pacer pacer(configuration.script_mode, delays);
  while (true) {
    exitIfInterrupted(latch, color);
    JsonContainer page;
    try {
      page = service.get_json(events_url);
      // Handling stays inside the try block because following a step job also throws client_error.
      // Its text then ends up behind the prefix printed below.
      for (const auto& event : page.get<std::vector<JsonContainer>>("items")) {
        handleEvent(event, latch, configuration, color, *printer, service, delays);
      }
    } catch (const client_error& e) {
      // A request abandoned because of a second interrupt also arrives as client_error. Checking
      // the latch first ends the run as interrupted instead of as a failure.
      exitIfInterrupted(latch, color);
      std::cerr << color.red(format("Couldn't retrieve plan job status: {1}", e.what()))
                << std::endl;
      return 1;
    }
    // The address moves on once all events of the page are handled.
    events_url = Jobs::getNestedId(page, "next-events");
    pacer.wait(std::cout);
  }
}

// Returns when the step's job is over, whether or not that job succeeded; the plan's outcome comes
// from its own events. Request failures are rethrown with the step's kind in the text, and runPlan
// prints them.
void trackJobProgress(SignalLatch& latch, const Configuration& configuration, const Color& color,
                      Task::Run::JobPrinter& printer, client& service, const std::string& job_id,
                      const std::string& kind, const std::string& option_key,
                      const Jobs::PollingDelays& delays) {
  const std::string job_url = service.build_url("/jobs/" + job_id);
  const auto jobFailed = [&kind](const client_error& e) {
    return client_error(format("couldn't retrieve {1} job status: {2}", kind, e.what()));
  };

  JsonContainer job;
  try {
    job = service.get_json(job_url);
  } catch (const client_error& e) {
    throw jobFailed(e);
  }
  std::string started = "Started " + kind;
  // The name comes from the job document, since the event is read just for the job's id.
  if (!option_key.empty()) {
    started += " " + job.get<std::string>(std::vector<std::string>{"options", option_key});
  }
  printer.println(started);

  printer.printHeader(job);
  Jobs::Pacer pacer(configuration.script_mode, delays);
  Jobs::JobFollower follower(service, job_url, printer, pacer);
  try {
    // The callback lets an interrupt end the following. It throws ProcessExit, which the handler
    // below does not catch.
    follower.follow(job, [&] { exitIfInterrupted(latch, color); });
  } catch (const client_error& e) {
    // The follower remembers which request it was making, so a failure on the node list can be
    // told from one on the job itself.
    if (follower.step() == Jobs::JobFollower::Step::node_status) {
      throw client_error(format("couldn't retrieve {1} node status: {2}", kind, e.what()));
    }
    throw jobFailed(e);
  }
}

}  // namespace DeployerClient::Plan::Run
