/*
 * Runs the corvane-code binary as a separate process and checks its exit code, standard output,
 * standard error and the HTTP requests it sends. The fixture gives each test a configuration file
 * and a token file in a temporary directory. A test that needs the service calls Serve with one
 * canned reply, runs the tool through Code or directly through box, then reads back what the peer
 * recorded with Requests. Serve has to come before Code or Url, because the service address
 * depends on the running peer. Expected text is mostly compared byte for byte, with StripTimes
 * removing the times from log lines first.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/temp_dir.hpp"
#include "tool_fixture.hpp"

namespace kxcli::testing {
namespace {

namespace fs = std::filesystem;

const std::string kTool = CORVANE_CODE_BIN;
const std::string kToken = "abcd.efgh.ijkl";
// Standard error gets this text without a level prefix, so the tests compare it apart from the
// ERROR lines and expect it even when logging is silenced.
const std::string kHint =
    "Deployra requires a token, please use `corvane access login` to generate a token\n";

// Adds a minimal configuration and a valid token to the shared tool fixture, so a test only has to
// change the one input it is about.
class CodeTool : public ToolTest {
 protected:
  std::string config;
  std::string token_path;

  void SetUp() override {
    ToolTest::SetUp();
    // An empty JSON object sets nothing, and passing it with -c keeps the standard configuration
    // files of the machine out of the run.
    config = box.Dir().Write("code.conf", "{}").string();
    // The trailing newline is deliberate: the tests expect the X-Authentication header to equal
    // kToken exactly, so the tool has to trim the file content.
    token_path = box.Dir().Write("token", kToken + "\n", 0600).string();
  }

  // The tool with explicit configuration, token and CA, against the service.
  testsupport::ProcessResult Code(const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    // The common flags go after the caller's arguments, so the subcommand stays first, as in
    // "deploy x -c ... -t ... --cacert ...".
    all.insert(all.end(), {"-c", config, "-t", token_path, "--cacert", ca_file});
    // Without a peer there is no address to point at, so the flag is left out and the tool falls
    // back to its configured or default URL.
    if (peer) all.insert(all.end(), {"--service-url", Url("/deployra")});
    return box.Run(kTool, all);
  }
};

// Starts with a newline because the usage block follows directly after the error text; callers
// append this to "Error: ..." and compare the result as a prefix.
std::string Usage(const std::string& name) { return "\nUsage:\n  corvane-code " + name; }

TEST_F(CodeTool, HelpAndVersion) {
  // The default token path in the help text is built from the user's home directory, so the
  // expected text has to be computed at run time.
  const std::string home = Sandbox::UserHome();
  // The flag list is kept in two parts because the root help sorts its own -h line between them,
  // while the deploy help prints both parts unbroken under "Global Flags".
  const std::string global_flags =
      "      --cacert=<path>           Path to CA certificate for auth (default "
      "\"/etc/corvaneworks/corvane/ssl/certs/ca.pem\")\n"
      "  -c, --config-file=<path>      Path to CLI config\n";
  const std::string rest_flags =
      "  -l, --log-level=<level>       Set logging level. Supported levels are: none, trace, "
      "debug, info, warn, and error (default \"warn\")\n"
      "      --service-url=<url>       Url to Deployra instance (default \"https://" +
      std::string(KXCLI_TEST_DEPLOYRA_HOST) +
      ":8170/deployra\")\n"
      "  -t, --token-file=<path>       Path to RBAC token for auth (default \"" +
      home +
      "/.corvaneworks/token\")\n"
      "  -k, --use-cn-verification     Allow TLS server connections by validating server name "
      "against CN field of server certificate instead SAN\n"
      "  -V, --version                 version for corvane-code\n";
  const std::string help =
      "corvane-code\n"
      "\n"
      "Usage:\n"
      "  corvane-code [command]\n"
      "\n"
      "Available Commands:\n"
      "  deploy       Runs remote code deployments\n"
      "  help         Help about any command\n"
      "  print-config Prints out the resolved corvane-code configuration\n"
      "  status       Checks Deployra status\n"
      "\n"
      "Flags:\n" +
      global_flags + "  -h, --help                    help for corvane-code\n" + rest_flags +
      "\n"
      "Use \"corvane-code [command] --help\" for more information about a command.\n";
  // Running with no arguments is not an error: it prints the same help as --help, on standard
  // output and with exit code 0.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
    auto r = box.Run(kTool, args);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.stdout_text, help);
    EXPECT_EQ(r.stderr_text, "");
  }

  auto r = box.Run(kTool, {"deploy", "-h"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stdout_text,
            "Runs remote code deployments with the Deployra service. By default, returns only "
            "deployment queuing results\n"
            "\n"
            "Usage:\n"
            "  corvane-code deploy  [<environment> | --all] [flags]\n"
            "\n"
            "Flags:\n"
            "      --all       Tells corvane-code deploy to start deployments for all Deployra "
            "environments\n"
            "      --dry-run   Only test whether Deployra can connect to the control repo. Implies "
            "--wait and --all\n"
            "  -h, --help      help for deploy\n"
            "  -w, --wait      Wait for the server to finish deploying\n"
            "\n"
            "Global Flags:\n" +
                global_flags + rest_flags);

  r = box.Run(kTool, {"help", "status"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  // Only the description before the usage block is compared. If the marker were absent, find would
  // return npos and substr would yield the whole output, so the comparison would fail rather than
  // pass by accident.
  EXPECT_EQ(r.stdout_text.substr(0, r.stdout_text.find("\n\nUsage:")),
            "Checks whether Deployra and file sync are responding. By default, details are "
            "returned at the info levelStatus cached data");

  r = box.Run(kTool, {"-V"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stdout_text, std::string("corvane-code version ") + KXCLI_TEST_VERSION + "\n");

  // A misspelt command is reported twice on standard error, once as a usage error with a
  // suggestion and once as a log line, and the exit code is 1.
  r = box.Run(kTool, {"deplyo"});
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(StripTimes(r.stderr_text),
            "Error: unknown command \"deplyo\" for \"corvane-code\"\n\nDid you mean this?\n"
            "\tdeploy\n\nRun 'corvane-code --help' for usage.\n"
            "ERROR - unknown command \"deplyo\" for \"corvane-code\"\n\nDid you mean this?\n"
            "\tdeploy\n\n");
}

// Covers how deploy arguments become a request body and how replies become output. Each row is one
// full run against a freshly served reply.
TEST_F(CodeTool, DeployTable) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Reply reply;
    int code;
    std::string out;
    std::string body;  // empty: no request expected
    std::string err;   // expected standard error without times
  };
  const std::vector<Case> cases = {
      {"dry run",
       {"deploy", "--dry-run", "production"},
       {200, "application/json",
        R"([{"status":"complete","extra":"x","file-sync":{"z":1.50,"a":[1e3,-0.0]},"id":12,)"
        R"("environment":"production","error":{"msg":"m","details":{"q":2,"p":"<"}}}])"},
       0,
       "--dry-run implies --all.\n--dry-run implies --wait.\nDry-run deploying all "
       "environments.\nFound 1 environments.\n[\n  {\n    \"environment\": \"production\",\n"
       "    \"error\": {\n      \"details\": {\n        \"p\": \"<\",\n        \"q\": 2\n      },\n"
       "      \"msg\": \"m\"\n    },\n    \"file-sync\": {\n      \"a\": [\n        1e3,\n"
       "        -0.0\n      ],\n      \"z\": 1.50\n    },\n    \"id\": 12,\n"
       "    \"status\": \"complete\"\n  }\n]\n",
       "{\"deploy-all\":true,\"dry_run\":true,\"wait\":true}\n",
       ""},
      {"all with empty answer",
       {"deploy", "--all"},
       {200, "application/json", ""},
       0,
       "Deploying all environments.\nFound 0 environments.\nnull\n",
       "{\"deploy-all\":true}\n",
       ""},
      {"named with wait",
       {"deploy", "a", "-w", "b"},
       {200, "application/json",
        R"([{"environment":"a","id":0},{"environment":"b","deploy-signature":"s"},null])"},
       0,
       "Found 3 environments.\n[\n  {\n    \"environment\": \"a\"\n  },\n  {\n"
       "    \"deploy-signature\": \"s\",\n    \"environment\": \"b\"\n  },\n  null\n]\n",
       "{\"environments\":[\"a\",\"b\"],\"wait\":true}\n",
       ""},
      {"empty list",
       {"deploy", "x"},
       {200, "application/json", "[]"},
       0,
       "Found 0 environments.\n[]\n",
       "{\"environments\":[\"x\"]}\n",
       ""},
      {"refused with details",
       {"deploy", "x"},
       {401, "application/json", R"({"msg":"denied","details":{"b":1,"a":"<x>"}})"},
       1,
       "",
       "{\"environments\":[\"x\"]}\n",
       "ERROR - [POST /deploys][401] denied\n{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": 1\n}\n"},
      {"refused without details",
       {"deploy", "x"},
       {401, "application/json", R"({"msg":"denied"})"},
       1,
       "",
       "{\"environments\":[\"x\"]}\n",
       "ERROR - [POST /deploys][401] denied\n\n"},
      {"accepted is unexpected",
       {"deploy", "x"},
       {202, "application/json", ""},
       1,
       "",
       "{\"environments\":[\"x\"]}\n",
       "ERROR - unexpected success response: content available as default response in error "
       "(status 202): '[POST /deploys][202] Deploy default  &{Details:<nil> Kind: Msg:}'\n"},
      {"wrong shape",
       {"deploy", "x"},
       {200, "application/json", R"({"x":1})"},
       1,
       "",
       "{\"environments\":[\"x\"]}\n",
       "ERROR - DeployOKBody: expected a list of DeployOKBodyItems0, found an object\n"},
      {"id not an integer",
       {"deploy", "x"},
       {200, "application/json", R"([{"id":1.5}])"},
       1,
       "",
       "{\"environments\":[\"x\"]}\n",
       "ERROR - field DeployOKBodyItems0.id: expected a whole number, found 1.5\n"},
      {"id a string",
       {"deploy", "x"},
       {200, "application/json", R"([{"id":"7"}])"},
       1,
       "",
       "{\"environments\":[\"x\"]}\n",
       "ERROR - field DeployOKBodyItems0.id: expected a whole number, found a string\n"},
      {"no consumer",
       {"deploy", "x"},
       {200, "text/xml", "<a/>"},
       1,
       "",
       "{\"environments\":[\"x\"]}\n",
       "ERROR - no consumer: \"text/xml\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the peer and its recorded requests, which is why the count below is one in every
    // pass and not a running total.
    Serve(c.reply);
    auto r = Code(c.args);
    ASSERT_TRUE(r.Exited(c.code)) << r.Describe();
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(StripTimes(r.stderr_text), c.err);
    auto reqs = Requests();
    // Also stops the test before reqs[0] is read if nothing was recorded, and shows that error
    // replies are not retried.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/deployra/v1/deploys");
    EXPECT_EQ(reqs[0].Header("X-Authentication"), kToken);
    EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    // The body is compared as text, so key order, key spelling and the absence of unset flags are
    // all fixed: "deploy x" sends no wait or deploy-all member.
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

TEST_F(CodeTool, DeployFlagChecksBeforeAnyRequest) {
  // A working service is needed so that the final check means something: a request sent by mistake
  // would be answered and recorded.
  Serve(Reply{200, "application/json", "[]"});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"deploy", "--all", "a"},
       "You cannot specify the environment by name and also use '--all' flag"},
      {{"deploy"}, "You need to specify the environment by name or use '--all' flag"},
      {{"deploy", "-w"}, "You need to specify the environment by name or use '--all' flag"},
  };
  for (const auto& c : cases) {
    auto r = Code(c.args);
    ASSERT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_EQ(r.stdout_text, "");
    const std::string err = StripTimes(r.stderr_text);
    // rfind with position 0 can only match at the start, so this is a prefix test; the full flag
    // listing after the usage line is left unchecked.
    EXPECT_EQ(err.rfind("Error: " + c.error + Usage("deploy  [<environment> | --all] [flags]"), 0),
              0u)
        << err;
    // The 10 is the length of "\nERROR - " (9) plus the final newline (1). For the 63-character
    // message about naming the environment, the last 73 characters are compared. The output must
    // be at least that long for the subtraction to stay in range.
    EXPECT_EQ(err.substr(err.size() - c.error.size() - 10), "\nERROR - " + c.error + "\n");
  }
  // Checked once after the loop, so it covers all three argument sets together.
  EXPECT_TRUE(Requests().empty());
}

TEST_F(CodeTool, StatusSortsMembersAndKeepsNumbers) {
  struct Case {
    Reply reply;
    int code;
    std::string out;
    std::string err;
  };
  // The successful rows show that keys are sorted at both levels, array order is kept, and 3e2 and
  // 1.0 are printed as received. A +json media type with a charset parameter is still read as
  // JSON, and an empty body without a content type prints null. A 500 reply prints its msg but not
  // its kind, and 204 is refused because it is a success code other than 200.
  const std::vector<Case> cases = {
      {{200, "text/json", R"({"b":{"y":2,"x":1.0},"a":[3e2, "<&>"]})"},
       0,
       "{\n  \"a\": [\n    3e2,\n    \"<&>\"\n  ],\n  \"b\": {\n    \"x\": 1.0,\n    \"y\": 2\n  "
       "}\n}\n",
       ""},
      {{200, "application/problem+json; charset=utf-8", "\"ok\""}, 0, "\"ok\"\n", ""},
      {{200, "", ""}, 0, "null\n", ""},
      {{500, "application/json", R"({"msg":"broken","kind":"k"})"},
       1,
       "",
       "ERROR - [GET /status][500] broken\n\n"},
      {{204, "application/json", ""},
       1,
       "",
       "ERROR - unexpected success response: content available as default response in error "
       "(status 204): '[GET /status][204] getStatus default  &{Details:<nil> Kind: Msg:}'\n"},
  };
  for (const auto& c : cases) {
    Serve(c.reply);
    auto r = Code({"status"});
    ASSERT_TRUE(r.Exited(c.code)) << r.Describe();
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(StripTimes(r.stderr_text), c.err);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/deployra/v1/status");
    // Status asks for text/json, unlike deploy, which asks for application/json; the replies above
    // show that other JSON types are accepted all the same.
    EXPECT_EQ(reqs[0].Header("Accept"), "text/json");
    EXPECT_EQ(reqs[0].Header("X-Authentication"), kToken);
    EXPECT_EQ(reqs[0].body, "");
  }
}

TEST_F(CodeTool, TokenProblems) {
  Serve(Reply{200, "application/json", "[]"});
  // Only the file is gone; Code still passes its path, so the error can name it.
  fs::remove(token_path);
  auto r = Code({"status"});
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(StripTimes(r.stderr_text),
            kHint + "ERROR - open " + token_path + ": no such file or directory\n");

  // Printing the configuration does not need a token, so a missing one gives exit code 0, the
  // hint, and "NotFound" in place of the value.
  r = Code({"print-config"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stderr_text, kHint);
  EXPECT_EQ(r.stdout_text, "service-url: \"" + Url("/deployra") + "\"\ncacert: \"" + ca_file +
                               "\"\ntoken-file: \"" + token_path + "\"\ntoken: \"NotFound\"\n");

  // A token whose file would add a header line is refused before any request.
  testsupport::WriteFile(token_path, "abcd.efgh.ijkl\r\nX-Admin: yes", 0600);
  r = Code({"deploy", "--all"});
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(StripTimes(r.stderr_text),
            kHint + "ERROR - Malformed token: token contains control characters\n");
  // Covers the runs so far: neither the missing token nor the malformed one led to a request.
  EXPECT_TRUE(Requests().empty());

  // Written without a trailing newline this time, so a token file is accepted both with and
  // without one.
  testsupport::WriteFile(token_path, kToken, 0600);
  r = Code({"print-config"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_NE(r.stdout_text.find("\ntoken: \"********\"\n"), std::string::npos);
  // The mask alone is not enough proof; the real token must not appear elsewhere in the output
  // either.
  EXPECT_EQ(r.stdout_text.find(kToken), std::string::npos);
}

TEST_F(CodeTool, LogLevels) {
  Serve(Reply{200, "application/json", "[]"});
  // The level is rejected as a usage error, so the message comes with the usage text and without
  // an "ERROR -" log line.
  auto r = Code({"status", "-l", "none"});
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(
      r.stderr_text.rfind("Error: Invalid log level provided: none" + Usage("status [flags]"), 0),
      0u)
      << r.stderr_text;
  EXPECT_EQ(r.stderr_text.find("ERROR -"), std::string::npos);

  // Level names are matched without regard to case, but the confirmation echoes the spelling
  // given: "DEBUG" here, "trace" further down.
  r = Code({"status", "--log-level=DEBUG"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::string err = StripTimes(r.stderr_text);
  EXPECT_EQ(err.rfind("DEBUG - Log level changed to: DEBUG\n", 0), 0u) << err;
  EXPECT_NE(err.find("GET /deployra/v1/status HTTP/1.1\r\n"), std::string::npos);
  // The request dump includes the headers, so the token has to be masked there before it is
  // written out.
  EXPECT_NE(err.find("X-Authentication: ********\r\n"), std::string::npos);
  EXPECT_NE(err.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_EQ(err.find(kToken), std::string::npos);

  // Trace logs debug lines too, but dumps only come with debug.
  r = Code({"status", "-l", "trace"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_NE(r.stderr_text.find("DEBUG - Log level changed to: trace\n"), std::string::npos);
  EXPECT_EQ(r.stderr_text.find("HTTP/1.1"), std::string::npos);

  // The empty level silences log lines, not the output or the token hint.
  fs::remove(token_path);
  r = Code({"print-config", "-l", ""});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stderr_text, kHint);
  // The missing token still fails the run, but its "ERROR - open" line is a log line and is
  // dropped, leaving only the hint and the exit code to show the failure.
  r = Code({"status", "-l", ""});
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(r.stderr_text, kHint);
}

TEST_F(CodeTool, ServiceUrlSchemes) {
  struct Case {
    std::string url;
    std::string error;
  };
  // With an empty URL the scheme is empty too, so the message ends in a space after the colon. The
  // third URL opens a bracketed IPv6 host and does not close it, so parsing fails before the
  // scheme is looked at.
  const std::vector<Case> cases = {
      {"http://localhost:1/deployra", "Unsupported protocol scheme: http"},
      {"", "Unsupported protocol scheme: "},
      {"https://[::1/x", "parse \"https://[::1/x\": missing ']' in host"},
  };
  for (const auto& c : cases) {
    // Calls box directly since no peer is running and the URL itself is the input under test.
    auto r = box.Run(kTool, {"status", "-c", config, "-t", token_path, "--service-url", c.url});
    ASSERT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_EQ(StripTimes(r.stderr_text), "ERROR - " + c.error + "\n");
  }
}

TEST_F(CodeTool, LegacyCommonNameFallback) {
  testsupport::CertOptions cn_only;
  // Clearing both lists leaves the common name as the only place where the host can match.
  cn_only.dns_names = {};
  cn_only.ip_addresses = {};
  Serve(Reply{200, "application/json", "{}"}, cn_only);
  auto r = Code({"status"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(StripTimes(r.stderr_text),
            "WARN - x509: certificate relies on legacy Common Name field, use SAN, or the "
            "-k/--use-cn-verification flag to avoid this warning\n");
  // Without the flag the first handshake checks the alternative names and fails, and a second one
  // falls back to the common name with a warning.
  EXPECT_EQ(peer->Handshakes(), 2);

  Serve(Reply{200, "application/json", "{}"}, cn_only);
  r = Code({"status", "-k"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stderr_text, "");
  // With -k the common name is accepted from the start, so one handshake is enough and there is no
  // warning.
  EXPECT_EQ(peer->Handshakes(), 1);
}

TEST_F(CodeTool, RedirectIsNotFollowed) {
  // The Location leads back to a path on the same peer, so a followed redirect would show up as a
  // second recorded request.
  Serve(Reply{302, "application/json", R"({"msg":"moved"})", "/deployra/v1/status"});
  auto r = Code({"deploy", "--all"});
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(StripTimes(r.stderr_text), "ERROR - [POST /deploys][302] moved\n\n");
  // The token would travel to wherever the Location points.
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(CodeTool, ProxyFromEnvironment) {
  // The certificate is issued for a name that does not resolve, so the tool can only reach the
  // peer if the proxy makes the connection.
  testsupport::CertOptions named;
  named.common_name = "deployra.test";
  named.dns_names = {"deployra.test"};
  named.ip_addresses = {};
  Serve(Reply{200, "application/json", R"({"ok":true})"}, named);
  Proxy();
  // Built after Serve because the peer's port is not known earlier.
  const std::string url = "https://deployra.test:" + std::to_string(peer->Port()) + "/deployra";
  // Options returns the process settings without running them, which lets the test add environment
  // variables first.
  auto o = box.Options(
      kTool, {"status", "-c", config, "-t", token_path, "--cacert", ca_file, "--service-url", url});
  o.env["https_proxy"] = "http://127.0.0.1:" + std::to_string(proxy->Port());
  auto r = testsupport::RunProcess(o);
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stdout_text, "{\n  \"ok\": true\n}\n");
  // The proxy is asked to tunnel to the host by name, so the tool does not try to resolve it
  // locally.
  EXPECT_EQ(proxy->ConnectTargets(),
            std::vector<std::string>{"deployra.test:" + std::to_string(peer->Port())});

  // A host named in NO_PROXY is reached directly (and here cannot be resolved).
  o.env["NO_PROXY"] = "example.org, .test";
  r = testsupport::RunProcess(o);
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  // Still one, left over from the first run, which shows that the second run did not contact the
  // proxy.
  EXPECT_EQ(proxy->ConnectTargets().size(), 1u);

  // Through a proxy a certificate without the host in its alternative names
  // fails: the common-name fallback is for direct connections only.
  testsupport::CertOptions cn_only;
  cn_only.common_name = "deployra.test";
  cn_only.dns_names = {};
  cn_only.ip_addresses = {};
  Serve(Reply{200, "application/json", "{}"}, cn_only);
  Proxy();
  const std::string url2 = "https://deployra.test:" + std::to_string(peer->Port()) + "/deployra";
  // Assigning fresh options also drops the NO_PROXY entry, which would otherwise bypass the proxy
  // again.
  o = box.Options(kTool, {"status", "-c", config, "-t", token_path, "--cacert", ca_file,
                          "--service-url", url2});
  // Uses the upper-case variable and a value without a scheme, the other form the tool has to
  // understand.
  o.env["HTTPS_PROXY"] = "127.0.0.1:" + std::to_string(proxy->Port());
  r = testsupport::RunProcess(o);
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(r.stderr_text.find("legacy Common Name"), std::string::npos);
  // A single tunnel means the failed handshake was not followed by a second attempt, and no HTTP
  // request was sent through it.
  EXPECT_EQ(proxy->ConnectTargets().size(), 1u);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(CodeTool, ConfigurationLayers) {
  // The standard files live under /etc and the home directory, so this test needs the sandbox's
  // own versions of both.
  RequireSandbox();
  Serve(Reply{200, "application/json", "{}"});
  const fs::path system = box.Etc() / "corvaneworks" / "opsdeck" / "corvane-code.conf";
  const fs::path user = box.Home() / ".corvaneworks" / "opsdeck" / "corvane-code.conf";
  fs::create_directories(system.parent_path());
  fs::create_directories(user.parent_path());
  testsupport::WriteFile(system,
                         "{\"service-url\": \"https://system.invalid/deployra\", "
                         "\"CACERT\": \"" +
                             ca_file + "\", \"token-file\": \"" + token_path + "\"}");
  // Sets only the service URL, so the CA and token paths must still come from the system file. The
  // mixed-case keys in both files show that key names are matched without regard to case.
  testsupport::WriteFile(user, "{\"Service-Url\": \"" + Url("/deployra") + "\"}");
  auto r = box.Run(kTool, {"print-config"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stdout_text, "service-url: \"" + Url("/deployra") + "\"\ncacert: \"" + ca_file +
                               "\"\ntoken-file: \"" + token_path + "\"\ntoken: \"********\"\n");
  r = box.Run(kTool, {"status"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  // One request in total: status reached the peer through the merged settings, and print-config
  // sent nothing.
  EXPECT_EQ(Requests().size(), 1u);

  // A flag wins over both files. The host need not exist, because print-config only prints the
  // value.
  r = box.Run(kTool, {"print-config", "--service-url", "https://flag.invalid"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.stdout_text.rfind("service-url: \"https://flag.invalid\"\n", 0), 0u);

  // An explicit file replaces both standard files.
  r = box.Run(kTool, {"print-config", "-c", config});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  // The service URL and CA path are back to the built-in defaults, since the explicit file is an
  // empty object and nothing is taken from the standard ones.
  EXPECT_EQ(r.stdout_text.rfind("service-url: \"https://" + std::string(KXCLI_TEST_DEPLOYRA_HOST) +
                                    ":8170/deployra\"\ncacert: "
                                    "\"/etc/corvaneworks/corvane/ssl/certs/ca.pem\"\n",
                                0),
            0u)
      << r.stdout_text;

  // A configuration file named explicitly must exist; its absence is logged twice, once in general
  // terms and once with the path.
  auto missing = (box.Dir() / "none.conf").string();
  r = box.Run(kTool, {"print-config", "-c", missing});
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(StripTimes(r.stderr_text), "ERROR - Configuration file does not exist\nERROR - stat " +
                                           missing + ": no such file or directory\n");

  // An empty service URL in a file counts as set.
  testsupport::WriteFile(user, "{\"service-url\": \"\"}");
  // If the empty value were treated as unset, the system file's URL would be used and the error
  // would be about the connection, not the scheme.
  r = box.Run(kTool, {"status"});
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(StripTimes(r.stderr_text), "ERROR - Unsupported protocol scheme: \n");

  // A broken system-wide file ends the run before the user file is read.
  testsupport::WriteFile(system, "[not json");
  r = box.Run(kTool, {"status"});
  ASSERT_TRUE(r.Exited(1)) << r.Describe();
  // Only the prefix is compared, as the rest is the parser's own description of the problem.
  EXPECT_EQ(StripTimes(r.stderr_text).rfind("ERROR - While parsing config: ", 0), 0u)
      << r.stderr_text;
}

}  // namespace
}  // namespace kxcli::testing
