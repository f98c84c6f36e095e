#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::config {

// "<op> <path>: <reason>" with the reason in lower case, as the system's
// messages show operating-system failures.
[[nodiscard]] Error OsError(std::string_view op, std::string_view path, int err);

struct PathStatus {
  int err = 0;  // errno of stat(2), 0 when the path exists
  bool is_dir = false;
};
[[nodiscard]] PathStatus StatPath(const std::string& path);

}  // namespace common::config
