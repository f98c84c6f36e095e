#pragma once

// corvane task run: submits one task job and follows it to its end.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvant_client/action.hpp"
#include "quorvant_client/client.hpp"
#include "quorvant_client/color.hpp"
#include "quorvant_client/configuration.hpp"
#include "quorvant_client/job_following.hpp"
#include "quorvant_client/job_printer.hpp"
#include "quorvant_client/scope.hpp"

namespace DeployerClient::Task::Run {

class JobPrinterFactory {
 public:
  virtual ~JobPrinterFactory() = default;
  virtual std::unique_ptr<JobPrinter> getJobPrinter(const Configuration& configuration) const = 0;
};

class DefaultJobPrinterFactory : public JobPrinterFactory {
 public:
  std::unique_ptr<JobPrinter> getJobPrinter(const Configuration& configuration) const override;
};

class JsonJobPrinterFactory : public JobPrinterFactory {
 public:
  std::unique_ptr<JobPrinter> getJobPrinter(const Configuration& configuration) const override;
};

// The output formats by name, in the order the format error lists them; the
// index is Configuration::printer_index.
extern const std::vector<std::pair<std::string, std::shared_ptr<JobPrinterFactory>>>
    JOB_PRINTER_FACTORIES;

using Jobs::PollingDelays;

// Returns 0 when the job finished, 1 when it failed or stopped or a request
// failed; an interrupt ends the run with Startup::ProcessExit(130).
int runTask(const Configuration& configuration, const Scope& scope, const Action& action,
            const PollingDelays& delays = {});

// Asks the service to stop the job; false when it should be asked again.
bool stopJob(client& service, const std::string& job_name, const Color& color, JobPrinter& printer);

}  // namespace DeployerClient::Task::Run
