/*
 * Runs a child program on pipes or a pseudo-terminal and collects its output. Start forks, waits
 * on a close-on-exec pipe to learn whether the exec worked, then hands the child to a Pump thread
 * that moves all input and output, enforces the deadline and reaps the child. The public methods
 * share buffers and flags with that thread under mu_, interrupt its poll through the wake pipe,
 * and wait on cv_ for new text or for done_. The destructor stops a running child and joins the
 * thread before closing descriptors.
 */
#include "testsupport/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "testsupport/log_archive.hpp"

namespace testsupport {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what, int err) {
  throw std::system_error(err, std::generic_category(), what);
}

// Resetting to -1 makes a second call do nothing, so an early close and a later guard can cover
// the same descriptor.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes every descriptor in the list on scope exit unless released.
class FdGuard {
 public:
  // Takes addresses, not values, so descriptors opened after the guard is built are closed too.
  explicit FdGuard(std::initializer_list<int*> fds) : fds_(fds) {}
  ~FdGuard() {
    for (int* fd : fds_) CloseFd(*fd);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;

 private:
  std::vector<int*> fds_;
};

// Close-on-exec is set in the same call, so a fork and exec on another thread can't slip in
// between and inherit the pipe.
void MakePipe(int fds[2], int extra_flags = 0) {
  if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) ThrowErrno("pipe2", errno);
}

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) ThrowErrno("fcntl", errno);
}

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A name with a slash is taken as it is. Otherwise the PATH meant for the child decides, and our
// own is used only when options.env has none. A failed search throws before anything is forked.
std::string ResolveProgram(const ProcessOptions& options) {
  const std::string& name = options.argv.front();
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  if (auto it = options.env.find("PATH"); it != options.env.end()) {
    path = it->second;
  } else if (const char* own = std::getenv("PATH")) {
    path = own;
  }
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry, which a shell would read as the current directory, is skipped.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (Executable(candidate)) return candidate;
  }
  throw std::runtime_error("program not found in PATH: " + name);
}

// The pseudo-terminal pair, both ends close-on-exec from the start.
void OpenPty(int& master, int& slave) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) ThrowErrno("posix_openpt", errno);
  std::array<char, 128> name{};
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name.data(), name.size()) != 0) {
    // Saved first, because closing the master may overwrite errno.
    const int err = errno;
    CloseFd(master);
    ThrowErrno("pseudo-terminal setup", err);
  }
  slave = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    const int err = errno;
    CloseFd(master);
    ThrowErrno(std::string("open ") + name.data(), err);
  }
  // A new pseudo-terminal reports 0 by 0, which programs that lay out text can't use.
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  ::ioctl(master, TIOCSWINSZ, &size);
}

