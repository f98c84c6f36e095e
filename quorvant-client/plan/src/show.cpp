/*
 * Lists the plans or describes a single one. Both ways use the shared catalogue code with the same
 * set of texts, and writePlan then prints the name, description, usage line and parameters of the
 * plan found.
 */
#include "quorvant_plan/show.hpp"

#include <iostream>

#include "brakel/locale.hpp"
#include "quorvant_client/listing.hpp"
#include "quorvant_tool/parameters.hpp"

namespace DeployerClient::Plan::Show {
namespace {

using brakel::json_container::JsonContainer;
using brakel::locale::format;

const char* const kUsagePrefix = "$ corvane plan run ";

// In the last text, {1} is filled with the plan name and {2} with the environment.
Listing::CatalogueTexts planTexts() {
  return {"/plans", "No plans were found",
          "Showing your permitted plans. Use `corvane plan show --all` to show all installed "
          "plans.",
          "", "Could not find the {1} plan in the {2} environment"};
}

}  // namespace

int show(const Configuration& configuration) {
  return Listing::listCatalogue(configuration, planTexts());
}

int showPlan(const Configuration& configuration, const std::string& name) {
  const auto plan = Listing::lookupCatalogueItem(configuration, planTexts(), name);
  // An empty result means there is no plan to print, and the status becomes 1.
  if (!plan) {
    return 1;
  }
  writePlan(std::cout, *plan, configuration.color);
  return 0;
}

// Name and metadata are required. A missing description counts as an empty one: the notice is
// printed first and the dash after the name is dropped.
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
  Parameters::SectionTexts texts;
  texts.usage_prefix = kUsagePrefix + name;
  texts.undocumented = "No parameters are documented for this plan";
  texts.none_accepted = "This plan does not accept any parameters";
  texts.defaults = true;
  Parameters::writeSection(out, texts, metadata, color);
  out.flush();
}

}  // namespace DeployerClient::Plan::Show
