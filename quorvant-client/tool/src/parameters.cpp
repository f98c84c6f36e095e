/*
 * Turns a metadata document into a usage line followed by a parameter list. orderedNames fixes one
 * order that both parts follow, and isOptional decides the grouping as well as the brackets, so
 * the two cannot disagree. Metadata without a list and metadata with an empty list each end early
 * with their own message.
 */
#include "quorvant_tool/parameters.hpp"

#include <algorithm>
#include <vector>

#include "brakel/locale.hpp"
#include "quorvant_client/color.hpp"
#include "quorvant_client/util.hpp"

namespace DeployerClient::Parameters {
namespace {

using brakel::json_container::DataType;
using brakel::json_container::JsonContainer;
using brakel::locale::format;

std::vector<std::string> orderedNames(const JsonContainer& parameters, bool defaults) {
  std::vector<std::string> names = parameters.keys();
  std::sort(names.begin(), names.end());
  // The partition must be stable to keep the sorted order inside both groups: with a and c
  // required and b optional, the result is a, c, b.
  std::stable_partition(names.begin(), names.end(),
                        [&parameters, defaults](const std::string& name) {
                          return !isOptional(parameters.get<JsonContainer>(name), defaults);
                        });
  return names;
}

}  // namespace

bool isOptional(const JsonContainer& parameter, bool defaults) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
  // missing type reads as empty and leaves the parameter required unless a default counts.
  return parameter.getWithDefault<std::string>("type", "").rfind("Optional", 0) == 0 ||
         (defaults && parameter.includes("default_value"));
}

void writeSection(std::ostream& out, const SectionTexts& texts, const JsonContainer& metadata,
                  bool color) {
  // The separating space belongs to the hint, so an empty hint leaves no trailing space on the
  // usage line.
  const std::string hint = texts.target_hint.empty() ? "" : ' ' + texts.target_hint;
  if (!metadata.includes("parameters") || metadata.type("parameters") == DataType::Null) {
    out << texts.usage_prefix << " [parameters]" << hint << "\n\n"
        << format("PARAMETERS:") << '\n'
        << format(texts.undocumented) << '\n';
    return;
  }
  const auto parameters = metadata.get<JsonContainer>("parameters");
  if (parameters.empty()) {
    out << texts.usage_prefix << hint << "\n\n"
        << format("PARAMETERS:") << '\n'
        << format(texts.none_accepted) << '\n';
    return;
  }
  const auto names = orderedNames(parameters, texts.defaults);
  std::string usage = texts.usage_prefix;
  for (const auto& name : names) {
    if (isOptional(parameters.get<JsonContainer>(name), texts.defaults)) {
      usage += " [" + name + "=<value>]";
    } else {
      usage += " " + name + "=<value>";
    }
  }
  out << usage << hint << "\n\n" << format("PARAMETERS:") << '\n';
  const Color colors(color);
  for (const auto& name : names) {
    const auto parameter = parameters.get<JsonContainer>(name);
    const auto type = parameter.getWithDefault<std::string>("type", "");
    // A default of "" still makes the parameter optional in the usage line, because isOptional
    // tests presence, but it prints no Default line below.
    const auto default_value =
        texts.defaults ? parameter.getWithDefault<std::string>("default_value", "") : "";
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

}  // namespace DeployerClient::Parameters
