/*
 * Defines the task tool's command line and connects it to the code that runs and shows tasks. main
 * passes initOptera and setOptsFromCLI to Startup::run as its grammar and mapping steps. The
 * action callbacks registered by initOptera use the same Configuration that setOptsFromCLI fills,
 * so the mapping has to come before they run. From there run builds a Scope and an Action for
 * runTask, and show chooses between the list and one task.
 */
#include "quorvant_task/task.hpp"

#include "brakel/locale.hpp"
#include "optera/optera.hpp"
#include "quorvant_client/action.hpp"
#include "quorvant_client/scope.hpp"
#include "quorvant_task/run.hpp"
#include "quorvant_task/show.hpp"
#include "quorvant_tool/startup.hpp"

namespace DeployerClient::Task {
namespace {

std::string tr(const char* text) {
  return brakel::locale::translate(text, brakel::locale::domain());
}

// Kept as a plain literal and translated in initOptera, not during static initialization. The
// usage lines are appended untranslated.
const char* const kRunDescription =
    "Runs a Corvane Task on a given target: --nodes, --query, or --node-group. Supply task "
    "parameters on the command-line in a param_name=param_val format or use --params to specify "
    "them as json.";
const char* const kRunUsage =
    "Usage: corvane task run <--nodes <nodes> | --query <cvql-query> | --node-group <node group "
    "UUID> <task-name> [taskarg=val] [taskarg2=val2] [--params <params-json>] [--description "
    "<description>] [--noop]";
const char* const kShowDescription =
    "Shows a list of your permitted tasks if no task name is provided. Use `show <task-name>` to "
    "view details and parameters for a specific task. Use `show \u2014all` to view a list of all "
    "installed tasks.";
const char* const kShowUsage = "Usage: corvane task show [<task-name>]";

}  // namespace

int main(int argc, const char* const* argv) {
  Startup::ToolSteps steps;
  steps.define_grammar = initOptera;
  steps.map_options = setOptsFromCLI;
  return Startup::run(argc, argv, steps);
}

void initOptera(Optera::Optera& parser, Configuration& configuration) {
  Startup::defineCommonGrammar(
      parser, "task",
      "Sets the environment for a job. This is the environment tasks will be loaded from");

  const std::string run_description = tr(kRunDescription);
  // The callback captures the parser as well as the settings, because run reads the target and
  // parameter flags straight from it. Both must outlive the registered action.
  parser.defineAction(
      "run", 0, false, run_description, run_description + "\n" + kRunUsage,
      [&configuration, &parser](const std::vector<std::string>& arguments) {
        return run(configuration, parser, arguments);
      },
      runArgumentsCallback, true);
  parser.defineActionFlag<bool>("run", "noop",
                                tr("Runs tasks in 'noop' mode across all nodes in the job"), false);
  parser.defineActionFlag<std::string>(
      "run", "params p",
      tr("Allows you to pass parameter values as JSON. You can either enter JSON directly: "
         "--params '{\"message\": \"hi!\"}' or from a file using '@' prefixed to the filename: "
         "--params @my_params.json"),
      "");
  parser.defineActionFlag<std::string>(
      "run", "description",
      tr("A description of the job to be run. Eg. --description myDescription"), "");
  // The default is empty rather than "human": setOptsFromCLI takes empty to mean the first
  // printer.
  parser.defineActionFlag<std::string>(
      "run", "format",
      tr("Allows you to format stdout. Currently, only --format 'json' or --format 'human' are "
         "supported."),
      "");
  defineScopeFlags(parser, "run");

  const std::string show_description = tr(kShowDescription);
  // Unlike run, this has no argument check, since an empty argument list is valid and asks for the
  // list.
  parser.defineAction(
      "show", 0, false, show_description, show_description + "\n" + kShowUsage,
      [&configuration](const std::vector<std::string>& arguments) {
        return show(configuration, arguments);
      },
      {}, true);
  parser.defineActionFlag<bool>("show", "all",
                                tr("Allows you to view a list of all installed tasks."), false);
}

// A flag spec such as "nodes n" holds the long name and then the one-letter form.
void defineScopeFlags(Optera::Optera& parser, const std::string& action) {
  parser.defineActionFlag<std::string>(
      action, "nodes n",
      tr("JOB TARGET: A single node or comma-separated list of nodes. Eg. --nodes "
         "nodename1,nodename2. Use --nodes @<file-path> to load nodes from a file."),
      "");
  parser.defineActionFlag<std::string>(action, "node-group",
                                       tr("JOB TARGET: The UUID of a node group. Eg. --node-group "
                                          "00000000-0000-4000-8000-000000000000"),
                                       "");
  parser.defineActionFlag<std::string>(
      action, "query q",
      tr("JOB TARGET: Nodes matching a CorvaneDB query (using the Corvane Query Language). We "
         "recommend wrapping the query in single quotes and, inside the query, using double "
         "quotes. Eg. All nodes containing example in certname: --query 'nodes { certname ~ "
         "\"example.com\" }' Eg. All nodes containing the Ntp class: --query 'resources { type = "
         "\"Class\" and title = \"Ntp\"}' Use --query @<file-path> to load the query from a file."),
      "");
}

void setOptsFromCLI(const Optera::Optera& parser, Configuration& configuration) {
  Startup::mapGlobalOptions(parser, configuration);

  // Without an action there is no entry 0 to ask for, so only the global options apply.
  if (parser.getActionCount() == 0) {
    return;
  }
  const std::string& action = parser.getActionName(0);
  if (action == "run") {
    // The flag can only switch noop on. When it is absent, the value already in the settings
    // stays, whereas description is overwritten even by an empty string.
    if (parser.getActionFlagValue<bool>(0, "noop")) {
      configuration.noop = true;
    }
    configuration.description = parser.getActionFlagValue<std::string>(0, "description");
    const auto format = parser.getActionFlagValue<std::string>(0, "format");
    if (format.empty()) {
      configuration.printer_index = 0;
      return;
    }
    const auto& factories = Run::JOB_PRINTER_FACTORIES;
    // The match is exact and case-sensitive: "json" selects index 1, while "JSON" reaches the
    // error below.
    for (std::size_t i = 0; i < factories.size(); ++i) {
      if (factories[i].first == format) {
        configuration.printer_index = i;
        return;
      }
    }
    std::string names;
    // The separator is added only once names holds something, so the two entries give "human,
    // json".
    for (const auto& [name, factory] : factories) {
      names += (names.empty() ? "" : ", ") + name;
    }
    // Building the list from the table keeps the message in step with the formats that are
    // accepted.
    throw Optera::flag_validation_error(
        brakel::locale::format("Validation Error: --format must be one of: {1}", names));
  }
  if (action == "show") {
    configuration.show_all = parser.getActionFlagValue<bool>(0, "all");
  }
}

// Both objects are filled before runTask is called, so an exception from either one ends the run
// before a job is submitted.
int run(const Configuration& configuration, const Optera::Optera& parser,
        const std::vector<std::string>& arguments) {
  Scope scope;
  scope.set_scope(parser, configuration);
  Action action;
  action.set_action(parser, arguments);
  return Run::runTask(configuration, scope, action);
}

// Only the first word counts: "show a b" shows task a.
int show(const Configuration& configuration, const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    return Show::show(configuration);
  }
  return Show::showTask(configuration, arguments.front());
}

// Rejects only an empty list. Words after the task name pass here and go to Action::set_action in
// run.
void runArgumentsCallback(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    throw Optera::action_validation_error(
        brakel::locale::format("Validation Error: You supplied too few arguments to the task "
                               "command. task-name is required"));
  }
}

}  // namespace DeployerClient::Task
