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
  EXPECT_EQ(service_.Count("GET", "/quorvant/v1/jobs/1/nodes"), 1U);
}
}  // namespace
}  // namespace corvane_task_test
