// corvane task run against the fake service: output byte for byte, what is
// sent, service failures and their reports.

#include <gtest/gtest.h>

#include "task_tool_test.hpp"

namespace corvane_task_test {
namespace {

using testsupport::JobScript;
using testsupport::NodeDocument;
using testsupport::NodeEvent;

// web1 starts, then both nodes finish on the second read of the job.
JobScript TwoNodeJob() {
  JobScript job;
  // A step holds the job state, the events it adds and, for the last one, the run time in seconds:
  // 65 becomes "1 min, 5 sec". web2 has no "running" event, so no "Started on web2" line is
  // expected. The "\r\n" in _output checks that the carriage return does not reach the printed
  // text.
  job.steps = {{"running", {NodeEvent("web1", "running")}, std::nullopt},
               {"finished",
                {NodeEvent("web1", "finished", Json{{"_output", "hello\r\n"}}),
                 NodeEvent("web2", "finished", Json{{"answer", 42}})},
                65}};
  job.nodes = {NodeDocument("web1", "finished"), NodeDocument("web2", "finished")};
  return job;
}

TEST_F(TaskToolTest, HumanRunPrintsEveryNodeAndTheOutcome) {
  service_.QueueJob(TwoNodeJob());
  const auto result = Run({"run", "echo", "-n", "web1,web2", "--no-color"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  // The whole text is compared, so a spinner frame or a colour code in piped output would fail
  // here as well. A result with _output gets an indented STDOUT block, any other result is printed
  // as indented JSON.
  EXPECT_EQ(result.stdout_text,
            "Starting job ...\n"
            "Note: The task will run only on permitted nodes.\n"
            "New job ID: 1\n"
            "Nodes: 2\n"
            "\n"
            "Started on web1 ...\n"
            "Finished on node web1\n"
            "  STDOUT:\n"
            "    hello\n"
            "Finished on node web2\n"
            "{\n"
            "  \"answer\": 42\n"
            "}\n"
            "\n"
            "Job completed. 2/2 nodes succeeded.\n"
            "Duration: 1 min, 5 sec\n");
  EXPECT_EQ(result.stderr_text, "");
  // The closing counts need the node list, which is read once after the job has ended and not on
  // every turn of the loop.
  EXPECT_EQ(service_.Count("GET", "/quorvant/v1/jobs/1/nodes"), 1U);
}

JobScript FailedJob() {
  JobScript job;
  // The skip event of web2 carries a result on purpose: the JSON document must still show null for
  // it, and the human output only the skip line. The 3 seconds put the finish at 10:00:03 after a
  // start at 10:00:00.
  job.steps = {{"running", {NodeEvent("web1", "running")}, std::nullopt},
               {"failed",
                {NodeEvent("web1", "failed", Json{{"_error", {{"msg", "boom"}}}}),
                 NodeEvent("web2", "skipped", Json{{"x", 1}})},
                3}};
  job.nodes = {NodeDocument("web1", "failed"), NodeDocument("web2", "skipped")};
  return job;
}

TEST_F(TaskToolTest, JsonRunWritesOneDocumentAndNeverAsksForNodes) {
  service_.QueueJob(FailedJob());
  // The query goes into the scope unchanged, and the argument a=1 becomes the number 1, not the
  // string "1".
  const auto result = Run({"run", "echo", "-q", "nodes { x }", "--format", "json", "a=1"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  // The document is written piece by piece while the job runs: the options stay compact on one
  // line, the comma between items stands on its own line, and no newline follows the last brace. A
  // change to any of this spacing breaks the comparison.
  EXPECT_EQ(result.stdout_text,
            "{\n"
            "  \"job_id\": \"1\",\n"
            "  \"command\": \"task\",\n"
            "  \"options\": {\"noop\":false,\"scope\":{\"query\":\"nodes { "
            "x }\"},\"task\":\"echo\",\"params\":{\"a\":1}},\n"
            "  \"owner\": \"ops1\",\n"
            "  \"start_timestamp\": \"2026-05-01T10:00:00Z\",\n"
            "  \"items\": [\n"
            "    {\"name\": \"web1\", \"state\": \"failed\", \"results\": "
            "{\"_error\":{\"msg\":\"boom\"}}}\n"
            "    ,\n"
            "    {\"name\": \"web2\", \"state\": \"skipped\", \"results\": null}\n"
            "  ],\n"
            "  \"state\": \"failed\",\n"
            "  \"finish_timestamp\": \"2026-05-01T10:00:03Z\"\n"
            "}");
  EXPECT_EQ(result.stderr_text, "");
  // The JSON document has no node counts, so the request that the human footer depends on is left
  // out.
  EXPECT_EQ(service_.Count("GET", "/quorvant/v1/jobs/1/nodes"), 0U);
}

TEST_F(TaskToolTest, FailedJobEndsWithTheFailureSummaryInRed) {
  service_.QueueJob(FailedJob());
  // Without --no-color the escape codes are written even though stdout is a pipe here.
  const auto result = Run({"run", "echo", "-n", "web1,web2"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  // Each part of the summary is coloured separately, so a reset code is followed directly by the
  // next red code. Only the tail is compared, since the opening lines are covered by the human run
  // above.
  const std::string expected_tail =
      "\033[0;31mFailed on web1\033[0m\n"
      "  \033[0;31mError: boom\033[0m\n"
      "\033[0;33mSkipped web2 because job was stopped\033[0m\n"
      "\n"
      "\033[0;31mJob failed.\033[0m\033[0;31m 1 node failed,\033[0m\033[0;31m 1 node "
      "skipped,\033[0m\033[0;31m 0 nodes succeeded.\033[0m\n"
      "Duration: 3 sec\n";
  const auto& out = result.stdout_text;
  // Without this check a short output would make the unsigned subtraction below wrap around, and
  // substr would throw instead of showing the text.
  ASSERT_GE(out.size(), expected_tail.size()) << out;
  EXPECT_EQ(out.substr(out.size() - expected_tail.size()), expected_tail);
}

TEST_F(TaskToolTest, JobFinishedAtOnceReadsOneEventsPage) {
  JobScript job;
  // The job is already finished on the first read, so the tool must not wait or read the status
  // again, yet it still has to fetch the events page to print web1.
  job.steps = {{"finished", {NodeEvent("web1", "finished")}, std::nullopt}};
  job.nodes = {NodeDocument("web1", "finished")};
  service_.QueueJob(job);
  const auto result = Run({"run", "echo", "-n", "web1", "--no-color"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  EXPECT_EQ(service_.Count("GET", "/quorvant/v1/jobs/1"), 1U);
  EXPECT_EQ(service_.Count("GET", "/quorvant/v1/jobs/1/events"), 1U);
  // A last step without a run time gives a duration of 1 second.
  EXPECT_NE(result.stdout_text.find("Finished on node web1\n\nJob completed. 1/1 nodes "
                                    "succeeded.\nDuration: 1 sec\n"),
            std::string::npos)
      << result.stdout_text;
}

TEST_F(TaskToolTest, SendsTheBodyAndHeadersExactly) {
  service_.QueueJob(TwoNodeJob());
  // The node list has blanks around names and an empty entry between two commas; the blanks are
  // cut and the empty entry is dropped, which leaves web1, web2 and db1. The parameters cover
  // three conversions: 0x1F becomes 31, true becomes a boolean, and "x y" stays a string.
  auto options = Options({"run", "echo", "--nodes", " web1, web2,,db1 ", "-e", "dev",
                          "--description", "nightly", "--noop", "a=0x1F", "b=true", "c=x y"});
  // The language has to be set before the process starts, which is why this test builds its
  // options and runs them itself instead of calling Run.
  options.env["LANG"] = "de_DE.UTF-8";
  const auto result = testsupport::RunProcess(options);
  ASSERT_TRUE(result.Exited(0)) << result.Describe();

  const auto requests = service_.Requests();
  // Requests up to index 4 are read below, so a shorter list must end the test here.
  ASSERT_GE(requests.size(), 5U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/quorvant/v1/command/task");
  // The body is compared as text, so the order of the keys counts too: noop, environment,
  // description, scope, task, params.
  EXPECT_EQ(requests[0].body, R"({"noop":true,"environment":"dev","description":"nightly",)"
                              R"("scope":{"nodes":["web1","web2","db1"]},"task":"echo",)"
                              R"("params":{"a":31,"b":true,"c":"x y"}})");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  for (const auto& request : requests) {
    SCOPED_TRACE(request.method + " " + request.path);
    // Collecting the names in the order received proves three things at once: each header is
    // present, none is sent twice, and their order is fixed. The lookups by name further down
    // could not show a duplicate.
    std::vector<std::string> names;
    for (const auto& header : request.headers) {
      if (header.name == "x-authentication" || header.name == "accept-language" ||
          header.name == "user-agent") {
        names.push_back(header.name);
      }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"x-authentication", "accept-language", "user-agent"}));
    EXPECT_EQ(request.Header("X-Authentication"), service_.kDefaultToken);
    // de_DE.UTF-8 loses its encoding and becomes de-DE, then the bare language follows with a
    // lower weight and English comes last as the fallback.
    EXPECT_EQ(request.Header("Accept-Language"), "de-DE,de;q=0.9,en;q=0.1");
    EXPECT_EQ(request.Header("User-Agent"), "QuorvantClient/2.5.4");
  }
  // The job URL and the next-events links are used as the service gave them.
  EXPECT_EQ(requests[1].path, "/quorvant/v1/jobs/1");
  EXPECT_EQ(requests[2].path, "/quorvant/v1/jobs/1/events");
  // The first page is asked for without a position; the later page starts at 1, after the single
  // event that the first step delivered.
  EXPECT_EQ(requests[2].raw_query, "");
  EXPECT_EQ(requests[4].path, "/quorvant/v1/jobs/1/events");
  EXPECT_EQ(requests[4].raw_query, "start=1");
}

TEST_F(TaskToolTest, ParamsFlagAndNodeGroupGoOutAsGiven) {
  service_.QueueJob(TwoNodeJob());
  // The spaces in the file do not reach the body, but the order of its keys does.
  home_.Write("params.json", R"({"message": "hi!", "n": [1, 2]})");
  // The @ has two meanings here: before the --params value it names a file, with ~ standing for
  // the home directory, while in the group name it is plain text and is sent along.
  const auto result = Run({"run", "echo", "--node-group", "@g1", "-p", "@~/params.json"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  // Without -e or --description the body has no such keys at all, rather than empty values.
  EXPECT_EQ(service_.Requests().at(0).body,
            R"({"noop":false,"scope":{"node_group":"@g1"},"task":"echo",)"
            R"("params":{"message":"hi!","n":[1,2]}})");
}

TEST_F(TaskToolTest, ServiceUrlLosesItsTrailingSlashes) {
  service_.QueueJob(TwoNodeJob());
  // If the slashes were kept, the request path would begin with several of them and the comparison
  // below would fail.
  const auto result = Run(
      {"--service-url", service_.ServiceUrl() + "///", "run", "echo", "-n", "web1", "--no-color"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  EXPECT_EQ(service_.Requests().at(0).path, "/quorvant/v1/command/task");
}

TEST_F(TaskToolTest, RefusesAnythingButHttps) {
  const auto result =
      Run({"--service-url", "http://127.0.0.1:1", "run", "echo", "-n", "web1", "--no-color"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  // The start line is already out, so the scheme is refused as part of the submission and not
  // while the options are checked.
  EXPECT_EQ(result.stdout_text, "Starting job ...\n");
  EXPECT_EQ(result.stderr_text,
            "Failed to submit job: Could not connect to "
            "http://127.0.0.1:1/quorvant/v1/command/task: only HTTPS connections are supported\n");
}

TEST_F(TaskToolTest, MissingTokenIsReportedBeforeAnyRequest) {
  const auto result =
      Run({"--token-file", (home_ / "absent").string(), "run", "echo", "-n", "web1", "--no-color"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  // Nothing is on stdout, not even "Starting job ...": the token is read before the submission
  // begins, unlike the scheme check above.
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text,
            "No credentials supplied. See `corvane access --help` to learn how to request an "
            "access token from Corvane Enterprise.\n");
  EXPECT_EQ(service_.Requests().size(), 0U);
}

TEST_F(TaskToolTest, UntrustedServiceCertificateFailsTheSubmission) {
  // This authority did not sign the certificate of the fake service, so the TLS handshake fails
  // and no request gets through.
  home_.Write("other-ca.pem", testsupport::CertificateAuthority::Create("Other").CertPem());
  const auto result = Run(
      {"--cacert", (home_ / "other-ca.pem").string(), "run", "echo", "-n", "web1", "--no-color"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  // rfind with position 0 tests for a prefix. The text after "failed: " comes from the TLS layer
  // and may differ between systems, so it is only printed on failure.
  EXPECT_EQ(
      result.stderr_text.rfind("Failed to submit job: Request to '" + TaskUrl() + "' failed: ", 0),
      0U)
      << result.stderr_text;
  EXPECT_EQ(service_.Requests().size(), 0U);
}

// One answer of the service to the submission and the message the tool has to make of it. The name
// becomes the test name, so it must be unique and hold only letters, digits and underscores.
struct SubmitFailure {
  std::string name;
  int status;
  std::string body;
  std::string message;  // after "Failed to submit job: "; {url} is the request URL
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const SubmitFailure& c, std::ostream* out) { *out << c.name; }

class SubmitFailureTest : public TaskToolTest,
                          public ::testing::WithParamInterface<SubmitFailure> {};

TEST_P(SubmitFailureTest, ReportsTheServiceError) {
  const auto& c = GetParam();
  // Every case is labelled as JSON, also the HTML and the empty body, so the tool has to judge the
  // body itself and cannot rely on the header.
  service_.Inject("POST", "/quorvant/v1/command/task",
                  {testsupport::Respond(c.status, c.body, {{"Content-Type", "application/json"}})});
  // An empty --params object keeps out the hint about key=value parameters, so the validation case
  // expects one line, like the others. The hint has its own test below.
  const auto result = Run({"run", "echo", "-n", "web1", "--no-color", "--params", "{}"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  std::string message = c.message;
  // The address of the fake service is known only while the test runs, so the table holds a
  // placeholder; 5 is the length of "{url}". Messages without it pass through unchanged.
  if (const auto at = message.find("{url}"); at != std::string::npos) {
    message.replace(at, 5, TaskUrl());
  }
  EXPECT_EQ(result.stderr_text, "Failed to submit job: " + message + "\n");
  EXPECT_EQ(result.stdout_text, "Starting job ...\n");
}

// The cases follow the tool's choice of message. The known token and login kinds get a fixed text,
// with "user" in place of the login when the subject is missing. Another kind gives "kind: msg". A
// body without a kind, or one that is not JSON, is shown raw with its URL and status. A 200 with
// an empty body is a failure too, because it names no job.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SubmitFailureTest,
    ::testing::Values(
        SubmitFailure{"Unauthenticated", 401,
                      R"({"kind":"corvaneworks.rbac/user-unauthenticated","msg":"m"})",
                      "No credentials supplied. See `corvane access --help` to learn how to "
                      "request an access token from Corvane Enterprise."},
        SubmitFailure{"TokenExpired", 401,
                      R"({"kind":"corvaneworks.rbac/token-expired","msg":"m",)"
                      R"("subject":{"login":"ops1"}})",
                      "The provided token for ops1 has expired. Use `corvane access login` to "
                      "generate another."},
        SubmitFailure{"TokenExpiredNoSubject", 401,
                      R"({"kind":"corvaneworks.rbac/token-expired","msg":"m"})",
                      "The provided token for user has expired. Use `corvane access login` to "
                      "generate another."},
        SubmitFailure{"InvalidToken", 401,
                      R"({"kind":"corvaneworks.rbac/invalid-token","msg":"m"})",
                      "The provided token is invalid. Use `corvane access login` to generate "
                      "another."},
        SubmitFailure{"TokenRevoked", 401,
                      R"({"kind":"corvaneworks.rbac/token-revoked","msg":"m"})",
                      "The provided token is revoked. Use `corvane access login` to generate "
                      "another."},
        SubmitFailure{"OtherKind", 404, R"({"kind":"k","msg":"m"})", "k: m"},
        SubmitFailure{"ValidationWithParamsFlag", 400,
                      R"({"kind":"corvaneworks.validators/validation-error","msg":"bad"})",
                      "corvaneworks.validators/validation-error: bad"},
        SubmitFailure{"NoKind", 404, R"({"msg":"m"})",
                      "Got an unexpected response from {url}\nHTTP 404\n{\"msg\":\"m\"}"},
        SubmitFailure{"NotJson", 500, "<html>oops</html>",
                      "Got an unexpected response from {url}\nHTTP 500\n<html>oops</html>"},
        SubmitFailure{"EmptyBody", 200, "", "Got an unexpected response from {url}\nHTTP 200\n"}),
    [](const ::testing::TestParamInfo<SubmitFailure>& info) { return info.param.name; });

TEST_F(TaskToolTest, ValidationErrorOfKeyValueParamsAddsTheHint) {
  // This is the same validation error as in the table above; only the way the parameters are given
  // differs, and that alone decides whether the hint follows.
  service_.Inject(
      "POST", "/quorvant/v1/command/task",
      {testsupport::RespondJSON(400, Json{{"kind", "corvaneworks.validators/validation-error"},
                                          {"msg", "n must be an Integer"}})});
  // n=1.5 is read as a number and s=x as a string, and the echoed JSON lets the user see those
  // guesses.
  const auto result = Run({"run", "echo", "-n", "web1", "n=1.5", "s=x"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  // The error is red and both parts of the hint are yellow, each with its own reset, so the
  // colours do not run over the line ends.
  EXPECT_EQ(result.stderr_text,
            "\033[0;31mFailed to submit job: corvaneworks.validators/validation-error: n must be "
            "an Integer\033[0m\n"
            "\033[0;33mIf the error includes invalid parameter types, you may need to pass your "
            "parameters as JSON using the --params flag. Here are the parameters we received "
            "formatted as JSON:\033[0m\n"
            "\033[0;33m{\"n\":1.5,\"s\":\"x\"}\033[0m\n");
}

TEST_F(TaskToolTest, JsonModeClosesTheDocumentWithTheErrorFirst) {
  service_.Inject("POST", "/quorvant/v1/command/task",
                  {testsupport::RespondJSON(404, Json{{"kind", "k"}, {"msg", "m"}})});
  const auto result = Run({"run", "echo", "-n", "web1", "--format", "json", "--no-color"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  // The submission failed before any job header was written, so the error is the first key and has
  // no comma before it. The document is still closed and can be parsed.
  EXPECT_EQ(result.stdout_text, "{\n  \"error\": {\"kind\":\"k\",\"msg\":\"m\"}\n}");
  // The readable message goes to stderr in JSON mode as well, so stdout holds nothing but the
  // document.
  EXPECT_EQ(result.stderr_text, "Failed to submit job: k: m\n");
}

TEST_F(TaskToolTest, DroppedConnectionIsAConnectionError) {
  // The connection ends without any HTTP answer, so there is no status or body to show and the
  // message takes the connection form instead.
  service_.Inject("POST", "/quorvant/v1/command/task", {testsupport::CloseConnection()});
  const auto result = Run({"run", "echo", "-n", "web1", "--no-color"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  EXPECT_EQ(
      result.stderr_text.rfind("Failed to submit job: Request to '" + TaskUrl() + "' failed: ", 0),
      0U)
      << result.stderr_text;
}

TEST_F(TaskToolTest, FailedStatusReadInTheLoopEndsTheRun) {
  JobScript job;
  // Two running steps keep the job from ending, so the tool has to wait and read the status again,
  // which is the read that fails.
  job.steps = {{"running", {}, std::nullopt}, {"running", {}, std::nullopt}};
  service_.QueueJob(job);
  // The first read succeeds, the one after the first wait fails.
  service_.Inject(
      "GET", "/quorvant/v1/jobs/1",
      {testsupport::Handle([](common::server::RequestContext& c) {
         // An injected answer stands in for the scripted one, so the good first read has to be
         // built by hand with the fields of a job document. With no nodes and no options the
         // output stays short.
         c.JSON(200,
                Json{{"name", "1"},
                     {"node_count", 0},
                     {"command", "task"},
                     {"options", Json::object()},
                     {"owner", {{"login", "ops1"}}},
                     {"status", {{{"state", "running"}, {"enter_time", "2026-05-01T10:00:00Z"}}}}});
       }),
       testsupport::RespondJSON(503, Json{{"kind", "unavailable"}, {"msg", "later"}})});
  const auto result = Run({"run", "echo", "-n", "web1", "--no-color", "--format", "json"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  EXPECT_EQ(result.stderr_text, "Couldn't retrieve job status: unavailable: later\n");
  const auto& out = result.stdout_text;
  // The items array was opened when the job header was written and has to be closed before the
  // error key, or the document would not parse. The comma after the bracket shows that the error
  // is not the first key here.
  const std::string tail =
      "  \"items\": [\n  ],\n  \"error\": {\"kind\":\"unavailable\",\"msg\":\"later\"}\n}";
  ASSERT_GE(out.size(), tail.size()) << out;
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST_F(TaskToolTest, FailedNodeListIsANodeStatusError) {
  service_.QueueJob(TwoNodeJob());
  // Only the node list fails; the job itself finishes normally, and the run must still end with 1.
  service_.Inject("GET", "/quorvant/v1/jobs/1/nodes", {testsupport::Respond(502, "bad gateway")});
  const auto result = Run({"run", "echo", "-n", "web1", "--no-color"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  // The body is not JSON, so the raw form with URL, status and text follows the prefix for this
  // stage.
  EXPECT_EQ(result.stderr_text, "Couldn't retrieve node status: Got an unexpected response from " +
                                    service_.JobUrl(1) + "/nodes\nHTTP 502\nbad gateway\n");
  // Without the node list there are no counts, so the success line must not appear.
  EXPECT_EQ(result.stdout_text.find("Job completed"), std::string::npos);
}

TEST_F(TaskToolTest, FailedFinalEventsPageEndsWithItsOwnMessage) {
  JobScript job;
  // The job is finished on the first read, so the one events page that is read is also the last
  // one.
  job.steps = {{"finished", {}, std::nullopt}};
  service_.QueueJob(job);
  service_.Inject("GET", "/quorvant/v1/jobs/1/events",
                  {testsupport::RespondJSON(500, Json{{"kind", "k"}, {"msg", "m"}})});
  const auto result = Run({"run", "echo", "-n", "web1", "--no-color"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  // Unlike a failed status read or node list, this error has no "Couldn't retrieve ..." prefix.
  EXPECT_EQ(result.stderr_text, "k: m\n");
}

}  // namespace
}  // namespace corvane_task_test
