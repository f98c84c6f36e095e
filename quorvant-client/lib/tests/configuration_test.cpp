/*
 * Checks default settings, the merging of the system and per-user files, and the exact messages
 * for bad content. Most tests write one or both files and call Parse, which loads them in a forked
 * child, because some errors end the process. The child sends its result back as text through a
 * pipe, and Outcome tells whether it returned or exited. HOME points to a temporary directory, so
 * the real user's settings stay out of the tests.
 */
#include "quorvant_client/configuration.hpp"

#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_access/corvane_access.hpp"
#include "optera/optera.hpp"
#include "scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace DeployerClient {
namespace {

struct Outcome {
  int status = -1;     // exit status; -1 when the call returned
  std::string error;   // standard error of the call
  std::string result;  // what the call reported when it returned
};

// Runs the call in a child process, since a bad configuration file ends the
// process: gives its exit status and standard error.
Outcome RunInChild(const std::function<std::string()>& call) {
  int err_pipe[2];
  int out_pipe[2];
  // Two pipes keep the reported result apart from what the call prints to standard error.
  if (::pipe(err_pipe) != 0 || ::pipe(out_pipe) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(err_pipe[0]);
    ::close(out_pipe[0]);
    std::string result;
    // An exception is sent back as text with a fixed prefix. Left to escape, it would unwind into
    // the copy of the test runner in the child.
    try {
      result = call();
    } catch (const std::exception& e) {
      result = std::string("exception: ") + e.what();
    }
    // The result is stored only to satisfy compilers that warn when the return value of write is
    // ignored.
    auto written = ::write(out_pipe[1], result.data(), result.size());
    static_cast<void>(written);
    ::_exit(100);
  }
  ::close(err_pipe[1]);
  ::close(out_pipe[1]);
  // Reads until end of file, which comes only when every write end is closed. That is why the
  // parent closes its own copies before draining.
  auto drain = [](int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
  };
  Outcome outcome;
  outcome.result = drain(out_pipe[0]);
  outcome.error = drain(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit status 100 is reserved for a call that returned and is mapped to -1. A child ended by a
  // signal also gives -1, but with an empty result, so tests that expect a return check the result
  // or the error text too.
  outcome.status = WIFEXITED(status) && WEXITSTATUS(status) != 100 ? WEXITSTATUS(status) : -1;
  return outcome;
}

class ConfigurationTest : public ::testing::Test {
 protected:
  // Writes the system file and returns its path, which can go straight to parse_config.
  std::string Global(const std::string& content) {
    return dir_.Write("etc/quorvant.conf", content).string();
  }
  // Puts the file where user_conf_path leads once its tilde is expanded with the HOME set by this
  // fixture.
  void User(const std::string& content) {
    home_.Write(".corvaneworks/opsdeck/quorvant.conf", content);
  }
  std::string GlobalPath() const { return (dir_ / "etc/quorvant.conf").string(); }

  // Reads both files (the per-user one at its usual place below HOME) and
  // describes the settings that matter here.
  Outcome Parse() {
    const std::string global = GlobalPath();
    return RunInChild([global] {
      Configuration config;
      config.parse_config(global, Configuration::user_conf_path);
      // The settings are flattened into one string because only bytes can cross the pipe. Booleans
      // show as 0 or 1.
      return "url=" + config.service_url + " cacert=" + config.cacert +
             " token=" + config.token_file + " color=" + std::to_string(config.color) +
             " noop=" + std::to_string(config.noop) + " env=" + config.environment +
             " script=" + std::to_string(config.script_mode) +
             " concurrency=" + std::to_string(config.concurrency);
    });
  }

  testsupport::TempDir dir_;
  testsupport::TempDir home_;
  // Declared after home_, because its initializer uses that directory's path.
  testing::ScopedEnv home_env_{"HOME", home_.Path().string()};
};

TEST_F(ConfigurationTest, Defaults) {
  Configuration config;
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  // The default service is this machine's own host name, so the expected value comes from uname.
  EXPECT_EQ(config.service_url, std::string("https://") + names.nodename + ":8143");
  EXPECT_EQ(config.cacert, "/etc/corvaneworks/corvane/ssl/certs/ca.pem");
  EXPECT_EQ(config.token_file, corvane_access::config::get_default_token_file());
  EXPECT_TRUE(config.color);
  EXPECT_FALSE(config.noop);
  EXPECT_EQ(config.printer_index, 0u);
  EXPECT_EQ(Configuration::global_conf_path, "/etc/corvaneworks/opsdeck/quorvant.conf");
  EXPECT_EQ(Configuration::user_conf_path, "~/.corvaneworks/opsdeck/quorvant.conf");
}

TEST_F(ConfigurationTest, FilesMergeUserOverSystem) {
  const std::string home = home_.Path().string();
  // The unknown keys "other" and "ignored" must cause no error, and the tilde in cacert is
  // expanded.
  Global(R"({"options":{"color":false,"service-url":"https://sys:1","cacert":"~/ca.pem",
            "environment":"production","noop":true,"script-mode":true,"concurrency":3,
            "other":1},"ignored":2})");
  Outcome system_only = Parse();
  EXPECT_EQ(system_only.status, -1) << system_only.error;
  EXPECT_EQ(system_only.result, "url=https://sys:1 cacert=" + home + "/ca.pem token=" +
                                    corvane_access::config::get_default_token_file() +
                                    " color=0 noop=1 env=production script=1 concurrency=3");

