/*
 * Turns a raw job event into a call to printNodeInfo, which the concrete printers implement.
 * Events of other kinds are dropped.
 */
#include "quorvant_client/job_printer.hpp"

#include <vector>

#include <boost/algorithm/string/split.hpp>

#include "quorvant_client/util.hpp"

namespace DeployerClient::Task::Run {

using brakel::json_container::JsonContainer;

JobPrinter::~JobPrinter() = default;

void JobPrinter::printEvent(const JsonContainer& event) {
  const auto type = event.get<std::string>("type");
  std::vector<std::string> parts;
  boost::algorithm::split(parts, type, [](char c) { return c == '_'; });
  // A bare "node" names no state: nothing to report.
  if (parts.size() < 2 || parts.front() != "node") {
    return;
  }
  // "node_failed" splits into "node" and "failed"; further parts are ignored.
  const std::string& state = parts[1];
  const auto node = event.get<std::string>(std::vector<std::string>{"details", "node"});
  if (state == "skipped") {
    printNodeInfo(node, state, Util::JSON_NULL);
    return;
  }
  // A missing detail becomes JSON null, so printers receive a value either way.
  const auto detail = event.getWithDefault<JsonContainer>(
      std::vector<std::string>{"details", "detail"}, Util::JSON_NULL);
  printNodeInfo(node, state, detail);
}

}  // namespace DeployerClient::Task::Run
