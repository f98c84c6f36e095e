#pragma once

// The parameter part of the one-item view that corvane task show and
// corvane plan show print alike: the usage line with every parameter and the
// PARAMETERS list.

#include <ostream>
#include <string>

#include "brakel/json_container.hpp"

namespace DeployerClient::Parameters {

struct SectionTexts {
  // The usage line up to the parameters, e.g. "$ corvane task run <name>".
  std::string usage_prefix;
  // Follows the parameters after a space; empty: nothing follows.
  std::string target_hint;
  // Messages of the catalogue: metadata without a parameter list, and an
  // empty one.
  const char* undocumented = "";
  const char* none_accepted = "";
  // Whether default values count: a parameter that has one is optional, and
  // the value is listed under the parameter's name.
  bool defaults = false;
};

// Optional when the type begins with "Optional" or, where defaults count, when
// the parameter has a default value at all.
bool isOptional(const brakel::json_container::JsonContainer& parameter, bool defaults);

// The usage line, a blank line and the PARAMETERS list of the metadata;
// required parameters first, each group in byte order of the names.
void writeSection(std::ostream& out, const SectionTexts& texts,
                  const brakel::json_container::JsonContainer& metadata, bool color);

}  // namespace DeployerClient::Parameters
