#pragma once

#include "brakel/json_container.hpp"

namespace Optera {
class Optera;
}

namespace DeployerClient {

class Configuration;

// The task run's job target: exactly one of --nodes, --query and --node-group.
class Scope {
 public:
  void set_scope(const Optera::Optera& parser, const Configuration& configuration);
  // Puts a copy of the scope document into body as its member "scope".
  void set_body(brakel::json_container::JsonContainer& body) const;

  const brakel::json_container::JsonContainer& document() const { return scope_; }

 private:
  brakel::json_container::JsonContainer scope_;
};

}  // namespace DeployerClient
