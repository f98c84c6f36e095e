#include "quorvant_plan/show.hpp"

#include <algorithm>
#include <iostream>
#include <vector>

#include "brakel/locale.hpp"
#include "quorvant_client/color.hpp"
#include "quorvant_client/listing.hpp"
#include "quorvant_client/util.hpp"

namespace DeployerClient::Plan::Show {
namespace {

using brakel::json_container::DataType;
using brakel::json_container::JsonContainer;
using brakel::locale::format;

const char* const kUsagePrefix = "$ corvane plan run ";

Listing::CatalogueTexts planTexts() {
  return {"/plans", "No plans were found",
          "Showing your permitted plans. Use `corvane plan show --all` to show all installed "
          "plans.",
          "", "Could not find the {1} plan in the {2} environment"};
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
                     const JsonContainer& metadata, bool color) {
  if (!metadata.includes("parameters") || metadata.type("parameters") == DataType::Null) {
    out << usage_prefix << " [parameters]\n\n"
        << format("PARAMETERS:") << '\n'
        << format("No parameters are documented for this plan") << '\n';
    return;
  }
  const auto parameters = metadata.get<JsonContainer>("parameters");
  if (parameters.empty()) {
    out << usage_prefix << "\n\n"
        << format("PARAMETERS:") << '\n'
        << format("This plan does not accept any parameters") << '\n';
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
  out << usage << "\n\n" << format("PARAMETERS:") << '\n';
  const Color colors(color);
  for (const auto& name : names) {
    const auto parameter = parameters.get<JsonContainer>(name);
    const auto type = parameter.getWithDefault<std::string>("type", "");
    const auto default_value = parameter.getWithDefault<std::string>("default_value", "");
    const auto description = parameter.getWithDefault<std::string>("description", "");
    out << "- " << colors.green(name);
    if (!type.empty()) {
      out << " : " << type;
    }
    out << '\n';
    if (!default_value.empty()) {
      out << Util::indent(4) << format("Default: {1}", default_value) << '\n';
    }
    if (!description.empty()) {
      out << Util::indent(4) << description << '\n';
    }
  }
}

}  // namespace

int show(const Configuration& configuration) {
  return Listing::listCatalogue(configuration, planTexts());
}

int showPlan(const Configuration& configuration, const std::string& name) {
  const auto plan = Listing::lookupCatalogueItem(configuration, planTexts(), name);
  if (!plan) {
    return 1;
  }
  writePlan(std::cout, *plan, configuration.color);
  return 0;
}

bool isOptional(const JsonContainer& parameter) {
  return parameter.getWithDefault<std::string>("type", "").rfind("Optional", 0) == 0 ||
         parameter.includes("default_value");
}

void writePlan(std::ostream& out, const JsonContainer& plan, bool color) {
  const auto name = plan.get<std::string>("name");
  const auto metadata = plan.get<JsonContainer>("metadata");
  const auto description = metadata.getWithDefault<std::string>("description", "");
  if (description.empty()) {
    out << format("Notice: documentation for this plan is limited") << '\n';
  }
  out << '\n' << name;
  if (!description.empty()) {
    out << " - " << description;
  }
  out << "\n\n" << format("USAGE:") << '\n';
  writeParameters(out, kUsagePrefix + name, metadata, color);
  out.flush();
}

}  // namespace DeployerClient::Plan::Show
