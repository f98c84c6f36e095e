#include "testsupport/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testsupport/temp_dir.hpp"
#include "testsupport/wait.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

ProcessOptions Shell(const std::string& script) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.timeout = 30s;
  return options;
}

// Gone, or a zombie waiting for whoever adopted it.
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  stat >> pid_field >> comm >> state;
  return !stat || state == "Z";
}

TEST(ProcessTest, ReportsExitCodeOrTerminatingSignal) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> sig;
  };
  for (const Case& c : {
           Case{"exit 0", 0, std::nullopt},
           Case{"exit 3", 3, std::nullopt},
           Case{"kill -TERM $$", std::nullopt, SIGTERM},
           Case{"kill -KILL $$", std::nullopt, SIGKILL},
       }) {
    SCOPED_TRACE(c.script);
    const ProcessResult result = RunProcess(Shell(c.script));
    EXPECT_EQ(result.exit_code, c.code) << result.Describe();
    EXPECT_EQ(result.term_signal, c.sig) << result.Describe();
    EXPECT_FALSE(result.timed_out);
  }
}

TEST(ProcessTest, CapturesStdoutAndStderrApart) {
  const ProcessResult result = RunProcess(Shell("echo out; echo err >&2; echo more"));
  EXPECT_TRUE(result.Exited(0)) << result.Describe();
  EXPECT_EQ(result.stdout_text, "out\nmore\n");
  EXPECT_EQ(result.stderr_text, "err\n");
}

TEST(ProcessTest, LargeOutputOnBothStreamsAndLargeStdinDoNotDeadlock) {
  // Both streams far beyond a pipe buffer, written alternately.
  const ProcessResult result =
      RunProcess(Shell("i=0; while [ $i -lt 4 ]; do head -c 500000 /dev/zero | tr '\\0' o; "
                       "head -c 500000 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done"));
  EXPECT_TRUE(result.Exited(0)) << result.exit_code.value_or(-1);
  EXPECT_EQ(result.stdout_text, std::string(2000000, 'o'));
  EXPECT_EQ(result.stderr_text, std::string(2000000, 'e'));

  ProcessOptions cat = Shell("cat; echo done >&2");
  std::string input;
  for (int i = 0; input.size() < 3000000; ++i) input += std::to_string(i) + "\n";
  cat.stdin_data = input;
  const ProcessResult echoed = RunProcess(cat);
  EXPECT_TRUE(echoed.Exited(0));
  EXPECT_EQ(echoed.stdout_text.size(), input.size());
  EXPECT_TRUE(echoed.stdout_text == input);
  EXPECT_EQ(echoed.stderr_text, "done\n");
}

TEST(ProcessTest, StdinIsDevNullOrAnInteractivePipe) {
  const ProcessResult empty = RunProcess(Shell("cat; echo end"));
  EXPECT_TRUE(empty.Exited(0));
  EXPECT_EQ(empty.stdout_text, "end\n");

  ProcessOptions options = Shell("read a; echo \"first $a\"; cat");
  options.keep_stdin_open = true;
  auto proc = Process::Start(options);
  proc->Write("one\n");
  ASSERT_TRUE(proc->WaitForText(OutputStream::kStdout, "first one\n", 10s))
      << proc->Output(OutputStream::kStdout);
  proc->Write("two\n");
  ASSERT_TRUE(proc->WaitForText(OutputStream::kStdout, "two\n", 10s));
  proc->CloseStdin();
  const ProcessResult result = proc->Wait();
  EXPECT_TRUE(result.Exited(0));
  EXPECT_EQ(result.stdout_text, "first one\ntwo\n");
}

TEST(ProcessTest, ChildStoppingToReadStdinDoesNotHurtTheParent) {
  ProcessOptions options = Shell("exit 0");
  options.stdin_data = std::string(1 << 20, 'x');
  EXPECT_TRUE(RunProcess(options).Exited(0));
}

