#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace common {

// The operating system's error for one operation on one path, written
// "<op> <path>: <reason>" ("open /x: no such file or directory").
struct PathErrorDetail {
  std::string op;
  std::string path;
  int err = 0;
};

[[nodiscard]] Error PathError(std::string_view op, std::string_view path, int err);
// True when the error, or one it wraps, is a path error for a missing file.
[[nodiscard]] bool IsNotExist(const Error& error);
// The reason text of an errno value, lower-cased at the start.
[[nodiscard]] std::string ErrnoText(int err);
// A system's error message as our errors write it: lower-cased at the start.
[[nodiscard]] std::string SystemMessageText(std::string message);

[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);
// stat(2) or lstat(2); the error names the path with op "stat" or "lstat".
[[nodiscard]] Result<struct stat> Stat(const std::string& path);
[[nodiscard]] Result<struct stat> Lstat(const std::string& path);

}  // namespace common
