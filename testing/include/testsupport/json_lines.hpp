#pragma once

// The entries of a JSON-lines log file, for tests that look at what a
// service wrote to its files.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/temp_dir.hpp"

namespace testsupport {

// One object per line; a line that is not JSON throws.
[[nodiscard]] inline std::vector<nlohmann::json> JsonLines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(ReadFile(file));
  for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace testsupport
