/*
 * Runs the corvane-access binary as a separate process and checks its exit status, its output, the
 * token file and the HTTP requests it sends. Tests that need a server call Serve first, after
 * which Login can add the server's address to the command line. Login passes its input text to the
 * tool's standard input as the typed answers, and Requests() afterwards shows what the server
 * received. Two tests use a terminal instead of a pipe to observe echo, and two require the
 * sandbox because they write a system-wide configuration file.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "testsupport/temp_dir.hpp"
#include "testsupport/wait.hpp"
#include "tool_fixture.hpp"

namespace kxcli::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

const std::string kTool = CORVANE_ACCESS_BIN;
const std::string kIntro = "Enter your Corvane Enterprise credentials.\n";
// Follows a failed attempt when another one is still to come, while kFinal follows the third and
// last. The tests join these texts to spell out whole sessions.
const std::string kRetry = "ERROR: Sorry. We aren't able to log you in.\n\nPlease try again.\n";
const std::string kFinal = "Failed to log in. Please try again.\n";

// Adds a configuration file, a token path and a login helper to ToolTest. GoogleTest builds a new
// fixture for each test, so files and server state set up by one test are not carried to the next
// through these members.
class AccessTool : public ToolTest {
 protected:
  std::string config;  // an empty explicit configuration file
  std::string token_path;

  void SetUp() override {
    ToolTest::SetUp();
    // Passed with -c, this file takes the place of the default user file. The system-wide file is
    // still read, as ConfigurationFiles shows.
    config = box.Dir().Write("access.conf", "{}").string();
    // Only the path is put together here. The tokens directory does not exist yet, so a login that
    // saves its token has to create it.
    token_path = (box.Dir() / "tokens" / "token").string();
  }

  // Runs login with the common flags and feeds input to it, one line for each prompt. The extra
  // arguments go last and may hold the user name, which decides whether the tool asks for one.
  testsupport::ProcessResult Login(const std::vector<std::string>& extra,
                                   const std::string& input) {
    std::vector<std::string> args = {"login", "-c", config, "-t", token_path, "--ca-cert", ca_file};
    // Without a prior Serve there is no peer and the flag is left out.
    // ServiceUrlProblemsStillPromptThenFail depends on this for its case without a URL.
    if (peer) args.insert(args.end(), {"--service-url", Url("/rbac-api")});
    args.insert(args.end(), extra.begin(), extra.end());
    return box.Run(kTool, args, input);
  }
};

// Compares the help text as a whole, including column widths and line breaks, so adding or
// rewording a flag in the tool means changing the expected text here too.
TEST_F(AccessTool, HelpAndVersion) {
  const std::string home = Sandbox::UserHome();
  const std::string help =
      "corvane-access\n"
      "\n"
      "Usage:\n"
      "  corvane-access [command]\n"
      "\n"
      "Available Commands:\n"
      "  delete-token-file Removes the local token, but does not expire the token on the server\n"
      "  login             Login to generate a token in RBAC\n"
      "  show              Prints the saved token contents to stdout\n"
      "\n"
      "Flags:\n"
      "      --ca-cert string        CA cert to use to contact token-issuing service. (default "
      "\"/etc/corvaneworks/corvane/ssl/certs/ca.pem\")\n"
      "  -c, --config-file string    Path to configuration file. (default \"" +
      home +
      "/.corvaneworks/opsdeck/corvane-access.conf\")\n"
      "  -d, --debug                 Enable debug logging.\n"
      "  -h, --help                  Show this screen.\n"
      "      --service-url string    FQDN, port, and API prefix of server where the token "
      "issuing service/server can be contacted \n"
      "                              (the Corvane Enterprise console node).(example: "
      "https://<HOSTNAME>:4433/rbac-api)\n"
      "  -t, --token-file string     Location of the token file. (default \"" +
      home +
      "/.corvaneworks/token\")\n"
      "  -k, --use-cn-verification   Allow TLS server connections by validating server name "
      "against CN field of server certificate instead SAN\n"
      "      --verbose               Set verbose output\n"
      "  -V, --version               Show version.\n"
      "\n"
      "Use \"corvane-access [command] --help\" for more information about a command.\n";
  // Calling the tool with no arguments counts as asking for help: it prints the same text as
  // --help, exits with 0 and leaves stderr empty.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--help"},
        std::vector<std::string>{"-h"}}) {
    auto r = box.Run(kTool, args);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.stdout_text, help);
    EXPECT_EQ(r.stderr_text, "");
  }

  auto r = box.Run(kTool, {"login", "--help"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  // Cuts off the global flags, which the root help above already covers. The cut falls on the
  // blank line before the heading, so the newline that ends the last flag line stays in the
  // compared text.
  EXPECT_EQ(r.stdout_text.substr(0, r.stdout_text.find("\nGlobal Flags:")),
            "Login to generate a token in RBAC\n"
            "\n"
            "Usage:\n"
            "  corvane-access login [<username>] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help              help for login\n"
            "  -l, --lifetime string   Specify the duration for which a token will be\n"
            "                          valid. The default duration is set by the Corvane\n"
            "                          Enterprise administrator. Accepts a value in the\n"
            "                          format <integer>[smhdy]. (default \"1h\")\n"
            "      --print             Generates a token, but does not save it to disk.\n"
            "                          Instead, the token contents are displayed on\n"
            "                          STDOUT.\n"
            "      --username string   The username to login (optional)\n");

  r = box.Run(kTool, {"-V"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stdout_text, std::string("corvane-access version ") + KXCLI_TEST_VERSION + "\n");

  // There is no help command, only the flag. The message is expected twice, once with the usage
  // hint and once as a log entry, and the exit status is 1.
  r = box.Run(kTool, {"help"});
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(StripTimes(r.stderr_text),
            "Error: unknown command \"help\" for \"corvane-access\"\n"
            "Run 'corvane-access --help' for usage.\n"
            "ERROR - unknown command \"help\" for \"corvane-access\"\n");
}

// Follows one login from prompts to saved file. Neither name nor password is on the command line,
// so the two input lines answer the two prompts, which share one output line because a pipe echoes
// no typed newline.
TEST_F(AccessTool, LoginSavesTokenByteForByte) {
  Serve(Reply{200, "application/json", R"({"token":"abcd.efgh.ijkl"})"});
  auto r = Login({"--lifetime", "30d"}, "alice\nsecret\n");
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stdout_text,
            kIntro + "Username: Password: \n\nAccess token saved to: " + token_path + "\n");
  // Standard input is a pipe: echo cannot be switched off, which is only a warning.
  EXPECT_EQ(StripTimes(r.stderr_text), "WARN - inappropriate ioctl for device\n");
  // The file holds the token with no newline added, while the show command below ends its output
  // with one.
  EXPECT_EQ(ReadFile(token_path), "abcd.efgh.ijkl");
  // The token is a credential, so the file is open to its owner only, and so is the directory that
  // the login created for it.
  EXPECT_EQ(ModeOf(token_path), 0600u);
  EXPECT_EQ(ModeOf(fs::path(token_path).parent_path()), 0700u);

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/rbac-api/v1/auth/token");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  // The comparison is literal, so the order of the keys and the newline at the end are part of
  // what is checked.
  EXPECT_EQ(reqs[0].body, "{\"lifetime\":\"30d\",\"login\":\"alice\",\"password\":\"secret\"}\n");

  r = box.Run(kTool, {"show", "-c", config, "-t", token_path});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stdout_text, "abcd.efgh.ijkl\n");
}

// The name is given as an argument, so only the password prompt appears. The blank answer removes
// the password key from the request body altogether instead of sending an empty string, and the
// lifetime falls back to the default of 1h.
TEST_F(AccessTool, PrintShowsTokenWithoutSavingAndEmptyPasswordIsLeftOut) {
  Serve(Reply{200, "application/json", R"({"token":"plain-token"})"});
  auto r = Login({"bob", "--print"}, "\n");
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stdout_text, kIntro + "Password: \n\nplain-token\n");
  EXPECT_FALSE(fs::exists(token_path));
  EXPECT_EQ(Requests().at(0).body, "{\"lifetime\":\"1h\",\"login\":\"bob\"}\n");
}

// Checks how each kind of unusable server reply is reported, and that each one leads to three
// attempts, exit status 1 and no token file.
TEST_F(AccessTool, FailedAttemptsTable) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
  };
  // A 400 or 401 carries an object whose kind and msg form the error text. A 403 is expected to
  // carry a string, so an object there becomes a decoding error. Success is not taken from the
  // status alone: a 200 without a token fails, and so does a 201. The last two cases fail on the
  // content type before the body matters.
  const std::vector<Case> cases = {
      {"401",
       {401, "application/json", R"({"kind":"K","msg":"M","details":{"x":1}})"},
       "Received an error while trying to request the token. The error was K: M"},
      {"400",
       {400, "application/json", R"({"kind":"bad","msg":"no"})"},
       "Received an error while trying to request the token. The error was bad: no"},
      {"403 text",
       {403, "text/plain", "go away"},
       "Received an error while trying to request the token. The error with status code 403 was "
       "go away"},
      {"403 object",
       {403, "application/json", R"({"a":1})"},
       "Unknown error: response body: expected a string, found an object"},
      {"200 empty object",
       {200, "application/json", "{}"},
       "The response did not contain a token. Rerun with --debug to see full body"},
      {"200 empty body",
       {200, "", ""},
       "The response did not contain a token. Rerun with --debug to see full body"},
      {"201",
       {201, "text/plain", "made"},
       "Unknown error: unexpected success response: content available as default response in "
       "error (status 201): '[POST /auth/token][201] login default  made'"},
      {"unknown media type",
       {200, "application/weird", "x"},
       "Unknown error: no consumer: \"application/weird\""},
      {"bad media type",
       {200, "/json", "x"},
       "Unknown error: parse content type: mime: expected slash after first token"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure message, as the assertions are the same for all rows.
    SCOPED_TRACE(c.name);
    Serve(c.reply);
    // The user name comes from the command line, so only the password is asked again.
    auto r = Login({"carol"}, "p1\np2\np3\n");
    ASSERT_TRUE(r.Exited(1)) << r.Describe();
    const std::string attempt = "Password: \n\n" + c.error + "\n";
    // Three attempts give two retry notices, one after each of the first two failures, and then
    // the final message.
    EXPECT_EQ(r.stdout_text, kIntro + attempt + kRetry + attempt + kRetry + attempt + kFinal);
    // Three is expected for each row, so the requests of an earlier row must not be counted again
    // after the next Serve.
    EXPECT_EQ(Requests().size(), 3u);
    EXPECT_FALSE(fs::exists(token_path));
  }
}

// The service URL is examined only after the user has answered the prompts, so even a missing URL
// costs three full attempts. No server is started, and the six input lines are three pairs of name
// and password.
TEST_F(AccessTool, ServiceUrlProblemsStillPromptThenFail) {
  struct Case {
    std::vector<std::string> url_args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{},
       "Please provide the service URL. For example, `corvane-access login [username] "
       "--service-url https://<HOSTNAME OF CORVANE ENTERPRISE CONSOLE>:4433/rbac-ap`"},
      {{"--service-url", "ftp://host/rbac-api"}, "Unsupported protocol scheme: ftp"},
  };
  for (const auto& c : cases) {
    // Without a user name on the command line, every attempt asks for one.
    auto r = Login(c.url_args, "dave\npw\ndave\npw\ndave\npw\n");
    ASSERT_TRUE(r.Exited(1)) << r.Describe();
    const std::string attempt = "Username: Password: \n\n" + c.error + "\n";
    EXPECT_EQ(r.stdout_text, kIntro + attempt + kRetry + attempt + kRetry + attempt + kFinal);
  }
}

// The first four cases are refused on their arguments alone: stdout stays empty, so not even the
// intro is printed. The last case has valid arguments and fails at the user name prompt.
TEST_F(AccessTool, ChecksBeforeAnyPrompt) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string stdout_text;
    std::string stderr_text;
  };
  const std::string lifetime_error =
      "ERROR - The value provided for --lifetime was malformed.\nPlease provide a value using the "
      "format <integer>[smhdy].\nFor example, for a token that is valid for one hour, use "
      "'1h',\nwith no space between the integer and unit\n";
  // For the lifetime, "90" lacks a unit and "1.5h" is not a whole number, so both get the same
  // message. The last case answers with four blank lines: three bring the prompt back and the
  // fourth ends the run.
  const std::vector<Case> cases = {
      {{"a", "b"},
       "",
       "",
       "Error: Expected at most 1 parameters for action login. Found 2. Failed to parse the "
       "command line input\n"},
      {{"a", "--username", "b"},
       "",
       "",
       "Error: Username cannot be supplied as both a flag and an argument\n"},
      {{"-l", "90"}, "", "", lifetime_error},
      {{"--lifetime=1.5h"}, "", "", lifetime_error},
      {{},
       "\n\n\n\n",
       kIntro + "Username: " + std::string(3 * 34, '\0') + "No username supplied.\n",
       ""},
  };
  for (const auto& c : cases) {
    auto r = Login(c.args, c.input);
    ASSERT_TRUE(r.Exited(1)) << r.Describe();
    // The NUL bytes only mark the case with repeated prompts; its real expected text is written
    // out here.
    if (c.stdout_text.find('\0') != std::string::npos) {
      EXPECT_EQ(r.stdout_text, kIntro + "Username: " +
                                   "Please enter a username.\nUsername: "
                                   "Please enter a username.\nUsername: "
                                   "Please enter a username.\nUsername: "
                                   "No username supplied.\n");
    } else {
      EXPECT_EQ(r.stdout_text, c.stdout_text);
    }
    // Compares just the beginning of stderr, up to the length of the expected text, so whatever
    // follows is ignored. An empty expectation therefore checks nothing.
    EXPECT_EQ(StripTimes(r.stderr_text).substr(0, c.stderr_text.size()), c.stderr_text);
  }
}

// Debug output includes the full request and response, so this test makes sure that neither secret
// reaches stderr. Only stderr is searched, because --print puts the token on stdout on purpose.
TEST_F(AccessTool, DebugDumpsMaskPasswordAndToken) {
  Serve(Reply{200, "application/json", R"({"token":"tok-secret-value"})"});
  auto r = Login({"erin", "--debug", "--print"}, "hunter22\n");
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stderr_text.find("hunter22"), std::string::npos);
  EXPECT_EQ(r.stderr_text.find("tok-secret-value"), std::string::npos);
  EXPECT_NE(r.stderr_text.find("POST /rbac-api/v1/auth/token HTTP/1.1\r\n"), std::string::npos);
  // The mask has a fixed length: eight asterisks stand for the 8 characters of the password here
  // and also for the 16 characters of the token below.
  EXPECT_NE(r.stderr_text.find(R"({"lifetime":"1h","login":"erin","password":"********"})"),
            std::string::npos)
      << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(r.stderr_text.find(R"({"token":"********"})"), std::string::npos);
  EXPECT_NE(StripTimes(r.stderr_text).find("DEBUG - Log level changed to: debug\n"),
            std::string::npos);

  Serve(Reply{401, "application/json", R"({"kind":"K","msg":"M"})"});
  r = Login({"erin", "--debug"}, "a\nb\nc\n");
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  // Logged by the request and again by the error handling, on each of three attempts.
  EXPECT_EQ(
      Count(r.stderr_text,
            "DEBUG - [POST /auth/token][401] loginUnauthorized  &{Details:<nil> Kind:K Msg:M}\n"),
      6u);
}

// Uses a terminal, where echo can really be switched off. Echo must be on for the user name, off
// for the password and on again after the tool has ended.
TEST_F(AccessTool, PasswordPromptOnTerminalWithoutEcho) {
  Serve(Reply{200, "application/json", R"({"token":"abcd"})"});
  auto o = box.Options(kTool, {"login", "-c", config, "-t", token_path, "--ca-cert", ca_file,
                               "--service-url", Url("/rbac-api")});
  o.use_pty = true;
  auto p = testsupport::Process::Start(std::move(o));
  ASSERT_TRUE(
      p->WaitForText(testsupport::OutputStream::kStdout, "Username: ", std::chrono::seconds(10)));
  EXPECT_TRUE(p->TerminalEcho());
  p->Write("frank\n");
  ASSERT_TRUE(
      p->WaitForText(testsupport::OutputStream::kStdout, "Password: ", std::chrono::seconds(10)));
  // Polls because the prompt can be seen before the echo setting has changed. Sending the password
  // earlier could let the terminal echo it into the output, which is searched for it below.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !p->TerminalEcho(); }, std::chrono::seconds(5)));
  p->Write("pa55word\n");
  auto r = p->Wait();
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_TRUE(p->TerminalEcho());
  EXPECT_EQ(r.stdout_text.find("pa55word"), std::string::npos);
  EXPECT_NE(r.stdout_text.find("Access token saved to: " + token_path), std::string::npos);
  // With a terminal as standard input, the ioctl warning seen in the piped tests must not appear.
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_EQ(ReadFile(token_path), "abcd");
}

// Interrupts the tool while echo is off. It must end by SIGINT itself and not by an ordinary exit,
// with echo restored, which is the sequence RestoreAndReraise carries out. The run ends before any
// request, so no server is needed.
TEST_F(AccessTool, InterruptAtPasswordPromptRestoresEcho) {
  auto o = box.Options(kTool, {"login", "grace", "-c", config, "-t", token_path});
  o.use_pty = true;
  auto p = testsupport::Process::Start(std::move(o));
  ASSERT_TRUE(
      p->WaitForText(testsupport::OutputStream::kStdout, "Password: ", std::chrono::seconds(10)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !p->TerminalEcho(); }, std::chrono::seconds(5)));
  p->Signal(SIGINT);
  auto r = p->Wait();
  EXPECT_TRUE(r.Signaled(SIGINT)) << r.Describe();
  EXPECT_TRUE(p->TerminalEcho());
}

// Covers show and delete-token-file for a valid, a malformed and a missing token file, and whether
// the file is still there afterwards.
TEST_F(AccessTool, ShowAndDelete) {
  struct Case {
    std::string content;  // empty: no file
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
    bool remains;
  };
  // The line ending stored after a token is dropped before show prints it. Deleting refuses a file
  // whose content is not a token, unless -f or --force is given. A missing file makes show fail
  // with 1, whereas deleting logs an error and still exits with 0. Forced deletion reports lstat
  // instead of open.
  const std::vector<Case> cases = {
      {"abcd.efgh.ijkl\r\n", {"show"}, 0, "abcd.efgh.ijkl\n", "", true},
      {"ab.cd.ef",
       {"show"},
       1,
       "",
       "ERROR - Malformed token: token does not match expected formats\n",
       true},
      {"", {"show"}, 1, "", "ERROR - open " + token_path + ": no such file or directory\n", false},
      {"abcd", {"delete-token-file"}, 0, "Token file deleted\n", "", false},
      {"ab.cd.ef",
       {"delete-token-file"},
       1,
       "",
       "ERROR - Malformed token: token does not match expected formats\n",
       true},
      {"ab.cd.ef", {"delete-token-file", "-f"}, 0, "Token file deleted\n", "", false},
      {"",
       {"delete-token-file"},
       0,
       "",
       "ERROR - open " + token_path + ": no such file or directory\n",
       false},
      {"",
       {"delete-token-file", "--force"},
       0,
       "",
       "ERROR - lstat " + token_path + ": no such file or directory\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.content);
    // Some cases leave their file in place, so it is removed before the next one; removing a file
    // that does not exist is not an error.
    fs::remove(token_path);
    // Names the same file as token_path, relative to the box directory.
    if (!c.content.empty()) box.Dir().Write("tokens/token", c.content, 0600);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-c", config, "--token-file", token_path, "--verbose"});
    auto r = box.Run(kTool, args);
    ASSERT_TRUE(r.Exited(c.code)) << r.Describe();
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(StripTimes(r.stderr_text), c.err);
    EXPECT_EQ(fs::exists(token_path), c.remains);
  }
}

// The certificate names its host only in the common name, with no alternative names. Without -k
// the tool warns and falls back to the common name; with -k it uses that name from the start and
// gives no such warning.
TEST_F(AccessTool, LegacyCommonNameFallbackWarnsOnce) {
  testsupport::CertOptions cn_only;
  cn_only.common_name = "localhost";
  cn_only.dns_names = {};
  cn_only.ip_addresses = {};
  Serve(Reply{200, "application/json", R"({"token":"abcd"})"}, cn_only);
  auto r = Login({"henry", "--print"}, "pw\n");
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(StripTimes(r.stderr_text),
            "WARN - inappropriate ioctl for device\n"
            "WARN - x509: certificate relies on legacy Common Name field, use SAN, or the "
            "-k/--use-cn-verification flag to avoid this warning\n");
  // Two handshakes but one request: the first connection gets no further than the handshake, and
  // the login is sent over the second. With -k, one handshake is enough.
  EXPECT_EQ(peer->Handshakes(), 2);
  EXPECT_EQ(Requests().size(), 1u);

  Serve(Reply{200, "application/json", R"({"token":"abcd"})"}, cn_only);
  r = Login({"henry", "--print", "-k"}, "pw\n");
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(StripTimes(r.stderr_text), "WARN - inappropriate ioctl for device\n");
  EXPECT_EQ(peer->Handshakes(), 1);
}

TEST_F(AccessTool, CommonNameVerificationRefusesOtherNames) {
  Serve(Reply{200, "application/json", R"({"token":"abcd"})"});
  auto r = box.Run(kTool,
                   {"login", "ivy", "-k", "-c", config, "-t", token_path, "--ca-cert", ca_file,
                    "--service-url", Url("/rbac-api", "127.0.0.1")},
                   std::string("a\nb\nc\n"));
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_NE(r.stdout_text.find("invalid certificate name \"localhost\", expected \"127.0.0.1\""),
            std::string::npos)
      << r.stdout_text;
}

// The tool is given a CA that did not sign the server's certificate. All three attempts fail
// during the TLS handshake, so the server must not have received any request, and with it any
// password.
TEST_F(AccessTool, UntrustedServerFails) {
  Serve(Reply{200, "application/json", R"({"token":"abcd"})"});
  auto other = testsupport::CertificateAuthority::Create("Other CA");
  auto other_ca = box.Dir().Write("other.pem", other.CertPem()).string();
  auto r = box.Run(kTool,
                   {"login", "jo", "-c", config, "-t", token_path, "--ca-cert", other_ca,
                    "--service-url", Url("/rbac-api")},
                   std::string("a\nb\nc\n"));
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(Count(r.stdout_text, "Unknown error: "), 3u) << r.stdout_text;
  EXPECT_EQ(Requests().size(), 0u);
}

// Goes through the order of the configuration files and the handling of unknown keys. The test
// writes through box.Etc() and box.Home(), while the tool's messages show the same places as /etc
// and the sandbox home.
TEST_F(AccessTool, ConfigurationFiles) {
  RequireSandbox();
  Serve(Reply{200, "application/json", R"({"token":"abcd"})"});
  const fs::path system = box.Etc() / "corvaneworks" / "opsdeck" / "corvane-access.conf";
  fs::create_directories(system.parent_path());
  // System-wide file: settings plus an unknown key, which only warns.
  testsupport::WriteFile(system, "{\"Service-URL\": \"" + Url("/rbac-api") +
                                     "\", \"certificate-file\": \"" + ca_file +
                                     "\", \"colour\": \"red\"}");
  // The default user file sets an empty token file: the default location.
  fs::create_directories(box.Home() / ".corvaneworks" / "opsdeck");
  testsupport::WriteFile(box.Home() / ".corvaneworks" / "opsdeck" / "corvane-access.conf",
                         "{\"token-file\": \"\"}");
  // Neither -c, -t, --ca-cert nor --service-url is given, so the login can succeed only with
  // values from the files. "Service-URL" in the system file shows that the case of a key does not
  // matter.
  auto r = box.Run(kTool, {"login", "kim"}, std::string("pw\n"));
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::string default_token = Sandbox::UserHome() + "/.corvaneworks/token";
  EXPECT_NE(r.stdout_text.find("Access token saved to: " + default_token + "\n"), std::string::npos)
      << r.stdout_text;
  EXPECT_NE(StripTimes(r.stderr_text)
                .find("WARN - Configuration file /etc/corvaneworks/opsdeck/corvane-access.conf "
                      "contains invalid key: colour\n"),
            std::string::npos)
      << r.stderr_text;
  EXPECT_EQ(ReadFile(box.Home() / ".corvaneworks" / "token"), "abcd");
  // The directory existed before the login, since the test created it for the user file, and is
  // still expected to end up open to its owner only.
  EXPECT_EQ(ModeOf(box.Home() / ".corvaneworks"), 0700u);

  // Named with the flag, the unknown key of either file is an error.
  auto explicit_file = box.Dir().Write("explicit.conf", "{\"token-file\": \"/x\"}").string();
  r = box.Run(kTool, {"show", "-c", explicit_file});
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_NE(
      StripTimes(r.stderr_text)
          .find("ERROR - Configuration file " + explicit_file + " contains invalid key: colour\n"),
      std::string::npos)
      << r.stderr_text;

  // The system file is read first, so its warning comes before the error about the missing file. A
  // file named with the flag must exist, unlike the default user file.
  auto missing = (box.Dir() / "missing.conf").string();
  r = box.Run(kTool, {"show", "--config-file", missing});
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(StripTimes(r.stderr_text),
            "WARN - Configuration file /etc/corvaneworks/opsdeck/corvane-access.conf contains "
            "invalid key: colour\nERROR - Unable to open file '" +
                missing + "' for reading: stat " + missing + ": no such file or directory\n");
}

// A system file that cannot be parsed stops even show, which needs nothing from it as the token
// path is on the command line.
TEST_F(AccessTool, BrokenSystemFileEndsTheRun) {
  RequireSandbox();
  const fs::path system = box.Etc() / "corvaneworks" / "opsdeck" / "corvane-access.conf";
  fs::create_directories(system.parent_path());
  testsupport::WriteFile(system, "{broken");
  auto r = box.Run(kTool, {"show", "-t", token_path});
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  // Calling rfind with position 0 tests for a prefix, so the parser's own wording after it is left
  // open.
  EXPECT_EQ(StripTimes(r.stderr_text).rfind("ERROR - While parsing config: ", 0), 0u)
      << r.stderr_text;
}

}  // namespace
}  // namespace kxcli::testing
