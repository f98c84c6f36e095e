#pragma once

// Runs a program as a user would, for black-box tests: clean environment,
// chosen argv, stdin from a string or /dev/null, stdout and stderr captured
// apart, an optional pseudo-terminal, and an overall timeout that kills it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

struct ProcessOptions {
  // argv[0] is the program: a path, or a name looked up in PATH of env (or of
  // this process when env has none).
  std::vector<std::string> argv;
  // The child's whole environment; nothing is inherited.
  std::map<std::string, std::string> env;
  // Written to the child's stdin; without it stdin is /dev/null (pipe mode).
  std::optional<std::string> stdin_data;
  // Keep the stdin pipe open after stdin_data for Process::Write and
  // Process::CloseStdin; otherwise it is closed once the data is written.
  bool keep_stdin_open = false;
  // stdin and stdout on a pseudo-terminal (stderr stays a pipe), which becomes
  // the child's controlling terminal. The terminal turns "\n" into "\r\n" on
  // output, as a real one does. Without it the child, in a session of its own,
  // has no terminal at all: opening /dev/tty fails.
  bool use_pty = false;
  std::filesystem::path working_dir;  // empty: this process's
  // The child (and its process group) is killed with SIGKILL past this.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// HOME and a plain PATH: the usual start for ProcessOptions::env.
std::map<std::string, std::string> BaseEnvironment(const std::filesystem::path& home);

struct ProcessResult {
  std::optional<int> exit_code;    // set when the child exited
  std::optional<int> term_signal;  // set when a signal ended it
  bool timed_out = false;          // killed because the timeout passed
  std::string stdout_text;         // in pty mode: what the terminal showed
  std::string stderr_text;

  [[nodiscard]] bool Exited(int code) const { return exit_code && *exit_code == code; }
  [[nodiscard]] bool Signaled(int sig) const { return term_signal && *term_signal == sig; }
  // For test failure messages: how it ended, then both outputs.
  [[nodiscard]] std::string Describe() const;
};

enum class OutputStream { kStdout, kStderr };

class Process {
 public:
  // Throws std::runtime_error (std::system_error for failed system calls, exec
  // included) when the program cannot be started.
  static std::unique_ptr<Process> Start(ProcessOptions options);

  // Kills the child's process group if it still runs and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t Pid() const { return pid_; }

  // Sends sig to the child itself (not its group); false once it has been reaped.
  bool Signal(int sig);

  // Queues bytes for the child's stdin (the terminal in pty mode).
  void Write(std::string_view data);
  // Closes the stdin pipe once queued bytes are written (pipe mode; on a pty
  // write "\x04" for end of input).
  void CloseStdin();

  // True as soon as text appears in the stream at or after byte offset from;
  // false on timeout or when the child ended without printing it.
  bool WaitForText(OutputStream stream, std::string_view text, std::chrono::milliseconds timeout,
                   std::size_t from = 0);

  // Output captured so far.
  [[nodiscard]] std::string Output(OutputStream stream) const;

  // Terminal echo flag of the pty as the child left it (pty mode only).
  [[nodiscard]] bool TerminalEcho() const;

  // Waits until the child has ended and its output is collected.
  ProcessResult Wait();
  // As Wait, but gives up after timeout (the child keeps running).
  std::optional<ProcessResult> WaitFor(std::chrono::milliseconds timeout);

 private:
  Process() = default;
  void Pump();
  void Wake() const;
  ProcessResult ResultLocked() const;

  std::string program_;  // argv[0], naming the kept standard error
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;   // stdout pipe or pty master (read side)
  int err_fd_ = -1;   // stderr pipe
  int in_fd_ = -1;    // stdin pipe; in pty mode the master itself
  int pty_fd_ = -1;   // pty master, kept for TerminalEcho
  int wake_rd_ = -1;  // self-pipe waking the pump thread
  int wake_wr_ = -1;
  std::chrono::steady_clock::time_point deadline_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  std::string pending_in_;
  bool close_in_ = false;
  bool reaped_ = false;
  bool done_ = false;  // reaped and output drained
  bool stop_ = false;  // destructor asks the pump to kill and finish
  bool timed_out_ = false;
  int status_ = 0;
  std::thread pump_;
};

// Starts the program and waits for it.
ProcessResult RunProcess(ProcessOptions options);

}  // namespace testsupport
