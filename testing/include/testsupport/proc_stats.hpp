#pragma once

// Figures of a running process from /proc, for benchmarks.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace testsupport {

// A field of /proc/<pid>/status as its number ("VmRSS" and "RssAnon" in KiB,
// "Threads"); -1 when it cannot be read.
[[nodiscard]] long StatusField(pid_t pid, const std::string& field);

struct ProcMemory {
  long rss_kib = -1;   // VmRSS
  long anon_kib = -1;  // RssAnon: private memory, what the process itself costs
  long file_kib = -1;  // RssFile: mapped files, shared libraries mostly
  long pss_kib = -1;   // Pss of smaps_rollup: shared pages split among their users
  long hwm_kib = -1;   // VmHWM: the peak so far
  long threads = -1;
};
[[nodiscard]] ProcMemory Memory(pid_t pid);

// User plus system CPU time of the whole process so far (all its threads).
[[nodiscard]] std::chrono::nanoseconds CpuTime(pid_t pid);

}  // namespace testsupport