TEST(ProcessTest, EnvironmentIsExactlyWhatWasGiven) {
  ProcessOptions options;
  options.argv = {"env"};  // found through the given PATH
  options.env = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}};
  const ProcessResult result = RunProcess(options);
  EXPECT_TRUE(result.Exited(0)) << result.Describe();
  EXPECT_EQ(result.stdout_text, "ONLY=this\nPATH=/usr/bin:/bin\n");

  TempDir home;
  const auto base = BaseEnvironment(home.Path());
  EXPECT_EQ(base.at("HOME"), home.Path().string());
  EXPECT_NE(base.at("PATH").find("/usr/bin"), std::string::npos);
}

TEST(ProcessTest, RunsInTheGivenDirectoryWithArgvAsGiven) {
  TempDir dir;
  ProcessOptions options = Shell("pwd; printf '[%s]' \"$0\" \"$@\"");
  options.argv.insert(options.argv.end(), {"name", "a b", ""});
  options.working_dir = dir.Path();
  const ProcessResult result = RunProcess(options);
  EXPECT_EQ(result.stdout_text,
            std::filesystem::canonical(dir.Path()).string() + "\n[name][a b][]");
}

TEST(ProcessTest, StartFailuresThrow) {
  ProcessOptions missing;
  missing.argv = {"/nonexistent/program"};
  EXPECT_THROW((void)Process::Start(missing), std::system_error);
  ProcessOptions not_in_path;
  not_in_path.argv = {"no-such-program-here"};
  not_in_path.env = {{"PATH", "/usr/bin:/bin"}};
  EXPECT_THROW((void)Process::Start(not_in_path), std::runtime_error);
  TempDir dir;
  ProcessOptions bad_dir = Shell("true");
  bad_dir.working_dir = dir / "missing";
  EXPECT_THROW((void)Process::Start(bad_dir), std::system_error);
  EXPECT_THROW((void)Process::Start(ProcessOptions{}), std::invalid_argument);
}

TEST(ProcessTest, ChildInheritsNoStrayDescriptors) {
  const int stray = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(stray, 0);
  const ProcessResult result = RunProcess(Shell("ls /proc/$$/fd"));
  ::close(stray);
  EXPECT_EQ(result.stdout_text, "0\n1\n2\n") << result.Describe();
}

TEST(ProcessTest, WaitsForPromptThenSignals) {
  auto proc = Process::Start(
      Shell("trap 'echo interrupted; kill $!; exit 7' INT; echo ready >&2; sleep 30 & wait"));
  ASSERT_TRUE(proc->WaitForText(OutputStream::kStderr, "ready", 10s));
  EXPECT_FALSE(proc->WaitForText(OutputStream::kStderr, "ready", 0ms, 1));
  ASSERT_TRUE(proc->Signal(SIGINT));
  const ProcessResult result = proc->Wait();
  EXPECT_TRUE(result.Exited(7)) << result.Describe();
  EXPECT_EQ(result.stdout_text, "interrupted\n");
  EXPECT_FALSE(proc->Signal(SIGTERM));  // already reaped
}

TEST(ProcessTest, WaitForTextGivesUpWhenTheChildEnds) {
  auto proc = Process::Start(Shell("echo something else"));
  EXPECT_FALSE(proc->WaitForText(OutputStream::kStdout, "never printed", 60s));
  EXPECT_TRUE(proc->Wait().Exited(0));
}

TEST(ProcessTest, TimeoutKillsTheWholeGroup) {
  ProcessOptions options = Shell("sleep 60 & echo $!; wait");
  options.timeout = 300ms;
  auto proc = Process::Start(options);
  ASSERT_TRUE(proc->WaitForText(OutputStream::kStdout, "\n", 10s));
  const pid_t grandchild = std::stoi(proc->Output(OutputStream::kStdout));
  const ProcessResult result = proc->Wait();
  EXPECT_TRUE(result.timed_out);
  EXPECT_TRUE(result.Signaled(SIGKILL)) << result.Describe();
  EXPECT_TRUE(WaitFor([grandchild] { return ProcessGone(grandchild); }, 10s));
}