  // The per-user "url" replaces the "service-url" of the system file: the two names conflict only
  // within one file. Settings missing here, such as noop and concurrency, keep their system
  // values.
  User(R"({"options":{"color":true,"url":"https://user:2","token-file":"~/tok"}})");
  Outcome both = Parse();
  EXPECT_EQ(both.status, -1) << both.error;
  EXPECT_EQ(both.result, "url=https://user:2 cacert=" + home + "/ca.pem token=" + home +
                             "/tok color=1 noop=1 env=production script=1 concurrency=3");
}

TEST_F(ConfigurationTest, MissingOrUnreadableFilesAreSkipped) {
  Outcome none = Parse();
  EXPECT_EQ(none.status, -1);
  EXPECT_EQ(none.error, "");
  // Writing a file below that path creates quorvant.conf as a directory, which can be opened by
  // name but not read as a file.
  dir_.Write("etc/quorvant.conf/inner", "");  // a directory where the file should be
  Outcome directory = Parse();
  EXPECT_EQ(directory.status, -1);
  EXPECT_EQ(directory.error, "");
}

TEST_F(ConfigurationTest, BadFilesEndTheProcessWithTheirMessage) {
  const std::string user_path = "~/.corvaneworks/opsdeck/quorvant.conf";
  const std::string both =
      "both the url and service-url options are set. Please use only service-url\n";
  struct Case {
    std::string global;
    std::string user;  // empty: no per-user file
    std::string error;
  };
  // Giving both URL options in one file is an error even when the values are equal, and the
  // message names the file at fault. A fraction and null are both reported as type Object.
  // 9999999999 is a whole number but exceeds an int, so it gets a range message without the key.
  // An array at the top level is reported like an object without "options".
  const std::vector<Case> cases = {
      {R"({"options":{"url":"https://a","service-url":"https://a"}})", "",
       "Error in config file " + GlobalPath() + ":\n" + both},
      {R"({"options":{}})", R"({"options":{"url":"https://a","service-url":"https://b"}})",
       "Error in config file " + user_path + ":\n" + both},
      {R"({"options":{"no-noop":false}})", "",
       "Error in config file " + GlobalPath() + ":\nno-noop is specified. Please remove it.\n"},
      {R"({"options":{"noop":"true"}})", "",
       "Error parsing config file at " + GlobalPath() +
           ": noop is type String; expected type Boolean\n"},
      {R"({"options":{"concurrency":2.5}})", "",
       "Error parsing config file at " + GlobalPath() +
           ": concurrency is type Object; expected type Integer\n"},
      {R"({"options":{"cacert":null}})", "",
       "Error parsing config file at " + GlobalPath() +
           ": cacert is type Object; expected type String\n"},
      {R"({"options":{"concurrency":9999999999}})", "",
       "Error parsing config file at " + GlobalPath() + ": integer value out of range\n"},
      {"{}", "", "Error parsing config file at " + GlobalPath() + ": missing key 'options'\n"},
      {"[1]", "", "Error parsing config file at " + GlobalPath() + ": missing key 'options'\n"},
      {R"({"options":null})", "",
       "Error parsing config file at " + GlobalPath() + ": not an object\n"},
      {R"({"options":"x"})", "",
       "Error parsing config file at " + GlobalPath() + ": not an object\n"},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so the per-user file of an earlier case has to be removed
    // before the next one.
    Global(c.global);
    ::unlink((home_ / ".corvaneworks/opsdeck/quorvant.conf").c_str());
    if (!c.user.empty()) {
      User(c.user);
    }
    Outcome outcome = Parse();
    EXPECT_EQ(outcome.status, 1) << c.global << c.user;
    EXPECT_EQ(outcome.error, c.error);
  }
}

TEST_F(ConfigurationTest, TextThatIsNotJsonIsLeftToTheCaller) {
  // Text that does not parse throws instead of ending the process, so the child returns and its
  // result carries the exception prefix.
  for (const std::string content : {"", "{", "options"}) {
    Global(R"({"options":{}})");
    User(content);
    Outcome outcome = Parse();
    EXPECT_EQ(outcome.status, -1);
    EXPECT_TRUE(outcome.result.starts_with("exception: ")) << outcome.result;
  }
  // Repeated without a child, because the text sent through the pipe cannot show the exception's
  // type.
  Configuration config;
  User("");
  EXPECT_THROW(config.parse_config(Global("{\"options\":{}}"), Configuration::user_conf_path),
               brakel::json_container::data_parse_error);
}

TEST_F(ConfigurationTest, JobTypeAndFlags) {
  Configuration config;
  config.set_job_type("task");
  EXPECT_EQ(config.job_type, 2);
  config.set_job_type("corvane");
  EXPECT_EQ(config.job_type, 1);
  // An empty job type is accepted and resets the value to 0, the state with no type chosen.
  config.set_job_type("");
  EXPECT_EQ(config.job_type, 0);
  try {
    config.set_job_type("other");
    FAIL();
  } catch (const Optera::flag_validation_error& e) {
    EXPECT_STREQ(e.what(), "Validation Error: --job-type must be either corvane or task");
  }
  EXPECT_FALSE(config.is_flag_set("x"));
  config.set_flag("x");
  EXPECT_TRUE(config.is_flag_set("x"));
  // Flag names are compared with case.
  EXPECT_FALSE(config.is_flag_set("X"));

  Optera::Optera parser;
  const char* argv[] = {"corvane", "--help"};
  // Asking for help is reported as its own result and not as a parse failure.
  EXPECT_EQ(config.parse_cli(2, argv, parser), Optera::ParseResult::HelpRequested);
}

TEST(ConfigExceptionTest, TypeExceptionKeepsItsParts) {
  // The constructor takes the expected type before the actual one, while the message names the
  // actual one first. Swapped arguments would still compile, so both accessors are checked below.
  config_type_exception e("noop", brakel::json_container::Bool, brakel::json_container::String);
  EXPECT_STREQ(e.what(), "noop is type String; expected type Boolean");
  EXPECT_EQ(e.key(), "noop");
  EXPECT_EQ(e.expected(), brakel::json_container::Bool);
  EXPECT_EQ(e.actual(), brakel::json_container::String);
  EXPECT_STREQ(config_key_exception("options").what(), "missing key 'options'");
}

}  // namespace
}  // namespace DeployerClient
