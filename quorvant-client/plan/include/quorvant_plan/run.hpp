#pragma once

// corvane plan run: submits one plan job and follows its events, and the job of
// every step it starts, until the plan ends.

#include <string>

#include "quorvant_client/action.hpp"
#include "quorvant_client/client.hpp"
#include "quorvant_client/color.hpp"
#include "quorvant_client/configuration.hpp"
#include "quorvant_client/job_following.hpp"
#include "quorvant_client/job_printer.hpp"
#include "quorvant_client/signal_latch.hpp"

namespace DeployerClient::Plan::Run {

// Returns 1 when the submission or the following fails with a client error.
// Otherwise the run ends with Startup::ProcessExit: 0 when the plan finished,
// 1 when it failed, 130 at an interrupt (the plan goes on running).
int runPlan(const Configuration& configuration, const Action& action,
            const Jobs::PollingDelays& delays = {});

// Follows one step job to its end, its waits starting again at the first
// delay; its failures come out as client_error with the step's kind in the
// message.
void trackJobProgress(SignalLatch& latch, const Configuration& configuration, const Color& color,
                      Task::Run::JobPrinter& printer, client& service, const std::string& job_id,
                      const std::string& kind, const std::string& option_key,
                      const Jobs::PollingDelays& delays = {});

// Ends the run with status 130 once an interrupt has come; nothing is asked of
// the service.
void exitIfInterrupted(SignalLatch& latch, const Color& color);

}  // namespace DeployerClient::Plan::Run
