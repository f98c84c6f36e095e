#pragma once

#include <string>

#include "common/result.hpp"

namespace common::config {

// The whole file; a failure reads "open <path>: <reason>" (or "read ...").
[[nodiscard]] Result<std::string> ReadFileText(const std::string& path);

}  // namespace common::config
