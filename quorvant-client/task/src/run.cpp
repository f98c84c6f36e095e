/*
 * Submits a task job to the service, follows it to its end and turns the outcome into an exit
 * status. runTask posts the request body, takes the job's URL from the answer, fetches the job and
 * hands it to a JobFollower, while a JobPrinter chosen by index writes the progress. One
 * SignalLatch is shared by the interrupt watch, the follower's callback and the catch blocks: its
 * stopped state leads to a stop request through stopJob, its killed state ends the run. Failed
 * requests are told to the printer and to stderr.
 */
#include "quorvant_task/run.hpp"

#include <iostream>
#include <optional>

#include "brakel/curl.hpp"
#include "brakel/locale.hpp"
#include "quorvant_client/interrupt_watch.hpp"
#include "quorvant_client/job_following.hpp"
#include "quorvant_client/signal_latch.hpp"
#include "quorvant_tool/parameter_hint.hpp"
#include "quorvant_tool/startup.hpp"

namespace DeployerClient::Task::Run {
namespace {

using brakel::json_container::JsonContainer;
using brakel::locale::format;
using brakel::locale::format_n;

using Jobs::kInterruptedStatus;

// A second interrupt abandons the request in progress; its failure is then no
// failure to report but the end of the run.
void endIfKilled(SignalLatch& latch) {
  if (latch.killed()) {
    throw Startup::ProcessExit(kInterruptedStatus);
  }
}

// The message is a format string whose {1} takes the error text. The printer gets the same error
// as JSON, so the chosen output format can carry it too.
void reportFailure(JobPrinter& printer, const Color& color, const client_error& error,
                   const char* message) {
  printer.finishWithError(error.to_json());
  std::cerr << color.red(format(message, error.what())) << std::endl;
}

// The noop value is sent even when false, but an empty environment or description is left out
// rather than sent as an empty string. The scope adds the target itself.
JsonContainer requestBody(const Configuration& configuration, const Scope& scope,
                          const Action& action) {
  JsonContainer body;
  body.set<bool>("noop", configuration.noop);
  if (!configuration.environment.empty()) {
    body.set<std::string>("environment", configuration.environment);
  }
  if (!configuration.description.empty()) {
    body.set<std::string>("description", configuration.description);
  }
  scope.set_body(body);
  body.set<std::string>("task", action.name);
  body.set<JsonContainer>("params", action.params);
  return body;
}

}  // namespace

std::unique_ptr<JobPrinter> DefaultJobPrinterFactory::getJobPrinter(
    const Configuration& configuration) const {
  return std::make_unique<DefaultJobPrinter>(std::cout, Color(configuration.color));
}

std::unique_ptr<JobPrinter> JsonJobPrinterFactory::getJobPrinter(
    const Configuration& /*configuration*/) const {
  return std::make_unique<JsonJobPrinter>(std::cout);
}

// The order matters beyond the error text: setOptsFromCLI picks index 0 when no --format is given,
// so moving "human" would change the default output.
const std::vector<std::pair<std::string, std::shared_ptr<JobPrinterFactory>>> JOB_PRINTER_FACTORIES{
    {"human", std::make_shared<DefaultJobPrinterFactory>()},
    {"json", std::make_shared<JsonJobPrinterFactory>()},
};

int runTask(const Configuration& configuration, const Scope& scope, const Action& action,
            const PollingDelays& delays) {
  // at() throws std::out_of_range for an index outside the table.
  const auto printer =
      JOB_PRINTER_FACTORIES.at(configuration.printer_index).second->getJobPrinter(configuration);
  const Color color(configuration.color);
  // Declared before the watch, whose callback holds a reference to it: locals are destroyed in
  // reverse order, so the latch outlives the watch.
  SignalLatch latch;
  client service(configuration.service_url, configuration.cacert, configuration.token_file);
  // A second interrupt gives up on a request the service is slow to answer.
  const InterruptWatch watch([&latch] { return latch.killed(); });
  service.set_stop_token(watch.token());
  const JsonContainer body = requestBody(configuration, scope, action);

  // The last point at which "No job was created" is certain. A first interrupt after this is only
  // remembered until the follower calls back.
  if (latch.stopped()) {
    printer->println(color.yellow(format("Interrupted. No job was created.")));
    throw Startup::ProcessExit(kInterruptedStatus);
  }
  printer->println(format("Starting job ..."));

  JsonContainer answer;
  try {
    answer = service.post_json(service.build_url("/command/task"), body);
  } catch (const client_error& e) {
    // Has to precede reportFailure, or a request given up by the second interrupt would be
    // reported as a failed submission.
    endIfKilled(latch);
    reportFailure(*printer, color, e, "Failed to submit job: {1}");
    Parameters::writeValidationHint(std::cerr, color, action, e);
    return 1;
  }

  // The id serves as the URL for the first fetch and for the follower, whereas stopJob needs the
  // job's name.
  const std::string job_url = Jobs::getNestedId(answer, "job");
  JsonContainer job;
  try {
    job = service.get_json(job_url);
  } catch (const client_error& e) {
    endIfKilled(latch);
    reportFailure(*printer, color, e, "Couldn't retrieve job status: {1}");
    return 1;
  }
  printer->println(format("Note: The task will run only on permitted nodes."));

  const auto job_name = job.get<std::string>("name");
  printer->printHeader(job);
  Jobs::Pacer pacer(configuration.script_mode, delays);
  Jobs::JobFollower follower(service, job_url, *printer, pacer);
  bool stop_sent = false;
  try {
    // A failed stop leaves stop_sent false, so the next callback tries again; after a success no
    // second request goes out. The kill check comes last, so if both interrupts have arrived by
    // then, a stop not yet sent is still attempted before the run ends.
    job = follower.follow(job, [&] {
      if (latch.stopped() && !stop_sent) {
        stop_sent = stopJob(service, job_name, color, *printer);
      }
      endIfKilled(latch);
    });
  } catch (const client_error& e) {
    endIfKilled(latch);
    // The follower's requests all fail with client_error, so its current step tells which message
    // fits. A failure while reading the last events goes on to the caller unreported.
    switch (follower.step()) {
      case Jobs::JobFollower::Step::job_status:
        reportFailure(*printer, color, e, "Couldn't retrieve job status: {1}");
        return 1;
      case Jobs::JobFollower::Step::last_events:
        throw;
      case Jobs::JobFollower::Step::node_status:
        reportFailure(*printer, color, e, "Couldn't retrieve node status: {1}");
        return 1;
    }
    throw;
  }
  // After an interrupt the job's final state no longer counts: even a finished job gives the
  // interrupt status.
  if (latch.stopped()) {
    throw Startup::ProcessExit(kInterruptedStatus);
  }
  return Jobs::getJobState(job) == "finished" ? 0 : 1;
}

// Makes one attempt and does not wait. A transport failure and a status outside 200 to 299 are
// treated alike: a line on stderr and false, which leaves the retry to the caller.
bool stopJob(client& service, const std::string& job_name, const Color& color,
             JobPrinter& printer) {
  printer.println(color.yellow(format("Stopping job {1} ...", job_name)));
  JsonContainer body;
  body.set<std::string>("job", job_name);
  std::optional<brakel::curl::response> response;
  try {
    response = service.post(service.build_url("/command/stop"), body);
  } catch (const brakel::curl::http_exception&) {
    response.reset();
  }
  if (response && response->status_code() >= 200 && response->status_code() <= 299) {
    const JsonContainer answer(response->body());
    // A missing count reads as 0 and so prints "No pending tasks".
    const int running =
        answer.getWithDefault<int>(std::vector<std::string>{"job", "nodes", "running"}, 0);
    if (running == 0) {
      printer.println(color.green(format("No pending tasks")));
    } else {
      // The number is passed twice: as an int it selects singular or plural, as a string it fills
      // {1}. With 1 the text is "Completing 1 running task ...", with 3 it says "3 running tasks".
      printer.println(color.green(format_n("Completing {1} running task ...",
                                           "Completing {1} running tasks ...", running,
                                           std::to_string(running))));
    }
    return true;
  }
  std::cerr << color.red(format("Failed to contact server. Could not stop job. Trying again ..."))
            << std::endl;
  return false;
}

}  // namespace DeployerClient::Task::Run
