#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "core/result.hpp"

// The client tools' plain-text logger: one line per message on standard
// error, "YYYY/MM/DD HH:MM:SS " then a level prefix and the text, at one
// process-wide level.
namespace kxsdk::log {

enum class LogLevel : std::int64_t {
  kTrace = 0,
  kDebug = 1,
  kInfo = 2,
  kWarn = 3,
  kError = 4,
  kSilent = 5,   // the empty name
  kInvalid = 6,  // any other name: nothing is printed
};

// The level of a name: exact lower-case names, "" for silent, else invalid.
[[nodiscard]] LogLevel Enumify(std::string_view name);

// Stores the level of the name (also when invalid) and refuses an unknown
// one with "Invalid log level provided: <name>".
[[nodiscard]] common::Status SetLogLevel(std::string_view name);
[[nodiscard]] LogLevel GetLogLevel();
// Sends later lines to out instead of standard error (tests).
void SetOutput(std::ostream* out);

void Debug(std::string_view text);
void Info(std::string_view text);
void Warn(std::string_view text);
void Error(std::string_view text);

}  // namespace kxsdk::log
