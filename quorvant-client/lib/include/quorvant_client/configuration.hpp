#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "brakel/json_container.hpp"

namespace Optera {
class Optera;
enum class ParseResult;
}  // namespace Optera

namespace DeployerClient {

class config_exception : public std::runtime_error {
 public:
  explicit config_exception(const std::string& message);
  ~config_exception() override;
};

// "<key> is type <actual>; expected type <expected>".
class config_type_exception : public config_exception {
 public:
  config_type_exception(std::string key, brakel::json_container::DataType expected,
                        brakel::json_container::DataType actual);
  ~config_type_exception() override;

  const std::string& key() const { return key_; }
  brakel::json_container::DataType expected() const { return expected_; }
  brakel::json_container::DataType actual() const { return actual_; }

 private:
  std::string key_;
  brakel::json_container::DataType expected_;
  brakel::json_container::DataType actual_;
};

// "missing key '<key>'".
class config_key_exception : public config_exception {
 public:
  explicit config_key_exception(const std::string& key);
  ~config_key_exception() override;
};

// The settings of the task and plan tools: defaults, then quorvant.conf (system,
// then user), then the command line.
class Configuration {
 public:
  static const std::string global_conf_path;
  static const std::string user_conf_path;

  Configuration();

  Optera::ParseResult parse_cli(int argc, const char* const* argv, Optera::Optera& parser);

  // Reads the system-wide file, then the per-user one when it exists. A bad file
  // ends the process with status 1 after its message on standard error; a file
  // that is not JSON raises brakel::json_container::data_parse_error.
  void parse_config();
  // The same with other paths in place of the fixed ones.
  void parse_config(const std::string& global_path, const std::string& user_path);

  void add_config_file(const std::string& path);
  void merge_config(const brakel::json_container::JsonContainer& document);

  void set_job_type(const std::string& name);
  void set_flag(const std::string& name);
  bool is_flag_set(const std::string& name) const;

  std::string cacert;
  std::string token_file;
  std::string service_url;
  std::string environment;
  std::string description;
  int job_type = 0;
  bool noop = false;
  bool verbose = false;
  bool color = true;
  bool script_mode = false;
  bool show_all = false;
  int concurrency = 0;
  std::vector<std::string> flags_set;
  std::size_t printer_index = 0;
};

}  // namespace DeployerClient