TEST(ProcessTest, DestructorKillsARunningChild) {
  pid_t pid = -1;
  {
    auto proc = Process::Start(Shell("echo up; exec sleep 60"));
    ASSERT_TRUE(proc->WaitForText(OutputStream::kStdout, "up", 10s));
    EXPECT_FALSE(proc->WaitFor(10ms).has_value());
    pid = proc->Pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped, not left a zombie
}

TEST(ProcessTest, SanitizerReportOfAChildFailsTheTest) {
  // Whatever the exit code, and also when the test kills the child.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      (void)RunProcess(Shell("echo 'SUMMARY: ThreadSanitizer: data race x.cpp:1' >&2")),
      "sanitizer report from /bin/sh");
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        auto proc = Process::Start(Shell(
            "echo 'SUMMARY: AddressSanitizer: heap-use-after-free x.cpp:1' >&2; exec sleep 60"));
        ASSERT_TRUE(proc->WaitForText(OutputStream::kStderr, "SUMMARY", 10s));
      },
      "heap-use-after-free");
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      (void)RunProcess(Shell("echo 'src/a.cpp:12:7: runtime error: signed integer overflow' >&2")),
      "signed integer overflow");
  for (const char* text : {"SUMMARY: all good", "SUMMARY: Sanitizer ran", "Sanitizer: x",
                           "runtime error: not a report", "at 12:07: runtime error: x"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(RunProcess(Shell(std::string("echo '") + text + "' >&2; exit 1")).Exited(1));
  }
}

TEST(ProcessTest, PseudoTerminalEchoStateAndInput) {
  ProcessOptions options = Shell(
      "[ -t 0 ] && [ -t 1 ] && [ ! -t 2 ] && echo tty; stty -echo; echo ready; read line; "
      "stty echo; echo \"got $line\"; read again; echo \"then $again\"");
  options.use_pty = true;
  auto proc = Process::Start(options);
  ASSERT_TRUE(proc->WaitForText(OutputStream::kStdout, "ready\r\n", 10s))
      << proc->Output(OutputStream::kStdout);
  EXPECT_FALSE(proc->TerminalEcho());
  proc->Write("secret\n");
  ASSERT_TRUE(proc->WaitForText(OutputStream::kStdout, "got secret\r\n", 10s))
      << proc->Output(OutputStream::kStdout);
  EXPECT_TRUE(proc->TerminalEcho());
  proc->Write("visible\n");
  const ProcessResult result = proc->Wait();
  EXPECT_TRUE(result.Exited(0)) << result.Describe();
  // With echo off the password never shows; with echo on the terminal repeats input.
  EXPECT_EQ(result.stdout_text, "tty\r\nready\r\ngot secret\r\nvisible\r\nthen visible\r\n");

  auto pipe_mode = Process::Start(Shell("true"));
  EXPECT_THROW((void)pipe_mode->TerminalEcho(), std::logic_error);
}

TEST(ProcessTest, PseudoTerminalDeliversInterruptCharacter) {
  ProcessOptions options = Shell("echo ready; exec cat");
  options.use_pty = true;
  options.stdin_data = "typed ahead\n";
  auto proc = Process::Start(options);
  ASSERT_TRUE(proc->WaitForText(OutputStream::kStdout, "ready\r\n", 10s));
  // The terminal may echo the typed-ahead line before or after "ready"; cat's
  // copy comes after it.
  const std::size_t after_ready = proc->Output(OutputStream::kStdout).find("ready\r\n") + 7;
  ASSERT_TRUE(proc->WaitForText(OutputStream::kStdout, "typed ahead\r\n", 10s, after_ready))
      << proc->Output(OutputStream::kStdout);
  proc->Write("\x03");  // ^C from the terminal reaches the foreground group
  const ProcessResult result = proc->Wait();
  EXPECT_TRUE(result.Signaled(SIGINT)) << result.Describe();
}

}  // namespace
}  // namespace testsupport