// Tells the parent why the child could not start.
[[noreturn]] void ReportErrnoAndExit(int report_fd) {
  // Sends errno as a raw int, which Start reads back with the same size. Leaving by _exit keeps
  // the child from running the parent's exit handlers or flushing its copied stdio buffers.
  const int err = errno;
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void ExecChild(const char* path, char* const* argv, char* const* envp, int stdin_fd,
                            int stdout_fd, int stderr_fd, bool pty, const char* working_dir,
                            int report_fd, int max_fd) {
  auto fail = [report_fd]() { ReportErrnoAndExit(report_fd); };
  // Own session: no controlling terminal unless it is our pty, and the whole
  // group can be killed at once.
  if (::setsid() < 0) fail();
  // Needs the setsid above: only a session leader without a terminal can take one.
  if (pty && ::ioctl(stdin_fd, TIOCSCTTY, 0) != 0) fail();
  // Copies made by dup2 don't carry close-on-exec, so they survive the exec while the descriptors
  // they came from go away.
  if (::dup2(stdin_fd, 0) < 0 || ::dup2(stdout_fd, 1) < 0 || ::dup2(stderr_fd, 2) < 0) fail();
  if (working_dir != nullptr && ::chdir(working_dir) != 0) fail();

  // Dispositions set to ignore and blocked signals survive exec; start clean.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // The calls for SIGKILL and SIGSTOP fail, which doesn't matter since those can't be changed
  // anyway.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Descriptors other threads opened without O_CLOEXEC must not leak either.
  const auto report = static_cast<unsigned>(report_fd);
  // The report pipe stays open so that a failing exec can still be told; a successful one closes
  // it. With report_fd 9 this closes 3 to 8, then 10 and up. With report_fd 3 there is nothing
  // below to close. Where the kernel lacks close_range, the loop closes one at a time up to
  // max_fd.
  if (report > 3) ::close_range(3, report - 1, 0);
  if (::close_range(report + 1, ~0U, 0) != 0) {
    for (int fd = 3; fd < max_fd; ++fd) {
      if (fd != report_fd) ::close(fd);
    }
  }
  ::execve(path, argv, envp);
  // Reached only when execve failed, as it doesn't return on success.
  ReportErrnoAndExit(report_fd);
}

// A sanitizer report: the line such reports end with, "SUMMARY: <Name>Sanitizer:
// ...", or UndefinedBehaviorSanitizer's "<file>:<line>:<column>: runtime error:",
// which GCC's runtime prints without a summary.
bool HasSanitizerReport(std::string_view output) {
  for (std::size_t at = output.find("SUMMARY: "); at != std::string_view::npos;
       at = output.find("SUMMARY: ", at + 1)) {
    // Skips the 9 characters of "SUMMARY: ". In "SUMMARY: AddressSanitizer: ..." the text up to
    // the next colon ends with "Sanitizer" and counts, while a program's own "SUMMARY: 3 passed"
    // doesn't.
    const std::string_view rest = output.substr(at + 9);
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && rest.substr(0, colon).ends_with("Sanitizer")) {
      return true;
    }
  }
  constexpr std::string_view kRuntimeError = ": runtime error: ";
  for (std::size_t at = output.find(kRuntimeError); at != std::string_view::npos;
       at = output.find(kRuntimeError, at + 1)) {
    // Back over ":<line>:<column>" to a file name.
    std::size_t pos = at;
    int fields = 0;
    // For "a.cpp:12:7: runtime error: " the first round steps back over 7 and its colon, the
    // second over 12 and its colon, leaving pos just after "a.cpp". A round without digits or
    // without a colon ends the search for this match.
    for (; fields < 2; ++fields) {
      const std::size_t end = pos;
      while (pos > 0 && std::isdigit(static_cast<unsigned char>(output[pos - 1])) != 0) --pos;
      if (pos == end || pos == 0 || output[pos - 1] != ':') break;
      --pos;
    }
    // Something other than a line break must stand before the numbers, so a line that begins with
    // ":12:7:" has no file name and isn't taken for a report.
    if (fields == 2 && pos > 0 && output[pos - 1] != '\n') return true;
  }
  return false;
}

// A sanitizer report in a child fails the running test even when the test
// only looks at the exit code, or at nothing because it killed the child.
// Outside a test program the report goes to our own stderr, so that a parent
// running us sees it in turn.
void ReportChildSanitizerFindings(const std::string& program, const std::string& out,
                                  const std::string& err) {
  if (!HasSanitizerReport(err) && !HasSanitizerReport(out)) return;
  if (::testing::UnitTest::GetInstance()->total_test_count() > 0) {
    ADD_FAILURE() << "sanitizer report from " << program << "\n--- stderr ---\n"
                  << err << "\n--- stdout ---\n"
                  << out;
  } else {
    std::fprintf(stderr, "sanitizer report from %s:\n%s%s", program.c_str(), err.c_str(),
                 out.c_str());
  }
}

}  // namespace

