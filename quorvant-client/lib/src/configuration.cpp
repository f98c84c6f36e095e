/*
 * Builds the client's settings in layers: the constructor sets defaults, then the system-wide file
 * and the user's file are merged over them, so a later layer wins key by key. Each file passes
 * through add_config_file, which rejects forbidden key combinations, and merge_config, which
 * checks types and assigns the fields. Errors found there end the process with a message naming
 * the file. The command line is handed to the option parser separately, while the job type and the
 * list of flags given are recorded through their own setters.
 */
#include "quorvant_client/configuration.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "brakel/file_util.hpp"
#include "brakel/locale.hpp"
#include "corvane_access/corvane_access.hpp"
#include "optera/optera.hpp"

namespace DeployerClient {
namespace {

using brakel::json_container::DataType;
using brakel::json_container::JsonContainer;
using brakel::json_container::JsonContainerKey;

const std::string kSystemConfigRoot = "/etc/corvaneworks";

// Names a type for error messages; everything that is not a string, integer or boolean, arrays and
// null included, is reported as "Object".
std::string type_name(DataType type) {
  switch (type) {
    case DataType::String:
      return "String";
    case DataType::Int:
      return "Integer";
    case DataType::Bool:
      return "Boolean";
    default:
      return "Object";
  }
}

std::string default_service_url() {
  struct utsname names {};
  if (::uname(&names) == 0) {
    return std::string("https://") + names.nodename + ":8143";
  }
  return "https://localhost:8143";
}

// Exits with status 1 without unwinding the stack, so destructors of the callers' local objects do
// not run.
[[noreturn]] void fail_config(const std::string& message) {
  std::cerr << message << std::endl;
  std::exit(1);
}

// Passing the field's present value as current is what makes layering work: an absent key hands
// that value back unchanged. A present key of another type throws, for example "noop is type
// String; expected type Boolean" for a quoted value.
template <typename T>
T read_option(const JsonContainer& options, const char* key, DataType expected, T current) {
  if (options.includes(key)) {
    DataType actual = options.type(key);
    if (actual != expected) {
      throw config_type_exception(key, expected, actual);
    }
  }
  return options.getWithDefault<T>(key, std::move(current));
}

}  // namespace

config_exception::config_exception(const std::string& message) : std::runtime_error(message) {}
config_exception::~config_exception() = default;

// The base class is initialised before the members, so the message is built from key before key_
// moves it away.
config_type_exception::config_type_exception(std::string key, DataType expected, DataType actual)
    : config_exception(key + " is type " + type_name(actual) + "; expected type " +
                       type_name(expected)),
      key_(std::move(key)),
      expected_(expected),
      actual_(actual) {}
config_type_exception::~config_type_exception() = default;

config_key_exception::config_key_exception(const std::string& key)
    : config_exception("missing key '" + key + "'") {}
config_key_exception::~config_key_exception() = default;

const std::string Configuration::global_conf_path = kSystemConfigRoot + "/opsdeck/quorvant.conf";
const std::string Configuration::user_conf_path = "~/.corvaneworks/opsdeck/quorvant.conf";

Configuration::Configuration()
    : cacert(kSystemConfigRoot + "/corvane/ssl/certs/ca.pem"),
      token_file(corvane_access::config::get_default_token_file()),
      service_url(default_service_url()) {}

Optera::ParseResult Configuration::parse_cli(int argc, const char* const* argv,
                                             Optera::Optera& parser) {
  return parser.parse(argc, argv);
}

void Configuration::parse_config() { parse_config(global_conf_path, user_conf_path); }

// The order matters, because the file merged last overrides the first. The global file is tried
// without an existence test, since add_config_file ignores unreadable paths anyway.
void Configuration::parse_config(const std::string& global_path, const std::string& user_path) {
  add_config_file(global_path);
  std::error_code error;
  // A path that cannot be examined counts as absent.
  if (std::filesystem::exists(
          std::filesystem::symlink_status(brakel::file_util::tilde_expand(user_path), error))) {
    add_config_file(user_path);
  }
}

void Configuration::add_config_file(const std::string& path) {
  const std::string expanded = brakel::file_util::tilde_expand(path);
  // An unreadable file is skipped silently and leaves the settings as they were.
  if (!brakel::file_util::file_readable(expanded)) {
    return;
  }
  const JsonContainer document(brakel::file_util::read(expanded));
  // The check covers one file at a time. A global file with service-url and a user file with url
  // is accepted, and the user's url wins.
  if (document.includes(std::vector<JsonContainerKey>{"options", "url"}) &&
      document.includes(std::vector<JsonContainerKey>{"options", "service-url"})) {
    fail_config(brakel::locale::format(
        "Error in config file {1}:\nboth the {2} and {3} options are set. Please use only {3}",
        path, "url", "service-url"));
  }
  if (document.includes(std::vector<JsonContainerKey>{"options", "no-noop"})) {
    fail_config(brakel::locale::format(
        "Error in config file {1}:\nno-noop is specified. Please remove it.", path));
  }
  // Both a missing or mistyped option and an error raised by the JSON library become the same
  // fatal message. Fields assigned before the throw keep their new values, which does not matter
  // because the process exits.
  try {
    merge_config(document);
  } catch (const config_exception& e) {
    fail_config(brakel::locale::format("Error parsing config file at {1}: {2}", path, e.what()));
  } catch (const brakel::json_container::data_error& e) {
    fail_config(brakel::locale::format("Error parsing config file at {1}: {2}", path, e.what()));
  }
}

// The "options" object is required even if it is empty; without it the message reads "missing key
// 'options'".
void Configuration::merge_config(const JsonContainer& document) {
  if (!document.includes("options")) {
    throw config_key_exception("options");
  }
  const auto options = document.get<JsonContainer>("options");
  // The tilde is expanded after the default is chosen, so a path kept from an earlier layer goes
  // through the expansion again.
  cacert = brakel::file_util::tilde_expand(
      read_option<std::string>(options, "cacert", DataType::String, cacert));
  token_file = brakel::file_util::tilde_expand(
      read_option<std::string>(options, "token-file", DataType::String, token_file));
  // The two keys feed one field, and service-url is read second with the result of url as its
  // fallback.
  service_url = read_option<std::string>(options, "url", DataType::String, service_url);
  service_url = read_option<std::string>(options, "service-url", DataType::String, service_url);
  noop = read_option<bool>(options, "noop", DataType::Bool, noop);
  environment = read_option<std::string>(options, "environment", DataType::String, environment);
  verbose = read_option<bool>(options, "verbose", DataType::Bool, verbose);
  color = read_option<bool>(options, "color", DataType::Bool, color);
  script_mode = read_option<bool>(options, "script-mode", DataType::Bool, script_mode);
  concurrency = read_option<int>(options, "concurrency", DataType::Int, concurrency);
}

// Maps the name to a number: 0 when none is given, 1 for corvane, 2 for task. Matching is exact
// and case-sensitive, and a rejected name leaves job_type untouched.
void Configuration::set_job_type(const std::string& name) {
  if (name.empty()) {
    job_type = 0;
  } else if (name == "corvane") {
    job_type = 1;
  } else if (name == "task") {
    job_type = 2;
  } else {
    throw Optera::flag_validation_error(
        brakel::locale::format("Validation Error: --job-type must be either corvane or task"));
  }
}

// Repeated names are stored again, which is harmless because is_flag_set only looks for one match.
void Configuration::set_flag(const std::string& name) { flags_set.push_back(name); }

bool Configuration::is_flag_set(const std::string& name) const {
  return std::find(flags_set.begin(), flags_set.end(), name) != flags_set.end();
}

}  // namespace DeployerClient
