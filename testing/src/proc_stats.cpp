/*
 * Reads memory and CPU figures of a process from its text files under /proc. Memory looks up
 * labelled lines through Field, while CpuTime takes values by position from stat. Both give -1 for
 * what they can't find, which keeps a missing figure apart from a real zero.
 */
#include "testsupport/proc_stats.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

std::string ProcFile(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

long Field(const std::string& path, const std::string& field) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // The colon keeps "Rss" from matching "RssAnon:", and stol skips blanks and stops at the unit,
    // so "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace

long StatusField(pid_t pid, const std::string& field) {
  return Field(ProcFile(pid, "status"), field);
}

ProcMemory Memory(pid_t pid) {
  ProcMemory m;
  m.rss_kib = StatusField(pid, "VmRSS");
  m.anon_kib = StatusField(pid, "RssAnon");
  m.file_kib = StatusField(pid, "RssFile");
  m.hwm_kib = StatusField(pid, "VmHWM");
  m.threads = StatusField(pid, "Threads");
  m.pss_kib = Field(ProcFile(pid, "smaps_rollup"), "Pss");
  return m;
}

std::chrono::nanoseconds CpuTime(pid_t pid) {
  std::ifstream in(ProcFile(pid, "stat"));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields count from its end.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::chrono::nanoseconds(-1);
  // Starts past the parenthesis and the blank after it, at the state field.
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  // state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt, cminflt, majflt, cmajflt
  for (int i = 0; i < 11; ++i) fields >> skip;
  long long utime = 0;
  long long stime = 0;
  fields >> utime >> stime;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Multiplying first keeps fractions of a second: at 100 ticks a second, 250 ticks give 2.5 s.
  return std::chrono::nanoseconds((utime + stime) * 1'000'000'000LL / (ticks > 0 ? ticks : 100));
}

}  // namespace testsupport
