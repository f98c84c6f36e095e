#pragma once

// The start-up sequence that corvane-task and corvane-plan share: parse, answer
// help, version and command-line errors, read the configuration files, map the
// options and run the parsed action. Each tool passes its own grammar and
// option mapping.

#include <functional>
#include <string>

#include "quorvant_client/configuration.hpp"

namespace Optera {
class Optera;
}

namespace DeployerClient::Startup {

// Thrown where a run has to end the process with a status (interrupts): the
// stack unwinds to the start-up sequence, which returns the status to main, so
// output is flushed and destructors run. Deliberately outside the standard
// exception family, so that no handler on the way mistakes it for an error.
class ProcessExit {
 public:
  explicit ProcessExit(int status) : status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct ToolSteps {
  // Defines the parser settings, flags and actions; the callbacks may keep
  // references to both arguments, which live until run returns.
  std::function<void(Optera::Optera&, Configuration&)> define_grammar;
  // Copies parsed flags into the settings; raises Optera::flag_validation_error.
  std::function<void(const Optera::Optera&, Configuration&)> map_options;
  // The configuration files; the production paths unless a test moves them.
  std::string global_config = Configuration::global_conf_path;
  std::string user_config = Configuration::user_conf_path;
};

// The whole sequence; returns the exit status. Every exception ends here.
int run(int argc, const char* const* argv, const ToolSteps& steps);

// The parser settings and global flags that both tools define alike, for the
// tool word ("task" or "plan"); environment_help is the tool's own help text
// of --environment, a message of the catalogue.
void defineCommonGrammar(Optera::Optera& parser, const std::string& tool,
                         const char* environment_help);

// The part of the option mapping that both tools share: the global flags url,
// service-url, cacert, token-file, environment, verbose and no-color. Raises
// Optera::flag_validation_error when url and service-url are both given.
void mapGlobalOptions(const Optera::Optera& parser, Configuration& configuration);

// The first steps of a tool's main: the message locale becomes the locale of
// file-system paths.
void prepareProcess();

}  // namespace DeployerClient::Startup
