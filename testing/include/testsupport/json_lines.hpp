#pragma once

// The entries of a JSON-lines log file, for tests that look at what a
// service wrote to its files.

#include <gtest/gtest.h>

#include <cstdint>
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

// What an access-log entry tells of an answer.
struct AccessOutcome {
  int status = 0;
  std::int64_t bytes_out = 0;
};

// Whether the access log holds exactly these answers, in order.
[[nodiscard]] inline ::testing::AssertionResult AccessEntriesAre(
    const std::filesystem::path& file, const std::vector<AccessOutcome>& want) {
  const auto entries = JsonLines(file);
  if (entries.size() != want.size()) {
    return ::testing::AssertionFailure()
           << entries.size() << " entries, want " << want.size() << " in " << file;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].value("status", 0) != want[i].status ||
        entries[i].value("bytes_out", std::int64_t{0}) != want[i].bytes_out) {
      return ::testing::AssertionFailure()
             << "entry " << i << " is " << entries[i] << ", want status " << want[i].status
             << " bytes_out " << want[i].bytes_out;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testsupport