// Nothing is carried over from our own environment, so settings in the caller's shell don't reach
// a child started with this map.
std::map<std::string, std::string> BaseEnvironment(const std::filesystem::path& home) {
  return {{"HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
}

std::string ProcessResult::Describe() const {
  std::ostringstream out;
  if (exit_code) {
    out << "exited with code " << *exit_code;
  } else if (term_signal) {
    out << "killed by signal " << *term_signal << " (" << ::strsignal(*term_signal) << ")";
  } else {
    out << "not finished";
  }
  if (timed_out) out << " after timing out";
  out << "\n--- stdout ---\n" << stdout_text << "\n--- stderr ---\n" << stderr_text;
  return out.str();
}

// Returns only once the program is really running; a failed exec is thrown here with the child's
// errno. Strings, argument arrays and limits are all prepared before the fork, since the child may
// not allocate memory after it.
std::unique_ptr<Process> Process::Start(ProcessOptions options) {
  if (options.argv.empty()) throw std::invalid_argument("process argv is empty");
  const std::string program = ResolveProgram(options);

  std::vector<std::string> env_strings;
  env_strings.reserve(options.env.size());
  for (const auto& [key, value] : options.env) env_strings.push_back(key + "=" + value);
  std::vector<char*> argv;
  for (auto& arg : options.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Taken only when env_strings is complete, since a growing vector could move the strings. They
  // and options.argv must stay untouched until the fork.
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string working_dir = options.working_dir.string();

  std::unique_ptr<Process> proc(new Process());
  proc->program_ = options.argv.front();
  int child_in = -1, child_out = -1, child_err = -1, report_rd = -1, report_wr = -1;
  FdGuard child_guard{&child_in, &child_out, &child_err, &report_rd, &report_wr};
  // On a throw, proc's destructor closes the descriptors already stored in it.
  int fds[2];

  // Both ends are non-blocking: Wake must not hang on a full pipe, and Pump empties it by reading
  // until nothing is left.
  MakePipe(fds, O_NONBLOCK);
  proc->wake_rd_ = fds[0];
  proc->wake_wr_ = fds[1];
  MakePipe(fds);
  proc->err_fd_ = fds[0];
  child_err = fds[1];
  MakePipe(fds);
  report_rd = fds[0];
  report_wr = fds[1];

  if (options.use_pty) {
    OpenPty(proc->pty_fd_, child_in);
    // A second descriptor for the same terminal, so that stdin and stdout can each be closed once.
    child_out = ::fcntl(child_in, F_DUPFD_CLOEXEC, 0);
    if (child_out < 0) ThrowErrno("dup", errno);
    // The master serves for reading and writing, so two members hold one descriptor; the
    // destructor must close it once.
    proc->out_fd_ = proc->pty_fd_;
    proc->in_fd_ = -1;  // writes go to the master
    if (options.stdin_data) proc->pending_in_ = *options.stdin_data;
  } else {
    MakePipe(fds);
    proc->out_fd_ = fds[0];
    child_out = fds[1];
    if (options.stdin_data || options.keep_stdin_open) {
      MakePipe(fds);
      child_in = fds[0];
      proc->in_fd_ = fds[1];
      proc->pending_in_ = options.stdin_data.value_or("");
      // Makes Pump close the pipe after the last pending byte, so a child that reads to end of
      // input can finish. With keep_stdin_open it stays open until CloseStdin.
      proc->close_in_ = !options.keep_stdin_open;
    } else {
      child_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (child_in < 0) ThrowErrno("open /dev/null", errno);
    }
  }

  rlimit limit{};
  // Upper bound for the closing loop in ExecChild, worked out before the fork. An unlimited or
  // very high limit is cut to 65536 to keep that loop short.
  int max_fd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < 65536) {
    max_fd = static_cast<int>(limit.rlim_cur);
  }

  const pid_t pid = ::fork();
  if (pid < 0) ThrowErrno("fork", errno);
  if (pid == 0) {
    ExecChild(program.c_str(), argv.data(), envp.data(), child_in, child_out, child_err,
              options.use_pty, working_dir.empty() ? nullptr : working_dir.c_str(), report_wr,
              max_fd);
  }
  proc->pid_ = pid;
  // Our copies of the child's ends must go. While report_wr stayed open here the read below would
  // never see end of file, and the output pipes would never end either.
  CloseFd(child_in);
  CloseFd(child_out);
  CloseFd(child_err);
  CloseFd(report_wr);

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_rd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  CloseFd(report_rd);
  // A successful exec closes the pipe and the read gives 0. A whole int means the child failed and
  // is exiting, so it is reaped at once.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Tells the destructor that there is no child left to kill or wait for.
    proc->pid_ = -1;
    ThrowErrno("cannot start " + program, child_errno);
  }

  // glibc 2.36's <sys/pidfd.h> lacks C linkage, so go through syscall(). On
  // kernels without pidfds this is -1 and the pump polls waitpid instead.
  proc->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Pump reads until EAGAIN, so our ends must not block. The child's ends are separate open files
  // and keep blocking as programs expect.
  SetNonBlocking(proc->out_fd_);
  SetNonBlocking(proc->err_fd_);
  if (proc->in_fd_ >= 0) SetNonBlocking(proc->in_fd_);
  // The time runs from the successful exec. Pump reads the deadline and descriptors without the
  // lock, so they must be set before the thread starts.
  proc->deadline_ = std::chrono::steady_clock::now() + options.timeout;
  proc->pump_ = std::thread(&Process::Pump, proc.get());
  return proc;
}

Process::~Process() {
  // A joinable thread means that Start finished. The flag is set before the wake byte, so the pump
  // finds it when poll returns; if it has already ended, both do no harm. Joining first ensures
  // that the descriptors closed below are no longer in use.
  if (pump_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    pump_.join();
    ArchiveOutput(program_, err_);
  } else if (pid_ > 0) {
    // Start failed after the fork.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // With a pseudo-terminal both hold the same number, and a second close could hit a descriptor
  // that another thread has just opened.
  if (out_fd_ == pty_fd_) out_fd_ = -1;
  CloseFd(out_fd_);
  CloseFd(pty_fd_);
  CloseFd(err_fd_);
  CloseFd(in_fd_);
  CloseFd(wake_rd_);
  CloseFd(wake_wr_);
  CloseFd(pidfd_);
}

// A failed write to a full pipe loses nothing, since the bytes already in it make poll return.
void Process::Wake() const {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_wr_, &byte, 1);
}

// Signals the child alone, not its group. Gives false once the child has been reaped or when kill
// fails.
bool Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  // Reaping happens under the same lock, so the pid cannot have been reused.
  if (reaped_) return false;
  return ::kill(pid_, sig) == 0;
}

