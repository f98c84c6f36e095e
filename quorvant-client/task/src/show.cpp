#include "quorvant_task/show.hpp"

#include <algorithm>
#include <iostream>
#include <vector>

#include "brakel/locale.hpp"
#include "quorvant_client/color.hpp"
#include "quorvant_client/listing.hpp"
#include "quorvant_client/util.hpp"

namespace DeployerClient::Task::Show {
namespace {

using brakel::json_container::DataType;
using brakel::json_container::JsonContainer;
using brakel::locale::format;

const char* const kUsagePrefix = "$ corvane task run ";
const char* const kTargetHint = "<[--nodes, -n <node-names>] | [--query, -q <'query'>]>";

Listing::CatalogueTexts taskTexts() {
  return {"/tasks", "No tasks were found",
          "Showing your permitted tasks. Use `corvane task show --all` to show all installed "
          "tasks.",
          "Use `corvane task show <task-name>` to view details and parameters for a specific task.",
          "Could not find the {1} task in the {2} environment"};
}

// Required parameters first, each group in byte order of the names.
std::vector<std::string> orderedNames(const JsonContainer& parameters) {
  std::vector<std::string> names = parameters.keys();
  std::sort(names.begin(), names.end());
  std::stable_partition(names.begin(), names.end(), [&parameters](const std::string& name) {
    return !isOptional(parameters.get<JsonContainer>(name));
  });
  return names;
}

void writeParameters(std::ostream& out, const std::string& usage_prefix,
                     const std::string& target_hint, const JsonContainer& metadata, bool color) {
  if (!metadata.includes("parameters") || metadata.type("parameters") == DataType::Null) {
    out << usage_prefix << " [parameters] " << target_hint << "\n\n"
        << format("PARAMETERS:") << '\n'
        << format("No parameters are documented for this task") << '\n';
    return;
  }
  const auto parameters = metadata.get<JsonContainer>("parameters");
  if (parameters.empty()) {
    out << usage_prefix << ' ' << target_hint << "\n\n"
        << format("PARAMETERS:") << '\n'
        << format("This task does not accept any parameters") << '\n';
    return;
  }
  const auto names = orderedNames(parameters);
  std::string usage = usage_prefix;
  for (const auto& name : names) {
    if (isOptional(parameters.get<JsonContainer>(name))) {
      usage += " [" + name + "=<value>]";
    } else {
      usage += " " + name + "=<value>";
    }
  }
  out << usage << ' ' << target_hint << "\n\n" << format("PARAMETERS:") << '\n';
  const Color colors(color);
  for (const auto& name : names) {
    const auto parameter = parameters.get<JsonContainer>(name);
    const auto type = parameter.getWithDefault<std::string>("type", "");
    const auto description = parameter.getWithDefault<std::string>("description", "");
    out << "- " << colors.green(name);
    if (!type.empty()) {
      out << " : " << type;
    }
    out << '\n';
    if (!description.empty()) {
      out << Util::indent(4) << description << '\n';
    }
  }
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

bool isOptional(const JsonContainer& parameter) {
  return parameter.getWithDefault<std::string>("type", "").rfind("Optional", 0) == 0;
}

void writeTask(std::ostream& out, const JsonContainer& task, bool color) {
  const auto name = task.get<std::string>("name");
  const auto metadata = task.get<JsonContainer>("metadata");
  const auto description = metadata.getWithDefault<std::string>("description", "");
  if (description.empty()) {
    out << format("Notice: documentation for this task is limited") << '\n';
  }
  out << '\n' << name;
  if (!description.empty()) {
    out << " - " << description;
  }
  out << "\n\n";
  std::string target_hint = kTargetHint;
  if (metadata.getWithDefault<bool>("supports_noop", false)) {
    target_hint += " [--noop]";
  }
  out << format("USAGE:") << '\n';
  writeParameters(out, kUsagePrefix + name, target_hint, metadata, color);
  out.flush();
}

}  // namespace DeployerClient::Task::Show
