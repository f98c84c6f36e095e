// Interrupts during a run, and the spinner on a terminal.

#include <csignal>

#include <gtest/gtest.h>

#include "task_tool_test.hpp"
#include "testsupport/wait.hpp"

namespace corvane_task_test {
namespace {

using testsupport::JobScript;
using testsupport::NodeDocument;
using testsupport::NodeEvent;

// Runs until stopped: one "running" step per read, far more than a test waits.
JobScript LongJob() {
  JobScript job;
  // The empty event list keeps node lines out of the output while the job runs, so whatever a test
  // matches after an interrupt comes from the stop itself or from its after_stop steps.
  job.steps.assign(300, {"running", {}, std::nullopt});
  job.nodes = {NodeDocument("web1", "finished"), NodeDocument("web2", "skipped")};
  return job;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". An empty part would count size() + 1 times.
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(TaskToolTest, FirstInterruptStopsTheJobAskingAgainUntilAccepted) {
  JobScript job = LongJob();
  // These steps take over once a stop is accepted; the skip event of web2 is what later prints
  // "Skipped web2 because job was stopped".
  job.after_stop = {{"stopped", {NodeEvent("web2", "skipped")}, std::nullopt}};
  job.running_on_stop = 2;
  service_.QueueJob(job);
  // The injected 503 answers the first stop request; the second one reaches the scripted job and
  // is accepted.
  service_.Inject("POST", "/quorvant/v1/command/stop", {testsupport::Respond(503, "busy")});

  auto process = Start({"run", "echo", "-n", "web1,web2", "--no-color"});
  // The signal must not come before the tool knows the job it has to stop, so the test waits for
  // the printed ID first.
  ASSERT_TRUE(process->WaitForText(testsupport::OutputStream::kStdout, "New job ID: 1", 10s));
  process->Signal(SIGINT);
  const auto result = process->Wait();

  ASSERT_TRUE(result.Exited(130)) << result.Describe();
  // One line per attempt: the refused one and the accepted one.
  EXPECT_EQ(Occurrences(result.stdout_text, "Stopping job 1 ...\n"), 2U) << result.stdout_text;
  EXPECT_NE(result.stdout_text.find("Stopping job 1 ...\nCompleting 2 running tasks ...\n"),
            std::string::npos)
      << result.stdout_text;
  EXPECT_NE(result.stdout_text.find("Skipped web2 because job was stopped\n\nJob 1 is stopped.\n"
                                    "Duration: "),
            std::string::npos)
      << result.stdout_text;
  // Equality also proves that a single attempt failed and that nothing else went to stderr.
  EXPECT_EQ(result.stderr_text, "Failed to contact server. Could not stop job. Trying again ...\n");
  const auto requests = service_.Requests();
  ASSERT_EQ(service_.Count("POST", "/quorvant/v1/command/stop"), 2U);
  for (const auto& request : requests) {
    if (request.path == "/quorvant/v1/command/stop") {
      // The retry must carry the same body as the first attempt, with the job ID as a JSON string.
      EXPECT_EQ(request.body, R"({"job":"1"})");
    }
  }
}

TEST_F(TaskToolTest, SecondInterruptEndsAtOnceWith130) {
  JobScript job = LongJob();
  job.after_stop = LongJob().steps;  // the stop is accepted but the job goes on
  // With -1 the tool prints "No pending tasks", where the 2 of the test above gives "Completing 2
  // running tasks ...".
  job.running_on_stop = -1;
  service_.QueueJob(job);

  auto process = Start({"run", "echo", "-n", "web1", "--no-color"});
  ASSERT_TRUE(process->WaitForText(testsupport::OutputStream::kStdout, "New job ID: 1", 10s));
  process->Signal(SIGTERM);
  // This line appears once the stop is accepted, which proves that the first signal was handled.
  // Without the wait the two equal signals could merge into one while pending, and the tool would
  // see a single interrupt.
  ASSERT_TRUE(process->WaitForText(testsupport::OutputStream::kStdout, "No pending tasks\n", 10s));
  process->Signal(SIGTERM);
  const auto result = process->Wait();

  ASSERT_TRUE(result.Exited(130)) << result.Describe();
  EXPECT_EQ(Occurrences(result.stdout_text, "Stopping job 1 ..."), 1U);
  // The closing "Job 1 is stopped." must be absent. "Stopping job 1" does not match here because
  // its j is lower case.
  EXPECT_EQ(result.stdout_text.find("Job 1"), std::string::npos) << result.stdout_text;
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(service_.Count("POST", "/quorvant/v1/command/stop"), 1U);
  // The node list feeds the closing summary, which an immediate end skips.
  EXPECT_EQ(service_.Count("GET", "/quorvant/v1/jobs/1/nodes"), 0U);
}

TEST_F(TaskToolTest, SecondInterruptAbandonsARequestTheServiceHolds) {
  service_.QueueJob(LongJob());
  auto gate = std::make_shared<testsupport::Gate>();
  // Holding the events answer blocks the tool inside a request, so the interrupts have to break
  // off a transfer and not just a pause between reads.
  service_.Inject("GET", "/quorvant/v1/jobs/1/events", {service_.Held(gate)});

  auto process = Start({"run", "echo", "-n", "web1", "--no-color", "--format", "json"});
  ASSERT_TRUE(gate->WaitForWaiting(1, 10s));
  // Two different signals: the latch sees both even when they arrive together.
  process->Signal(SIGTERM);
  process->Signal(SIGINT);
  // The time limit turns a tool that still waits for the held answer into an empty result instead
  // of a hanging test.
  const auto result = process->WaitFor(10s);
  // The gate opens before the assertions, because a failed ASSERT leaves the test at once and the
  // held handler would stay blocked.
  gate->Release();

  ASSERT_TRUE(result.has_value()) << "the tool kept waiting for the held answer";
  ASSERT_TRUE(result->Exited(130)) << result->Describe();
  EXPECT_EQ(result->stderr_text, "");
  EXPECT_EQ(service_.Count("POST", "/quorvant/v1/command/stop"), 0U);
}

TEST_F(TaskToolTest, InterruptAfterTheJobEndedStillEndsWith130) {
  // The signal comes while the first events page is held; the job is already
  // over by then, so no stop is sent, and the run ends with 130 after the footer.
  JobScript job;
  // Two steps let the job be running when the tool first reads it and finished when the test moves
  // it on by hand.
  job.steps = {{"running", {}, std::nullopt}, {"finished", {}, std::nullopt}};
  job.nodes = {NodeDocument("web1", "finished")};
  service_.QueueJob(job);
  auto gate = std::make_shared<testsupport::Gate>();
  service_.Inject("GET", "/quorvant/v1/jobs/1/events", {service_.Held(gate)});

  auto process = Start({"run", "echo", "-n", "web1", "--no-color"});
  ASSERT_TRUE(gate->WaitForWaiting(1, 10s));
  process->Signal(SIGINT);
  // The order matters: the signal is sent and the job finished while the events page is still
  // held, so after the release the tool finds both at once.
  ASSERT_TRUE(service_.Advance(1));
  gate->Release();
  const auto result = process->Wait();

  ASSERT_TRUE(result.Exited(130)) << result.Describe();
  EXPECT_NE(result.stdout_text.find("Job completed. 1/1 nodes succeeded.\n"), std::string::npos)
      << result.stdout_text;
}

TEST_F(TaskToolTest, SpinnerTurnsOnATerminalOnly) {
  JobScript job;
  // Two reads find the job running and the third finds it finished, so the tool waits twice and
  // the four frames must appear exactly twice.
  job.steps = {
      {"running", {}, std::nullopt}, {"running", {}, std::nullopt}, {"finished", {}, std::nullopt}};
  job.nodes = {NodeDocument("web1", "finished")};
  service_.QueueJob(job);

  auto process = Start({"run", "echo", "-n", "web1", "--no-color"}, /*use_pty=*/true);
  const auto result = process->Wait();

  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  // Two waits, each showing the four frames.
  EXPECT_EQ(Occurrences(result.stdout_text, "/\r-\r\\\r|\r"), 2U) << result.stdout_text;
  // The terminal turns each newline into "\r\n", unlike the piped output of the other tests.
  EXPECT_NE(result.stdout_text.find("Job completed. 1/1 nodes succeeded.\r\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane_task_test
