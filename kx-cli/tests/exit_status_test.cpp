/*
 * Runs the access and code tools in process with files that do not exist, and checks the returned
 * status and the exact text on both output streams. Capture wraps each run and strips log times,
 * so the expected text can be fixed. The runs happen while the case table is built; the loop after
 * it only compares the stored outcomes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxcli/access_tool.hpp"
#include "kxcli/code_tool.hpp"
#include "strip_times.hpp"
#include "testsupport/temp_dir.hpp"

namespace kxcli {
namespace {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Both captures must be ended before the next call, as the framework allows one active capture per
// stream. Only stderr has its times stripped; stdout is compared exactly as written.
template <class Run>
Outcome Capture(Run run) {
  Outcome outcome;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  outcome.code = run();
  outcome.out = ::testing::internal::GetCapturedStdout();
  outcome.err = testing::StripTimes(::testing::internal::GetCapturedStderr());
  return outcome;
}

// The paths on which a tool reports a failure itself end with their status
// at the tool's entry: the test process goes on, and the framework adds no
// error line or usage of its own.
TEST(ToolExitStatus, ReportedFailuresReturnTheirStatus) {
  testsupport::TempDir dir;
  // This path is never created, so it serves as the absent token file and as the absent config
  // file.
  const std::string missing = (dir / "missing").string();
  const std::string user = dir.Write("user.conf", "{}").string();
  access::Layout access_layout;
  // Nothing is written under this directory, so a system-wide config file on the machine cannot
  // change the results.
  access_layout.system_config_dir = (dir / "etc").string();
  code::Layout code_layout;
  code_layout.system_config_dir = (dir / "etc").string();
  const auto access_run = [&](const std::vector<std::string>& args) {
    return Capture([&] { return access::Execute(args, "1", access_layout); });
  };
  const auto code_run = [&](std::vector<std::string> args) {
    return Capture([&] { return code::Execute(args, "1", code_layout); });
  };

  struct Case {
    const char* name;
    Outcome outcome;
    int code;
    std::string out;
    std::string err;
  };
  const std::string no_token = "open " + missing + ": no such file or directory";
  // Initializers in braces are evaluated from left to right, so the runs take place one after
  // another and their captures do not overlap. The delete case expects status 0 although the error
  // line is still logged.
  const Case cases[] = {
      {"access show without token", access_run({"show", "-c", user, "-t", missing}), 1, "",
       "ERROR - " + no_token + "\n"},
      // A token that is already gone counts as deleted.
      {"access delete without token", access_run({"delete-token-file", "-c", user, "-t", missing}),
       0, "", "ERROR - " + no_token + "\n"},
      {"access named config file missing", access_run({"show", "-c", missing, "-t", missing}), 1,
       "",
       "ERROR - Unable to open file '" + missing + "' for reading: stat " + missing +
           ": no such file or directory\n"},
      {"code status without token", code_run({"status", "-t", missing, "-c", user}), 1, "",
       "Deployra requires a token, please use `corvane access login` to generate a token\n"
       "ERROR - " +
           no_token + "\n"},
      {"code config file missing", code_run({"status", "-c", missing}), 1, "",
       "ERROR - Configuration file does not exist\nERROR - stat " + missing +
           ": no such file or directory\n"},
  };
  // The trace names the case in a failure message, and EXPECT rather than ASSERT lets the
  // remaining checks and cases go on after a mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome.code, c.code);
    EXPECT_EQ(c.outcome.out, c.out);
    EXPECT_EQ(c.outcome.err, c.err);
  }
}

}  // namespace
}  // namespace kxcli
