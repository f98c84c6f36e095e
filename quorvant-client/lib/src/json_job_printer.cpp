/*
 * Reports a job as one JSON document written piece by piece while the job runs. The header opens
 * the outer object and its "items" array and leaves both open, each node outcome adds an element,
 * and the footer closes the array, adds the final state and closes the object. The calls must
 * therefore come in that order, and finishWithError closes the document early if something fails
 * on the way. Flushing after each step lets a reader see the elements as they arrive.
 */
#include <string>
#include <vector>

#include "quorvant_client/job_following.hpp"
#include "quorvant_client/job_printer.hpp"
#include "quorvant_client/util.hpp"

namespace DeployerClient::Task::Run {

using brakel::json_container::JsonContainer;
using Style = JsonJobPrinterBase::PaddingStyle;
using Kind = JsonJobPrinterBase::ComplexValueType;

JsonJobPrinter::JsonJobPrinter(std::ostream& out) : JobPrinterBase(out), JsonJobPrinterBase(out) {}

JsonJobPrinter::~JsonJobPrinter() = default;

void JsonJobPrinter::printHeader(const JsonContainer& job) {
  // Everything is read before the first byte, so that a job document lacking a
  // member leaves nothing half-written for finishWithError to close.
  const auto job_id = job.get<JsonContainer>("name");
  const auto command = job.get<JsonContainer>("command");
  const auto options = job.get<JsonContainer>("options");
  const auto owner = job.get<JsonContainer>(std::vector<std::string>{"owner", "login"});
  // The first status entry gives the start time, as the last one gives the finish time in the
  // footer.
  const auto start = Jobs::getJobStatus(job).front().get<JsonContainer>("enter_time");

  startNewComplexValue(nullptr, Kind::Object, Style::Indented);
  printSimpleValue("job_id", job_id, Style::Indented);
  printSimpleValue("command", command, Style::Indented);
  printSimpleValue("options", options, Style::Indented);
  printSimpleValue("owner", owner, Style::Indented);
  printSimpleValue("start_timestamp", start, Style::Indented);
  // From here the depth is 2, the outer object and the array, which is what the later calls build
  // on.
  startNewComplexValue("items", Kind::Array, Style::Indented);
  stream().flush();
}

void JsonJobPrinter::printNodeInfo(const std::string& node, const std::string& state,
                                   const JsonContainer& detail) {
  // Only outcomes become elements; a start event would add a second entry for the same node.
  if (state == "running") {
    return;
  }
  // No key is passed because the enclosing value is an array, whose elements have none.
  startNewComplexValue(nullptr, Kind::Object, Style::CommaFirst);
  printSimpleValue("name", Util::asJsonContainer(node), Style::Spaced);
  printSimpleValue("state", Util::asJsonContainer(state), Style::Spaced);
  printSimpleValue("results", detail, Style::Spaced);
  endCurrentComplexValue(Style::Spaced);
  stream().flush();
}

void JsonJobPrinter::printFooter(const JsonContainer& job, const NodeListSource& /*nodes*/) {
  // Read before the array is closed, so that a faulty document throws while finishWithError can
  // still close everything in turn.
  const auto last = Jobs::getJobStatus(job).back();
  const auto state = last.get<JsonContainer>("state");
  const auto finish = last.get<JsonContainer>("enter_time");

  // Closes "items", which puts the two members that follow in the outer object; the second close
  // ends the document.
  endCurrentComplexValue(Style::Indented);
  printSimpleValue("state", state, Style::Indented);
  printSimpleValue("finish_timestamp", finish, Style::Indented);
  endCurrentComplexValue(Style::Indented);
  stream().flush();
}

void JsonJobPrinter::finishWithError(const JsonContainer& error) {
  // Unwinds to the outer object, where the error member belongs. A failure while nodes are being
  // reported starts at depth 2 and closes the array.
  while (depth() > 1) {
    endCurrentComplexValue(Style::Indented);
  }
  // Nothing was opened, for instance because the header threw while reading, so an object is
  // started just to hold the error.
  if (depth() == 0) {
    startNewComplexValue(nullptr, Kind::Object, Style::Indented);
  }
  printSimpleValue("error", error, Style::Indented);
  endCurrentComplexValue(Style::Indented);
  stream().flush();
}

}  // namespace DeployerClient::Task::Run
