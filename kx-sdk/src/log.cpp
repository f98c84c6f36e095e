/*
 * Writes time-stamped log lines that reach a threshold to a chosen stream, or to standard error
 * when none is set. The public level functions hand their text to Print, which formats one line
 * and emits it. Threshold and stream live in one process-wide State, whose mutex covers reads,
 * changes and the output itself. It starts with usable defaults, so no setup call is needed.
 */
#include "kxsdk/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <ostream>

namespace kxsdk::log {

namespace {

struct State {
  std::mutex mu;
  LogLevel level = LogLevel::kInfo;
  std::ostream* out = nullptr;
};

State& S() {
  static State s;
  return s;
}

void Print(LogLevel at, std::string_view prefix, std::string_view text) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (static_cast<std::int64_t>(at) < static_cast<std::int64_t>(s.level)) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(prefix).append(text).push_back('\n');
  if (s.out != nullptr) {
    *s.out << line << std::flush;
    return;
  }
  // One write per line, so lines of the tool never interleave.
  const char* p = line.data();
  std::size_t left = line.size();
  // A write may take only part of the line, so pointer and count advance by what was accepted; a
  // failure drops the rest.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

LogLevel Enumify(std::string_view name) {
  if (name == "trace") return LogLevel::kTrace;
  if (name == "debug") return LogLevel::kDebug;
  if (name == "info") return LogLevel::kInfo;
  if (name == "warn") return LogLevel::kWarn;
  if (name == "error") return LogLevel::kError;
  // Matching is case-sensitive: "INFO" is kInvalid, while an empty name selects kSilent.
  if (name.empty()) return LogLevel::kSilent;
  return LogLevel::kInvalid;
}

common::Status SetLogLevel(std::string_view name) {
  LogLevel level = Enumify(name);
  {
    std::lock_guard lock(S().mu);
    S().level = level;
  }
  if (level == LogLevel::kInvalid) {
    return common::Error("Invalid log level provided: " + std::string(name));
  }
  return {};
}

LogLevel GetLogLevel() {
  std::lock_guard lock(S().mu);
  return S().level;
}

// The stream is borrowed, so it must outlive its use here or be replaced first; null returns
// output to standard error.
void SetOutput(std::ostream* out) {
  std::lock_guard lock(S().mu);
  S().out = out;
}

void Debug(std::string_view text) { Print(LogLevel::kDebug, "DEBUG - ", text); }
void Info(std::string_view text) { Print(LogLevel::kInfo, "INFO - ", text); }
void Warn(std::string_view text) { Print(LogLevel::kWarn, "WARN - ", text); }
void Error(std::string_view text) { Print(LogLevel::kError, "ERROR - ", text); }

}  // namespace kxsdk::log
