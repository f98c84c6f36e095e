/*
 * Prints the task list or the usage and parameters of one task. Both views get their data through
 * the Listing functions, which take the task-specific endpoint and wording from taskTexts. For a
 * single task, writeTask writes the heading itself and leaves the usage and parameter section to
 * Parameters::writeSection.
 */
#include "quorvant_task/show.hpp"

#include <iostream>

#include "brakel/locale.hpp"
#include "quorvant_client/listing.hpp"
#include "quorvant_tool/parameters.hpp"

namespace DeployerClient::Task::Show {
namespace {

using brakel::json_container::JsonContainer;
using brakel::locale::format;

const char* const kUsagePrefix = "$ corvane task run ";
const char* const kTargetHint = "<[--nodes, -n <node-names>] | [--query, -q <'query'>]>";

// In the last text {1} stands for the task name and {2} for the environment, so a translation may
// reorder them.
Listing::CatalogueTexts taskTexts() {
  return {"/tasks", "No tasks were found",
          "Showing your permitted tasks. Use `corvane task show --all` to show all installed "
          "tasks.",
          "Use `corvane task show <task-name>` to view details and parameters for a specific task.",
          "Could not find the {1} task in the {2} environment"};
}

}  // namespace

int show(const Configuration& configuration) {
  return Listing::listCatalogue(configuration, taskTexts());
}

int showTask(const Configuration& configuration, const std::string& name) {
  const auto task = Listing::lookupCatalogueItem(configuration, taskTexts(), name);
  if (!task) {
    return 1;
  }
  writeTask(std::cout, *task, configuration.color);
  return 0;
}

void writeTask(std::ostream& out, const JsonContainer& task, bool color) {
  const auto name = task.get<std::string>("name");
  const auto metadata = task.get<JsonContainer>("metadata");
  // A missing description and an empty one are treated alike: the notice comes first and the name
  // stands without a dash.
  const auto description = metadata.getWithDefault<std::string>("description", "");
  if (description.empty()) {
    out << format("Notice: documentation for this task is limited") << '\n';
  }
  out << '\n' << name;
  if (!description.empty()) {
    out << " - " << description;
  }
  out << "\n\n";
  // Copied into a string because a task that supports noop gets " [--noop]" appended.
  std::string target_hint = kTargetHint;
  if (metadata.getWithDefault<bool>("supports_noop", false)) {
    target_hint += " [--noop]";
  }
  out << format("USAGE:") << '\n';
  Parameters::SectionTexts texts;
  // For a task named deploy this gives "$ corvane task run deploy".
  texts.usage_prefix = kUsagePrefix + name;
  texts.target_hint = target_hint;
  texts.undocumented = "No parameters are documented for this task";
  texts.none_accepted = "This task does not accept any parameters";
  Parameters::writeSection(out, texts, metadata, color);
  out.flush();
}

}  // namespace DeployerClient::Task::Show