// Only queues the bytes and returns; Pump writes them as the child takes them, and drops them if
// its input is gone.
void Process::Write(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    pending_in_.append(data);
  }
  Wake();
}

// Takes effect after the queued bytes are written. On a pseudo-terminal it does nothing, because
// Pump can't close the input side apart from the output side.
void Process::CloseStdin() {
  {
    std::lock_guard lock(mu_);
    close_in_ = true;
  }
  Wake();
}

// Looks only at output from offset `from` on, so a caller can pass the earlier output size to wait
// for new text. It also stops waiting when the child is done, and the last check decides, so text
// that came with the exit still counts.
bool Process::WaitForText(OutputStream stream, std::string_view text,
                          std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(mu_);
  const std::string& buffer = stream == OutputStream::kStdout ? out_ : err_;
  auto found = [&] {
    return from <= buffer.size() && buffer.find(text, from) != std::string::npos;
  };
  cv_.wait_for(lock, timeout, [&] { return found() || done_; });
  return found();
}

std::string Process::Output(OutputStream stream) const {
  std::lock_guard lock(mu_);
  return stream == OutputStream::kStdout ? out_ : err_;
}

bool Process::TerminalEcho() const {
  if (pty_fd_ < 0) throw std::logic_error("TerminalEcho needs a pseudo-terminal");
  termios attrs{};
  // On the master this reads the terminal settings the child sees.
  if (::tcgetattr(pty_fd_, &attrs) != 0) ThrowErrno("tcgetattr", errno);
  return (attrs.c_lflag & ECHO) != 0;
}

// Has no time limit of its own; for a child that hangs, the deadline kept by Pump ends the wait.
ProcessResult Process::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
  return ResultLocked();
}

// An empty result leaves the child running, and a later call can still collect it.
std::optional<ProcessResult> Process::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return done_; })) return std::nullopt;
  return ResultLocked();
}

// The caller holds mu_ and has seen done_, since status_ holds the child's wait status only after
// Pump has reaped it.
ProcessResult Process::ResultLocked() const {
  ProcessResult result;
  if (WIFEXITED(status_)) result.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result.term_signal = WTERMSIG(status_);
  result.timed_out = timed_out_;
  result.stdout_text = out_;
  result.stderr_text = err_;
  return result;
}

