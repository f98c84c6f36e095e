#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "brakel/json_container.hpp"
#include "quorvant_client/job_printer.hpp"
#include "quorvant_client/util.hpp"

namespace DeployerClient {
class client;
}  // namespace DeployerClient

// Reads of a followed job's documents, and the polling loop both tools follow
// a job with. Every failure of a read reaches the caller unchanged.
namespace DeployerClient::Jobs {

// The exit status of a run that an interrupt ended.
inline constexpr int kInterruptedStatus = 130;

// Whether a job in this state has come to its end.
bool hasEnded(const std::string& state);

// The waits between polling cycles: the first, doubled after each cycle up to
// the ceiling.
struct PollingDelays {
  std::chrono::milliseconds first{100};
  std::chrono::milliseconds ceiling{1000};
};

// Paces one polling loop: each wait lasts the current delay, spent asleep in
// script mode and drawing the spinner otherwise, and then grows the delay.
class Pacer {
 public:
  explicit Pacer(bool script_mode, PollingDelays delays = {}, Util::Sleep sleep = Util::sleep_for);

  // The spinner goes through the printer, which may show nothing of it.
  void wait(Task::Run::JobPrinter& printer);
  void wait(std::ostream& out);

  // The length of the next wait.
  std::chrono::milliseconds delay() const { return delay_; }

 private:
  template <class Out>
  void spend(Out& out);
  void grow();

  bool script_mode_;
  PollingDelays delays_;
  Util::Sleep sleep_;
  std::chrono::milliseconds delay_;
};

// Follows one job from a document already read to its footer: while the job
// has not ended, one cycle reads an events page, waits and reads the job
// again; then one last events page (its link unused) and the footer with the
// node list. The tool's interrupt handling runs at the start of each cycle
// and may end the run by throwing. step() tells which read a failure came
// from, so that each tool words its own report.
class JobFollower {
 public:
  enum class Step { job_status, last_events, node_status };

  // The job URL is kept by reference and must outlive the follower.
  JobFollower(client& service, const std::string& job_url, Task::Run::JobPrinter& printer,
              Pacer& pacer);

  // Returns the last job document read, whose state has ended.
  brakel::json_container::JsonContainer follow(brakel::json_container::JsonContainer job,
                                               const std::function<void()>& at_cycle_start);

  Step step() const { return step_; }

 private:
  client& service_;
  const std::string& job_url_;
  Task::Run::JobPrinter& printer_;
  Pacer& pacer_;
  Step step_ = Step::job_status;
};

// The link under key: the text at (key, "id").
std::string getNestedId(const brakel::json_container::JsonContainer& document,
                        const std::string& key);

// Prints every event of one page through the printer and returns the link to
// the next page.
std::string fetchEvents(client& service, const std::string& url, Task::Run::JobPrinter& printer);

// The job's status entries, oldest first; raises the container's key error for
// a job without any.
std::vector<brakel::json_container::JsonContainer> getJobStatus(
    const brakel::json_container::JsonContainer& job);

// The state of the job's latest status entry.
std::string getJobState(const brakel::json_container::JsonContainer& job);

// The node list of a job, fetched only when called. Holds references to the
// client and the URL, which the caller keeps alive while it may run.
class NodeListFetcher {
 public:
  NodeListFetcher(client& service, const std::string& url) : service_(&service), url_(&url) {}

  std::vector<brakel::json_container::JsonContainer> operator()() const;

 private:
  client* service_;
  const std::string* url_;
};

}  // namespace DeployerClient::Jobs
