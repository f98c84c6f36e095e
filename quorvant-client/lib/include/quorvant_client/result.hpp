#pragma once

#include <ostream>
#include <string>

#include "brakel/json_container.hpp"
#include "quorvant_client/color.hpp"

namespace DeployerClient::Task {

// One node's result: "_output" is the task's standard output, "_error"/"msg" its
// failure, everything else structured data.
class Result {
 public:
  explicit Result(brakel::json_container::JsonContainer value);

  bool has_output() const;
  bool has_error() const;
  std::string output() const;
  std::string error() const;
  // Every member but "_output" and "_error".
  brakel::json_container::JsonContainer standard_results() const;

  // The error in red, the structured data as indented JSON, then the output,
  // each indented by indent blanks.
  std::ostream& write(std::ostream& out, const Color& color, int indent) const;

 private:
  brakel::json_container::JsonContainer value_;
};

}  // namespace DeployerClient::Task