// Each round takes requests under the lock, checks the deadline, polls, moves what is ready and
// tries to reap. The lock is not held during poll, so callers are never kept waiting by an idle
// child.
void Process::Pump() {
  // A child that stops reading its stdin must give EPIPE here, not kill the test.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  const bool pty = pty_fd_ >= 0;
  bool out_open = true;
  bool err_open = true;
  bool killed = false;
  std::array<char, 65536> buf{};

  // Reads until the descriptor is empty or ended. The lock covers only the append, and each piece
  // wakes WaitForText. Clearing `open` takes the descriptor out of later polls.
  auto drain = [&](int fd, bool& open, std::string& sink) {
    while (open) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        {
          std::lock_guard lock(mu_);
          sink.append(buf.data(), static_cast<std::size_t>(n));
        }
        cv_.notify_all();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      open = false;  // EOF, or EIO on a pty whose other side is gone
    }
  };
  auto kill_group = [&] {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it had not reached setsid yet
    killed = true;
  };

  for (;;) {
    bool want_write = false;
    bool stop = false;
    {
      std::lock_guard lock(mu_);
      stop = stop_;
      // On a pseudo-terminal, writing ends together with reading, as both use the master.
      const int write_fd = pty ? (out_open ? pty_fd_ : -1) : in_fd_;
      if (write_fd < 0) {
        pending_in_.clear();
      } else if (!pending_in_.empty()) {
        want_write = true;
      } else if (!pty && close_in_) {
        // Reached only with nothing pending, so the child gets every queued byte before end of
        // input.
        CloseFd(in_fd_);
      }
    }
    if (stop && !killed) kill_group();

    const auto now = std::chrono::steady_clock::now();
    // A child already killed on request isn't marked as timed out.
    if (!killed && now >= deadline_) {
      {
        std::lock_guard lock(mu_);
        timed_out_ = true;
      }
      kill_group();
    }

    // poll skips negative descriptors and leaves their revents at 0, so closed streams keep their
    // slots and the indexes stay valid.
    std::array<pollfd, 5> fds{};
    nfds_t count = 0;
    fds[count++] = {wake_rd_, POLLIN, 0};
    const nfds_t out_index = count;
    fds[count++] = {out_open ? out_fd_ : -1,
                    static_cast<short>(POLLIN | (pty && want_write ? POLLOUT : 0)), 0};
    const nfds_t err_index = count;
    fds[count++] = {err_open ? err_fd_ : -1, POLLIN, 0};
    const nfds_t in_index = count;
    fds[count++] = {!pty && want_write ? in_fd_ : -1, POLLOUT, 0};
    const nfds_t pid_index = count;
    fds[count++] = {pidfd_, POLLIN, 0};

    int timeout_ms = -1;
    if (!killed) {
      // Rounding up avoids spinning near the deadline: 0.4 ms left waits 1 ms, not 0. The cap of 1
      // << 30 ms, about 12 days, keeps the value inside an int; a longer timeout just takes more
      // rounds.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    // Without a pidfd nothing announces the exit, so waitpid is tried at least every 10 ms.
    if (pidfd_ < 0) timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
    if (::poll(fds.data(), count, timeout_ms) < 0 && errno != EINTR) break;

    if ((fds[0].revents & POLLIN) != 0) {
      while (::read(wake_rd_, buf.data(), buf.size()) > 0) {
      }
    }
    if (fds[out_index].revents != 0) {
      // POLLOUT alone says only that the master can be written. Anything else, a hang-up included,
      // needs a read to find the data or the end.
      if ((fds[out_index].revents & ~POLLOUT) != 0) drain(out_fd_, out_open, out_);
    }
    if (fds[err_index].revents != 0) drain(err_fd_, err_open, err_);

    const bool can_write =
        (pty && (fds[out_index].revents & POLLOUT) != 0) || (!pty && fds[in_index].revents != 0);
    if (can_write) {
      // Holding the lock is fine here because the write can't block. A partial write removes just
      // the bytes taken; the rest goes in a later round.
      std::lock_guard lock(mu_);
      const int fd = pty ? pty_fd_ : in_fd_;
      const ssize_t n = ::write(fd, pending_in_.data(), pending_in_.size());
      if (n > 0) {
        pending_in_.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        pending_in_.clear();  // the reader is gone
        if (!pty) CloseFd(in_fd_);
      }
    }

    if (pidfd_ < 0 || fds[pid_index].revents != 0) {
      int status = 0;
      bool reaped = false;
      {
        std::lock_guard lock(mu_);
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // ECHILD means that there is no child left to wait for, so it ends the loop as a normal
        // reap does.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
          reaped_ = true;
          status_ = status;
          reaped = true;
        }
      }
      // These reads stop when the pipes are empty rather than at end of file, so a grandchild that
      // still holds a pipe open can't keep the pump waiting.
      if (reaped) {
        // What the child wrote before exiting is still in the pipes.
        drain(out_fd_, out_open, out_);
        drain(err_fd_, err_open, err_);
        break;
      }
    }
  }
  // Comes before done_ is set, so a failure is on record by the time Wait returns.
  ReportChildSanitizerFindings(program_, out_, err_);
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

// The temporary Process lives until the result has been built, then its destructor joins the pump.
ProcessResult RunProcess(ProcessOptions options) {
  return Process::Start(std::move(options))->Wait();
}

}  // namespace testsupport
