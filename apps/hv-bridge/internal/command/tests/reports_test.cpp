/*
 * Sends failure and management reports to a scripted peer and compares the bodies as exact text,
 * so the order of the keys counts too. Both kinds of report read extra headers from a file, and
 * the failure tests show which statuses lead to another attempt. The success reporter differs in
 * two ways: it takes its headers as an argument, and it tries only once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/command/forward.hpp"
#include "support.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"

namespace bridge::command {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using ::testing::StartsWith;
using testsupport::HttpsPeer;

using testing::kFast;

class ReportsTest : public ::testing::Test {
 protected:
  common::Status Failure() {
    return SubmitFailureToCloud(common::Context::Background(), client_, peer_.Url("/submit"),
                                "ev-1", "UnknownDestination", "destination \"x\" is not known",
                                headers_.string(), *log_.log, kFast);
  }
  // Passes both a result and an error each time. The flag decides which one is sent: the error is
  // left out on success, and takes the place of the result under "data" on failure.
  common::Status Management(bool success) {
    return SubmitManagementToCloud(common::Context::Background(), client_, peer_.Url("/submit"),
                                   "ev-2", "update_headers", success, RawJSON::From("{}").value(),
                                   "ExecutionError", "missing parameters", headers_.string(),
                                   *log_.log, kFast);
  }
  std::size_t Requests() const { return peer_.Count(HttpsPeer::Any()); }

  HttpsPeer peer_;
  Client client_ = testing::ClientFor(peer_);
  CapturedLog log_;
  testsupport::TempDir dir_;
  // Only a path until a test writes the file. Tests that leave it out still get their reports
  // through, so a missing file is no failure. It is built from dir_ and must be declared after it.
  std::filesystem::path headers_ = dir_ / "headers.yaml";
};

// The third request is the one examined, which shows that a retry carries the file's headers as
// well. Names match without regard to case: x-tenant-id in the file is found as X-Tenant-Id.
TEST_F(ReportsTest, FailureReportIsRetriedOn503AndCarriesTheHeaderFile) {
  dir_.Write("headers.yaml", "x-tenant-id: acme\nHost: wrong.example\n");
  peer_.Route("POST", "/submit").Respond(503).Respond(503).Respond(200);
  ASSERT_THAT(Failure(), testsupport::IsOk());
  auto log = peer_.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(
      log[2].body,
      R"({"id":"ev-1","type":"response","complete":true,"success":false,)"
      R"("data":{"error":{"type":"UnknownDestination","message":"destination \"x\" is not known"}}})");
  EXPECT_EQ(log[2].Header("X-Tenant-Id"), "acme");
  EXPECT_EQ(log[2].Header("Content-Type"), "application/json");
  // The Host line in the file is not used; the request keeps the address it is really sent to.
  EXPECT_THAT(log[2].Header("Host"), StartsWith("127.0.0.1:"));
  auto retries = log_.With("Failure submission failed, retrying");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[1]["retry_attempt"], 2);
  EXPECT_EQ(retries[1]["error"], "failure submission returned 503");
  auto ok = log_.With("Failure submission succeeded after retry");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["successful_attempt"], 3);
}

// Only 200 counts as accepted here; even 204 is an error, and final. 401, 403 and 503 are tried
// again until the nine delays of kFast are used up, which makes ten requests. The texts differ
// too: a final refusal says "returned status 400", a retried one "returned 503".
TEST_F(ReportsTest, StatusesDecideRetries) {
  struct Case {
    int status;
    std::size_t attempts;
    std::string error;
  } cases[] = {
      {200, 1, ""},
      {400, 1, "failure submission returned status 400"},
      {204, 1, "failure submission returned status 204"},
      {401, 10, "max retries exceeded for failure submission: failure submission returned 401"},
      {403, 10, "max retries exceeded for failure submission: failure submission returned 403"},
      {503, 10, "max retries exceeded for failure submission: failure submission returned 503"},
  };
  for (const auto& c : cases) {
    // The log is cleared to restart the count, and the route to drop the status of the case
    // before.
    peer_.ClearLog();
    peer_.Route("POST", "/submit").Clear().Respond(c.status);
    auto got = Failure();
    EXPECT_EQ(Requests(), c.attempts) << c.status;
    EXPECT_EQ(got.ok() ? "" : got.error().Text(), c.error);
  }
}

TEST_F(ReportsTest, ManagementReports) {
  peer_.Route("POST", "/submit").Respond(200);
  ASSERT_THAT(Management(true), testsupport::IsOk());
  ASSERT_THAT(Management(false), testsupport::IsOk());
  auto log = peer_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body,
            R"({"id":"ev-2","type":"management","operation":"update_headers","complete":true,)"
            R"("success":true,"data":{}})");
  EXPECT_EQ(
      log[1].body,
      R"({"id":"ev-2","type":"management","operation":"update_headers","complete":true,)"
      R"("success":false,"data":{"error":{"type":"ExecutionError","message":"missing parameters"}}})");

  // Without Clear the 200 from above would still be in the script and could answer first.
  peer_.Route("POST", "/submit").Clear().Respond(400);
  auto refused = Management(true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "management submission returned status 400");
}

// A content type in the file replaces the default. A file holding a list instead of names and
// values is logged and left out, and the report still goes with the default type.
TEST_F(ReportsTest, HeaderFileMaySetTheContentTypeAndABadFileOnlyLosesItsHeaders) {
  peer_.Route("POST", "/submit").Respond(200);
  dir_.Write("headers.yaml", "content-type: text/plain\n");
  ASSERT_THAT(Failure(), testsupport::IsOk());
  dir_.Write("headers.yaml", "- a list\n");
  ASSERT_THAT(Failure(), testsupport::IsOk());
  auto log = peer_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(log[1].Header("Content-Type"), "application/json");
  EXPECT_TRUE(log_.Has("Failed to load headers for failure submission"));
}

TEST_F(ReportsTest, SuccessReporterSendsOnceWithTheGivenHeaders) {
  // The 200 is there as a trap: a retry would reach it and succeed, so the error and the count of
  // one prove a single attempt.
  peer_.Route("POST", "/submit").Respond(503).Respond(200);
  auto report = NewManagementSuccessReporter(client_, peer_.Url("/submit"), log_.log);
  event::ParsedEvent ev;
  ev.ID = "ev-3";
  ev.Operation = "deregister";
  // The Content-Length of 1 does not take effect, as the peer receives the whole body.
  auto got = report(common::Context::Background(), ev, RawJSON::From("{}").value(),
                    {{"X-Tenant", "acme"}, {"Content-Length", "1"}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "management submission returned 503");
  ASSERT_EQ(Requests(), 1u);
  auto sent = peer_.Log()[0];
  EXPECT_EQ(sent.Header("X-Tenant"), "acme");
  EXPECT_EQ(sent.body,
            R"({"id":"ev-3","type":"management","operation":"deregister","complete":true,)"
            R"("success":true,"data":{}})");
  EXPECT_TRUE(log_.Has("Failed to report management success to cloud"));

  // With no URL the reporter logs a warning and returns success, so its caller carries on. The
  // request count stays at one.
  auto no_url = NewManagementSuccessReporter(client_, "", log_.log);
  ASSERT_THAT(no_url(common::Context::Background(), ev, RawJSON::From("{}").value(), {}),
              testsupport::IsOk());
  EXPECT_TRUE(log_.Has("No submission URL configured, skipping management success report"));
  EXPECT_EQ(Requests(), 1u);
}

}  // namespace
}  // namespace bridge::command
