/*
 * Sets up the plan command line and routes it to the code that runs or shows plans. main gives the
 * shared startup two hooks: one declares the run and show actions with their flags, the other
 * copies parsed values into the Configuration. The action callbacks hold references to that same
 * Configuration, so they see what the second hook stored. Apart from this path stand a check for
 * one special argument pattern and a decoder that unpacks a message from a large decimal number.
 */
#include "quorvant_plan/plan.hpp"

#include <cstdint>
#include <cstring>

#include "brakel/locale.hpp"
#include "optera/optera.hpp"
#include "quorvant_client/action.hpp"
#include "quorvant_plan/num.hpp"
#include "quorvant_plan/run.hpp"
#include "quorvant_plan/show.hpp"
#include "quorvant_tool/startup.hpp"

namespace DeployerClient::Plan {
namespace {

// The text constants below stay untranslated; the lookup happens when initOptera calls this, not
// during static initialisation.
std::string tr(const char* text) {
  return brakel::locale::translate(text, brakel::locale::domain());
}

const char* const kRunDescription =
    "Runs a Corvane Plan. Supply plan parameters on the command-line in a param_name=param_val "
    "format or use --params to specify them as json.";
const char* const kRunUsage =
    "Usage: corvane plan run <plan-name> [planarg=val] [planarg2=val2] [--params <params-json>] "
    "[--description <description>]";
const char* const kShowDescription =
    "Shows a list of your permitted plans. Use `show \u2014all` to view a list of all installed "
    "plans.";
const char* const kShowUsage = "Usage: corvane plan show";

// The stored message: runs of one character each, the first run in the lowest
// digits. Each run is (index in the alphabet) * kRunBase + (run length).
const char* const kStoredDigits = "2335059808590136016194569421095510084778921534272469";
constexpr std::uint64_t kStoredBase = 10;
const char* const kAlphabet = "\n .Kacdefhlmnoptw";
// Must equal the number of characters in kAlphabet, because the decoder's divisor is built from
// it: 17 * 4 = 68.
constexpr int kAlphabetLength = 17;
// A run length is a remainder of division by this, so one run holds at most 3 repeats; a longer
// repeat needs a second run.
constexpr int kRunBase = 4;
// The decoder stops after this many runs, not when the number reaches zero, so it has to change
// together with kStoredDigits.
constexpr int kRuns = 29;

}  // namespace

int main(int argc, const char* const* argv) {
  Startup::ToolSteps steps;
  steps.define_grammar = initOptera;
  steps.map_options = setOptsFromCLI;
  return Startup::run(argc, argv, steps);
}

void initOptera(Optera::Optera& parser, Configuration& configuration) {
  Startup::defineCommonGrammar(
      parser, "plan",
      "Sets the environment for a job. This is the environment plans will be loaded from");

  const std::string run_description = tr(kRunDescription);
  // The callback keeps references to the configuration and the parser, so both must outlive any
  // call of the action.
  parser.defineAction(
      "run", 0, false, run_description, run_description + "\n" + kRunUsage,
      [&configuration, &parser](const std::vector<std::string>& arguments) {
        return run(configuration, parser, arguments);
      },
      runArgumentsCallback, true);
  parser.defineActionFlag<std::string>(
      "run", "params p",
      tr("Allows you to pass parameter values as JSON. You can either enter JSON directly: "
         "--params '{\"nodes\": \"foo\"}' or from a file using '@' prefixed to the filename: "
         "--params @my_params.json"),
      "");
  parser.defineActionFlag<std::string>(
      "run", "description",
      tr("A description of the job to be run. Eg. --description myDescription"), "");

  const std::string show_description = tr(kShowDescription);
  parser.defineAction(
      "show", 0, false, show_description, show_description + "\n" + kShowUsage,
      [&configuration](const std::vector<std::string>& arguments) {
        return show(configuration, arguments);
      },
      {}, true);
  parser.defineActionFlag<bool>("show", "all",
                                tr("Allows you to view a list of all installed plans."), false);
}

// Global options are mapped even when no action was given. The action flags come from the first
// action, and each is read under the name it was defined for.
void setOptsFromCLI(const Optera::Optera& parser, Configuration& configuration) {
  Startup::mapGlobalOptions(parser, configuration);

  if (parser.getActionCount() == 0) {
    return;
  }
  const std::string& action = parser.getActionName(0);
  if (action == "run") {
    configuration.description = parser.getActionFlagValue<std::string>(0, "description");
  } else if (action == "show") {
    configuration.show_all = parser.getActionFlagValue<bool>(0, "all");
  }
}

// A plain return reports a failed request; the plan's own outcome and an interrupt leave as a
// ProcessExit thrown inside runPlan.
int run(const Configuration& configuration, const Optera::Optera& parser,
        const std::vector<std::string>& arguments) {
  Action action;
  action.set_action(parser, arguments);
  return Run::runPlan(configuration, action);
}

int show(const Configuration& configuration, const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    return Show::show(configuration);
  }
  return Show::showPlan(configuration, arguments.front());
}

// Rejects run without a plan name before the action can use its arguments. show registers no such
// check, since without a name it lists the plans.
void runArgumentsCallback(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    throw Optera::action_validation_error(
        brakel::locale::format("Validation Error: You supplied too few arguments to the plan "
                               "command. plan-name is required"));
  }
}

// True for exactly four arguments that all equal the last four characters of argv[0]. For example,
// "/bin/plan" followed by four times "plan" matches, while three or five arguments do not.
bool isHiddenTrigger(int argc, const char* const* argv) {
  if (argc != 5 || argv[0] == nullptr) {
    return false;
  }
  const std::size_t length = std::strlen(argv[0]);
  // Must come before the subtraction below, which would wrap around for a shorter name because the
  // length is unsigned.
  if (length < 4) {
    return false;
  }
  const char* const tail = argv[0] + (length - 4);
  for (int i = 1; i < 5; ++i) {
    if (argv[i] == nullptr || std::strcmp(argv[i], tail) != 0) {
      return false;
    }
  }
  return true;
}

// Peels runs off the low end of the number: the remainder by 68 is one run, the quotient holds the
// rest. Dividing the run by 4 then splits it, so a run of 13 gives index 3 and length 1, which is
// one 'K'.
void writeStoredMessage(std::ostream& out) {
  Num number(kStoredDigits, kStoredBase);
  const Num divisor(static_cast<long long>(kAlphabetLength) * kRunBase);
  const Num run_base(kRunBase);
  for (int i = 0; i < kRuns; ++i) {
    Num run;
    // The number is both numerator and quotient here, which div_mod has to support.
    Num::div_mod(number, divisor, number, run);
    Num index;
    Num length;
    Num::div_mod(run, run_base, index, length);
    int character = 0;
    int count = 0;
    if (!index.can_convert_to_int(&character) || !length.can_convert_to_int(&count)) {
      return;  // cannot happen with the data above
    }
    out << std::string(static_cast<std::size_t>(count), kAlphabet[character]);
  }
  out.flush();
}

}  // namespace DeployerClient::Plan
