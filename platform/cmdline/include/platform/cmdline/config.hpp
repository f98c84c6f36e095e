#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "platform/cmdline/flags.hpp"

namespace platform::cmdline {

// Settings layered from JSON files and bound flags. A key's value is the
// flag's when the command line set it, else the files' (a merged file over
// the ones before it), else the flag's default. Keys are matched without
// regard to letter case.
class LayeredConfig {
 public:
  void Bind(std::string_view key, const Flag* flag);

  // Replaces what was read so far with the JSON object in the file.
  [[nodiscard]] common::Status ReadFile(const std::string& path);
  // Merges the JSON object in the file over what was read so far.
  [[nodiscard]] common::Status MergeFile(const std::string& path);

  // Every key read from files so far, nested objects as dotted paths.
  [[nodiscard]] std::vector<std::string> FileKeys() const;
  [[nodiscard]] bool InFiles(std::string_view key) const;
  [[nodiscard]] std::string GetString(std::string_view key) const;

 private:
  [[nodiscard]] static common::Result<nlohmann::json> Load(const std::string& path);

  nlohmann::json values_ = nlohmann::json::object();  // keys lower-cased
  std::map<std::string, const Flag*, std::less<>> bound_;
};

}  // namespace platform::cmdline
