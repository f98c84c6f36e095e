/*
 * Follows a job to its end by polling. Each cycle prints the new events, waits, then reads the job
 * again; every events page supplies the address of the next, so the chain must be followed in
 * order. Pacer lengthens the waits as the job runs on.
 */
#include "quorvant_client/job_following.hpp"

#include <algorithm>
#include <utility>

#include "quorvant_client/client.hpp"

namespace DeployerClient::Jobs {

using brakel::json_container::JsonContainer;

namespace {

const char* const kSpinnerFrames = "/-\\|";

}  // namespace

bool hasEnded(const std::string& state) {
  return state == "finished" || state == "failed" || state == "stopped";
}

Pacer::Pacer(bool script_mode, PollingDelays delays, Util::Sleep sleep)
    : script_mode_(script_mode), delays_(delays), sleep_(std::move(sleep)), delay_(delays.first) {}

void Pacer::wait(Task::Run::JobPrinter& printer) { spend(printer); }

void Pacer::wait(std::ostream& out) { spend(out); }

// Script mode sleeps silently; otherwise the spinner fills the same delay. The delay grows only
// after it has been used.
template <class Out>
void Pacer::spend(Out& out) {
  if (script_mode_) {
    sleep_(delay_);
  } else {
    Util::spinner(out, kSpinnerFrames, static_cast<int>(delay_.count()), sleep_);
  }
  grow();
}

// Doubles up to the ceiling: a first delay of 1 with a ceiling of 5 gives 1, 2, 4, 5, 5.
void Pacer::grow() {
  if (delay_ < delays_.ceiling) {
    delay_ = std::min(delay_ * 2, delays_.ceiling);
  }
}

JobFollower::JobFollower(client& service, const std::string& job_url,
                         Task::Run::JobPrinter& printer, Pacer& pacer)
    : service_(service), job_url_(job_url), printer_(printer), pacer_(pacer) {}

JsonContainer JobFollower::follow(JsonContainer job, const std::function<void()>& at_cycle_start) {
  const std::string nodes_url = job_url_ + "/nodes";
  std::string events_url = job_url_ + "/events";
  // Set before each phase's requests, so it still names that phase if one of them throws.
  step_ = Step::job_status;
  std::string state = getJobState(job);
  while (!hasEnded(state)) {
    at_cycle_start();
    events_url = fetchEvents(service_, events_url, printer_);
    pacer_.wait(printer_);
    job = service_.get_json(job_url_);
    state = getJobState(job);
  }
  step_ = Step::last_events;
  // Events may have appeared between the last fetch and the status that ended the loop. For a job
  // already over at the start, this is the only fetch.
  fetchEvents(service_, events_url, printer_);
  step_ = Step::node_status;
  printer_.printFooter(job, NodeListFetcher(service_, nodes_url));
  return job;
}

std::string fetchEvents(client& service, const std::string& url, Task::Run::JobPrinter& printer) {
  const JsonContainer page = service.get_json(url);
  for (const auto& event : page.get<std::vector<JsonContainer>>("items")) {
    printer.printEvent(event);
  }
  return getNestedId(page, "next-events");
}

// The request is made on call, so a printer that ignores the source costs none.
std::vector<JsonContainer> NodeListFetcher::operator()() const {
  return service_->get_json(*url_).get<std::vector<JsonContainer>>("items");
}

}  // namespace DeployerClient::Jobs
