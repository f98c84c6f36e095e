#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "brakel/json_container.hpp"
#include "quorvant_client/color.hpp"
#include "quorvant_client/job_printer_base.hpp"
#include "quorvant_client/json_job_printer_base.hpp"

namespace DeployerClient::Task::Run {

// Fetches the job's node list when a footer needs it.
using NodeListSource = std::function<std::vector<brakel::json_container::JsonContainer>()>;

// How the job-following code reports one job: the header once the job exists,
// each node event, then a footer or an error.
class JobPrinter : public virtual JobPrinterBase {
 public:
  virtual void printHeader(const brakel::json_container::JsonContainer& job) = 0;
  // Turns a node event of the service ("node_<state>") into printNodeInfo; any
  // other event is skipped.
  virtual void printEvent(const brakel::json_container::JsonContainer& event);
  virtual void printNodeInfo(const std::string& node, const std::string& state,
                             const brakel::json_container::JsonContainer& detail) = 0;
  virtual void printFooter(const brakel::json_container::JsonContainer& job,
                           const NodeListSource& nodes) = 0;
  virtual void finishWithError(const brakel::json_container::JsonContainer& error) = 0;
  ~JobPrinter() override;
};

// Text for people, with colours and the node results underneath.
class DefaultJobPrinter : public JobPrinter, public DefaultJobPrinterBase {
 public:
  DefaultJobPrinter(std::ostream& out, Color color);

  void printHeader(const brakel::json_container::JsonContainer& job) override;
  void printNodeInfo(const std::string& node, const std::string& state,
                     const brakel::json_container::JsonContainer& detail) override;
  // Fetches the node list before anything of the footer is written.
  void printFooter(const brakel::json_container::JsonContainer& job,
                   const NodeListSource& nodes) override;
  // The run code reports errors itself in this mode.
  void finishWithError(const brakel::json_container::JsonContainer& error) override;
  ~DefaultJobPrinter() override;

 private:
  Color color_;
};

// One JSON document per job, flushed after every piece so that a reader sees
// each node as soon as its event arrives. The document ends without a line end.
class JsonJobPrinter : public JobPrinter, public JsonJobPrinterBase {
 public:
  explicit JsonJobPrinter(std::ostream& out);

  void printHeader(const brakel::json_container::JsonContainer& job) override;
  void printNodeInfo(const std::string& node, const std::string& state,
                     const brakel::json_container::JsonContainer& detail) override;
  // Never asks for the node list.
  void printFooter(const brakel::json_container::JsonContainer& job,
                   const NodeListSource& nodes) override;
  void finishWithError(const brakel::json_container::JsonContainer& error) override;
  ~JsonJobPrinter() override;
};

}  // namespace DeployerClient::Task::Run
