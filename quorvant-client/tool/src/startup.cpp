/*
 * Drives a tool from its command line to an exit status. run lets the tool define its grammar,
 * then parseAndAnswer either settles the status or lets configureAndDispatch read the files, map
 * the flags and dispatch the action. Mapping comes after the files, so a given flag overrides a
 * configured value. Both helpers report the failures they expect, and run catches whatever else is
 * thrown, including ProcessExit.
 */
#include "quorvant_tool/startup.hpp"

#include <unistd.h>

#include <exception>
#include <iostream>
#include <stdexcept>

#include <boost/filesystem/path.hpp>

#include "brakel/json_container.hpp"
#include "brakel/locale.hpp"
#include "corvane_access/corvane_access.hpp"
#include "optera/optera.hpp"
#include "quorvant_client/color.hpp"
#include "quorvant_client/version.hpp"

namespace DeployerClient::Startup {
namespace {

std::string translated(const char* text) {
  return brakel::locale::translate(text, brakel::locale::domain());
}

void writeError(const std::string& message, bool color) {
  std::cerr << Color(color).red(message) << std::endl;
}

// The returned status is final only while go_on is false. Callers must test go_on first, because
// help and version also return 0, the same value as a parse that should continue.
int parseAndAnswer(int argc, const char* const* argv, Optera::Optera& parser,
                   Configuration& configuration, bool& go_on) {
  go_on = false;
  Optera::ParseResult result{};
  try {
    result = configuration.parse_cli(argc, argv, parser);
  } catch (const Optera::optera_error& e) {
    std::cerr << e.what() << std::endl;
    return 2;
  }
  switch (result) {
    case Optera::ParseResult::HelpRequested:
      parser.writeHelp();
      return 0;
    case Optera::ParseResult::VersionRequested:
      parser.writeVersion();
      return 0;
    case Optera::ParseResult::ParseError:
      std::cerr << translated("Failed to parse the command line input.") << std::endl;
      return 1;
    case Optera::ParseResult::BadFlagValue:
      std::cerr << translated("Invalid flag.") << std::endl;
      return 2;
    case Optera::ParseResult::Success:
      break;
  }
  go_on = true;
  return 0;
}

// Everything after the parse; the colour noted before the actions run decides
// how their errors are written.
int configureAndDispatch(Optera::Optera& parser, Configuration& configuration,
                         const ToolSteps& steps, bool& color) {
  try {
    // Help, version and command-line errors are settled before this point, so a malformed file
    // cannot block them. Bad JSON ends with 1, while a rejected flag combination below ends with
    // 2.
    configuration.parse_config(steps.global_config, steps.user_config);
  } catch (const brakel::json_container::data_parse_error&) {
    std::cerr << translated("Cannot parse config file. Invalid Json.") << std::endl;
    return 1;
  }
  try {
    steps.map_options(parser, configuration);
  } catch (const Optera::flag_validation_error& e) {
    std::cerr << e.what() << std::endl;
    return 2;
  }
  // Output that goes to a pipe or file forces script mode on; a terminal leaves the value as the
  // earlier steps set it.
  if (::isatty(STDOUT_FILENO) == 0) {
    configuration.script_mode = true;
  }
  while (!configuration.service_url.empty() && configuration.service_url.back() == '/') {
    configuration.service_url.pop_back();
  }
  // Copied out before the dispatch because the configuration is destroyed during unwinding, before
  // the handlers in run write an action's error.
  color = configuration.color;
  return parser.dispatch();
}

}  // namespace

int run(int argc, const char* const* argv, const ToolSteps& steps) {
  // Before the actions run, colour is whatever the defaults and files say; an
  // error raised that early is rare and written the same way.
  bool color = false;
  try {
    Optera::Optera parser;
    Configuration configuration;
    steps.define_grammar(parser, configuration);
    bool go_on = false;
    const int status = parseAndAnswer(argc, argv, parser, configuration, go_on);
    if (!go_on) {
      return status;
    }
    return configureAndDispatch(parser, configuration, steps, color);
  } catch (const ProcessExit& exit) {
    // ProcessExit does not derive from std::exception, so without this handler the catch-all would
    // report an unknown error and return 1 instead of the requested status.
    std::cout.flush();
    return exit.status();
  } catch (const std::exception& e) {
    // The runtime-error family, and anything else a library lets through:
    // reported, never an abort.
    writeError(e.what(), color);
    return 1;
  } catch (...) {
    writeError(translated("An unknown error occurred."), color);
    return 1;
  }
}

void defineCommonGrammar(Optera::Optera& parser, const std::string& tool,
                         const char* environment_help) {
  parser.setAppName("corvane " + tool);
  parser.setHelpBanner("Usage: corvane " + tool + " <action> [flags]");
  // Also defines the global flag "version", so the flag table below starts
  // after it.
  parser.setVersion("corvane " + tool + " version - " + CLIENT_VERSION + "\n", "");
  parser.setDelimiters({"+", ";", "_then"});
  parser.setHelpColumnWidth(36);
  parser.setHelpLineWidth(80);

  // The empty default stands for "not given" in the string flags: mapGlobalOptions skips empty
  // values, so passing an empty string has the same effect as leaving the flag out.
  parser.defineGlobalFlag<std::string>("url", "<hidden>", "");
  parser.defineGlobalFlag<std::string>(
      "service-url", translated("The URL of the Quorvant service (config file setting)"), "");
  parser.defineGlobalFlag<std::string>("environment e", translated(environment_help), "");
  parser.defineGlobalFlag<std::string>(
      "cacert", translated("Sets path to a CA certificate (config file setting)"), "");
  parser.defineGlobalFlag<std::string>(
      "token-file", translated("Path to a token file (config file setting)"), "");
  parser.defineGlobalFlag<bool>("no-color",
                                translated("Disables color output (config file setting)"), false);
}

// Only given flags change the configuration, and the two switches work in one direction: verbose
// can be turned on and colour turned off, but omitting them does not undo what a file set. The
// conflict between the URL flags is raised before any setting has been changed.
void mapGlobalOptions(const Optera::Optera& parser, Configuration& configuration) {
  const auto url = parser.getFlagValue<std::string>("url");
  const auto service_url = parser.getFlagValue<std::string>("service-url");
  const auto cacert = parser.getFlagValue<std::string>("cacert");
  const auto token_file = parser.getFlagValue<std::string>("token-file");
  const auto environment = parser.getFlagValue<std::string>("environment");
  const bool verbose = parser.getFlagValue<bool>("verbose");
  const bool no_color = parser.getFlagValue<bool>("no-color");

  if (!url.empty()) {
    // Giving both is refused even when the two values are equal; either one alone ends up in the
    // same setting.
    if (!service_url.empty()) {
      throw Optera::flag_validation_error(brakel::locale::format(
          "Validation Error: Please only use the {1} option. It does the same\nas {2}, which is "
          "only supported for legacy purposes.",
          "--service-url", "--url"));
    }
    configuration.service_url = url;
  }
  if (!service_url.empty()) {
    configuration.service_url = service_url;
  }
  if (!cacert.empty()) {
    configuration.cacert = cacert;
  }
  if (!token_file.empty()) {
    configuration.token_file = token_file;
  }
  if (!environment.empty()) {
    configuration.environment = environment;
  }
  if (verbose) {
    configuration.verbose = true;
  }
  if (no_color) {
    configuration.color = false;
  }
}

void prepareProcess() {
  try {
    // The imbued locale applies to path conversions in the whole process, so this belongs at the
    // start of main, before other threads work with paths.
    boost::filesystem::path::imbue(brakel::locale::get_locale(
        "", brakel::locale::domain(), brakel::locale::catalogue_directories(),
        brakel::locale::facets::messages));
  } catch (const std::exception&) {
    // A locale setting the system does not have (LANG naming a locale that is
    // not installed) must not end the tool; paths then convert as before.
  }
  static_cast<void>(corvane_access::fix_utf8_paths_on_windows());
}

}  // namespace DeployerClient::Startup
