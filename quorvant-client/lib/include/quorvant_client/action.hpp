#pragma once

#include <string>
#include <vector>

#include "brakel/json_container.hpp"

namespace Optera {
class Optera;
}

namespace DeployerClient {

// The task or plan a run names, and its parameters as one JSON object.
class Action {
 public:
  using argument_iterator = std::vector<std::string>::const_iterator;

  // arguments: the action's positional arguments, the name first.
  void set_action(const Optera::Optera& parser, const std::vector<std::string>& arguments);
  // One member of params per "name=value" argument, the value typed.
  void set_params_from_args(argument_iterator first, argument_iterator last);

  bool params_from_flag = false;
  brakel::json_container::JsonContainer params;
  std::string name;
};

}  // namespace DeployerClient
