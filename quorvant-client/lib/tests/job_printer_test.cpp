/*
 * Pins down the exact output of the job printers, byte for byte in most cases. A recording printer
 * first shows how printEvent turns an event into a node, a state and a detail for printNodeInfo.
 * The human printer is then checked with colour on and off, and the JSON printer as one document
 * built up by header, node events and a footer or an error. The JSON calls depend on order,
 * because the header leaves the items array open for a later call to close.
 */
#include "quorvant_client/job_printer.hpp"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flush_counting_stream.hpp"

namespace DeployerClient::Task::Run {
namespace {

using brakel::json_container::JsonContainer;
using DeployerClient::testing::FlushCountingStream;

JsonContainer json(const std::string& text) { return JsonContainer(text); }

// The state is pasted into the JSON text unescaped, so it must not contain quotes or backslashes.
std::vector<JsonContainer> nodesInStates(const std::vector<std::string>& states) {
  std::vector<JsonContainer> nodes;
  for (const auto& state : states) {
    nodes.push_back(json(R"({"name": "n", "state": ")" + state + "\"}"));
  }
  return nodes;
}

// Only the last of the three entries takes the given state. The first and last times, 10:20:30 and
// 11:21:32, are 1 hour, 1 minute and 2 seconds apart; the middle entry must affect neither the
// duration nor the timestamps.
JsonContainer jobIn(const std::string& state) {
  return json(R"({"name": "42", "node_count": 3, "command": "task", "options": {"task": "x"},
    "owner": {"login": "ops1"},
    "status": [{"state": "new", "enter_time": "2024-05-01T10:20:30Z"},
               {"state": "running", "enter_time": "2024-05-01T10:20:31Z"},
               {"state": ")" +
              state + R"(", "enter_time": "2024-05-01T11:21:32Z"}]})");
}

// --- event dispatch ---

class RecordingPrinter : public JobPrinter, public DefaultJobPrinterBase {
 public:
  struct Call {
    std::string node;
    std::string state;
    std::string detail;
  };

  // JobPrinterBase is a virtual base, so the most derived class has to initialise it itself; what
  // the intermediate classes pass to it is ignored.
  explicit RecordingPrinter(std::ostream& out) : JobPrinterBase(out), DefaultJobPrinterBase(out) {}
  void printHeader(const JsonContainer&) override {}
  void printNodeInfo(const std::string& node, const std::string& state,
                     const JsonContainer& detail) override {
    // Keeping the detail as JSON text lets the cases compare it as a string; an absent detail
    // shows up as "null".
    calls.push_back({node, state, detail.toString()});
  }
  void printFooter(const JsonContainer&, const NodeListSource&) override {}
  void finishWithError(const JsonContainer&) override {}

  std::vector<Call> calls;
};

TEST(JobPrinterTest, NodeEventsReachPrintNodeInfoDigested) {
  struct Case {
    std::string event;
    std::string state;
    std::string detail;
  };
  // The state is the piece between the first and second underscore: "node_finished_late" gives
  // "finished", and "node__finished" gives an empty state. A skipped node loses its detail even
  // when the event has one, and a missing detail becomes null rather than an error.
  for (const auto& [event, state, detail] : {
           Case{R"({"type": "node_running", "details": {"node": "a", "detail": {"x": 1}}})",
                "running", R"({"x":1})"},
           Case{R"({"type": "node_skipped", "details": {"node": "a", "detail": {"x": 1}}})",
                "skipped", "null"},
           Case{R"({"type": "node_failed", "details": {"node": "a"}})", "failed", "null"},
           Case{R"({"type": "node_finished_late", "details": {"node": "a", "detail": "d"}})",
                "finished", R"("d")"},
           Case{R"({"type": "node__finished", "details": {"node": "a", "detail": 2}})", "", "2"},
       }) {
    std::ostringstream out;
    RecordingPrinter printer(out);
    printer.printEvent(json(event));
    // An assertion rather than an expectation, because the lines below index calls[0].
    ASSERT_EQ(printer.calls.size(), 1u) << event;
    EXPECT_EQ(printer.calls[0].node, "a");
    EXPECT_EQ(printer.calls[0].state, state) << event;
    EXPECT_EQ(printer.calls[0].detail, detail) << event;
  }
}

TEST(JobPrinterTest, EventsThatAreNotNodeEventsAreSkippedUnread) {
  std::ostringstream out;
  RecordingPrinter printer(out);
  // None of these has a details member, so looking for one would throw. "node" without an
  // underscore and "nodes_running" show that the type must begin with "node_" exactly.
  for (const char* event :
       {R"({"type": "job_started"})", R"({"type": "plan_finished"})", R"({"type": "node"})",
        R"({"type": "nodes_running"})", R"({"type": ""})"}) {
    printer.printEvent(json(event));
  }
  EXPECT_TRUE(printer.calls.empty());
}

// A missing type and a missing node are key errors, and a type that is a number is a type error.
// Each is raised before printNodeInfo is called, so nothing is recorded.
TEST(JobPrinterTest, MalformedNodeEventsRaiseTheContainerErrors) {
  std::ostringstream out;
  RecordingPrinter printer(out);
  EXPECT_THROW(printer.printEvent(json(R"({"details": {"node": "a"}})")),
               brakel::json_container::data_key_error);
  EXPECT_THROW(printer.printEvent(json(R"({"type": "node_failed", "details": {}})")),
               brakel::json_container::data_key_error);
  EXPECT_THROW(printer.printEvent(json(R"({"type": 3})")), brakel::json_container::data_type_error);
  EXPECT_TRUE(printer.calls.empty());
}

// --- human printer ---

TEST(DefaultJobPrinterTest, HeaderShowsNameAndNodeCount) {
  FlushCountingStream out;
  DefaultJobPrinter printer(out, Color(true));
  printer.printHeader(jobIn("running"));
  EXPECT_EQ(out.str(), "New job ID: 42\nNodes: 3\n\n");
  EXPECT_TRUE(out.flushedAll());
}

TEST(DefaultJobPrinterTest, NodeLinesByStateWithColourOnAndOff) {
  // In a raw string the \n stays an escape for the JSON parser, which turns it into a real line
  // break within the message.
  const std::string failure = R"({"_error": {"msg": "disk full\nretry later", "kind": "k"}})";
  struct Case {
    std::string state;
    std::string detail;
    std::string coloured;
    std::string plain;
  };
  // The state picks the headline, and the detail picks what follows. An error message is split at
  // its line break, with later lines indented further; output loses its trailing \r\n; a detail
  // with neither _error nor _output is printed whole as indented JSON. Running ignores its detail,
  // and an empty state is worded like finished. Line breaks stay outside the colour sequences.
  for (const auto& [state, detail, coloured, plain] : {
           Case{"errored", failure,
                "\033[0;31mErrored on web1\033[0m\n"
                "  \033[0;31mError: disk full\033[0m\n"
                "    \033[0;31mretry later\033[0m\n",
                "Errored on web1\n  Error: disk full\n    retry later\n"},
           Case{"failed", R"({"_output": "hello\r\n"})",
                "\033[0;31mFailed on web1\033[0m\n  STDOUT:\n    hello\n",
                "Failed on web1\n  STDOUT:\n    hello\n"},
           Case{"skipped", "null", "\033[0;33mSkipped web1 because job was stopped\033[0m\n",
                "Skipped web1 because job was stopped\n"},
           Case{"running", R"({"_output": "early"})", "\033[0;32mStarted on web1 ...\033[0m\n",
                "Started on web1 ...\n"},
           Case{"finished", R"({"answer": 42})",
                "\033[0;32mFinished on node web1\033[0m\n{\n  \"answer\": 42\n}\n",
                "Finished on node web1\n{\n  \"answer\": 42\n}\n"},
           Case{"", "null", "\033[0;32mFinished on node web1\033[0m\n", "Finished on node web1\n"},
       }) {
    for (bool colour : {true, false}) {
      FlushCountingStream out;
      DefaultJobPrinter printer(out, Color(colour));
      printer.printNodeInfo("web1", state, json(detail));
      EXPECT_EQ(out.str(), colour ? coloured : plain) << state << " colour " << colour;
      EXPECT_TRUE(out.flushedAll()) << state;
    }
  }
}

struct FooterCase {
  std::string state;
  std::vector<std::string> node_states;
  std::string coloured;
  std::string plain;
};

TEST(DefaultJobPrinterTest, FooterOutcomeByJobState) {
  const std::string duration = "Duration: 1 hr, 1 min, 2 sec\n";
  // For a finished job the total is the number of nodes, whatever their states: failed, running
  // and skipped still give 3/3. For a failed job the nodes are counted by state: failed and
  // errored together make 2, skipped 1 and finished 1, while the running node is counted nowhere.
  // The noun is singular only for 1, so zero reads "0 nodes".
  for (const auto& [state, node_states, coloured, plain] : {
           FooterCase{"finished",
                      {"failed", "running", "skipped"},
                      "\n\033[0;32mJob completed. 3/3 nodes succeeded.\033[0m\n" + duration,
                      "\nJob completed. 3/3 nodes succeeded.\n" + duration},
           FooterCase{"stopped",
                      {"finished"},
                      "\n\033[0;33mJob 42 is stopped.\033[0m\n" + duration,
                      "\nJob 42 is stopped.\n" + duration},
           FooterCase{
               "failed",
               {"finished", "failed", "errored", "skipped", "running"},
               "\n\033[0;31mJob failed.\033[0m\033[0;31m 2 nodes failed,\033[0m"
               "\033[0;31m 1 node skipped,\033[0m\033[0;31m 1 node succeeded.\033[0m\n" +
                   duration,
               "\nJob failed. 2 nodes failed, 1 node skipped, 1 node succeeded.\n" + duration},
           FooterCase{
               "failed",
               {},
               "\n\033[0;31mJob failed.\033[0m\033[0;31m 0 nodes failed,\033[0m"
               "\033[0;31m 0 nodes skipped,\033[0m\033[0;31m 0 nodes succeeded.\033[0m\n" +
                   duration,
               "\nJob failed. 0 nodes failed, 0 nodes skipped, 0 nodes succeeded.\n" + duration},
       }) {
    for (bool colour : {true, false}) {
      FlushCountingStream out;
      DefaultJobPrinter printer(out, Color(colour));
      // The init-capture gives the lambda a real variable to refer to, since structured bindings
      // cannot be captured by reference before C++20.
      printer.printFooter(jobIn(state),
                          [&node_states = node_states]() { return nodesInStates(node_states); });
      EXPECT_EQ(out.str(), colour ? coloured : plain) << state << " colour " << colour;
      EXPECT_TRUE(out.flushedAll());
    }
  }
}

// The callable copies the output as it stands when the nodes are asked for. Seeing only "before"
// proves that no part of the footer was written yet, so a failing fetch cannot leave half a footer
// behind.
TEST(DefaultJobPrinterTest, FooterFetchesTheNodesBeforeWritingAnything) {
  FlushCountingStream out;
  DefaultJobPrinter printer(out, Color(false));
  printer.println("before");
  std::string seen_by_callable;
  printer.printFooter(jobIn("finished"), [&]() {
    seen_by_callable = out.str();
    return nodesInStates({"finished"});
  });
  EXPECT_EQ(seen_by_callable, "before\n");

  FlushCountingStream failing_out;
  DefaultJobPrinter failing(failing_out, Color(false));
  // The lambda only throws, so its return type has to be spelled out; it would otherwise be
  // deduced as void.
  EXPECT_THROW(failing.printFooter(
                   jobIn("finished"),
                   []() -> std::vector<JsonContainer> { throw std::runtime_error("no nodes"); }),
               std::runtime_error);
  EXPECT_EQ(failing_out.str(), "");
}

TEST(DefaultJobPrinterTest, DurationOfOneStatusEntryOrUnreadableTimes) {
  struct Case {
    std::string status;
    std::string last_line;
  };
  // One entry is both start and end, giving 0 sec. A time that cannot be read, at either end,
  // gives "unknown" and does not stop the footer.
  for (const auto& [status, last_line] : {
           Case{R"([{"state": "finished", "enter_time": "2024-05-01T10:20:30Z"}])",
                "Duration: 0 sec\n"},
           Case{R"([{"state": "new", "enter_time": "yesterday"},
                    {"state": "finished", "enter_time": "2024-05-01T10:20:30Z"}])",
                "Duration: unknown\n"},
           Case{R"([{"state": "new", "enter_time": "2024-05-01T10:20:30Z"},
                    {"state": "finished", "enter_time": ""}])",
                "Duration: unknown\n"},
       }) {
    std::ostringstream out;
    DefaultJobPrinter printer(out, Color(false));
    printer.printFooter(json(R"({"name": "7", "status": )" + status + "}"),
                        []() { return std::vector<JsonContainer>{}; });
    const std::string text = out.str();
    // Guards the subtraction below: the sizes are unsigned, so a shorter text would wrap around to
    // a huge position and make substr throw.
    ASSERT_GE(text.size(), last_line.size());
    EXPECT_EQ(text.substr(text.size() - last_line.size()), last_line) << status;
  }
}

// The state is needed to choose the outcome line, so the empty list is noticed before the first
// character is written.
TEST(DefaultJobPrinterTest, EmptyStatusListIsAKeyErrorBeforeAnyOutput) {
  std::ostringstream out;
  DefaultJobPrinter printer(out, Color(false));
  EXPECT_THROW(printer.printFooter(json(R"({"name": "7", "status": []})"),
                                   []() { return std::vector<JsonContainer>{}; }),
               brakel::json_container::data_key_error);
  EXPECT_EQ(out.str(), "");
}

// Colour is on here to show that not even an empty pair of sequences is written.
TEST(DefaultJobPrinterTest, FinishWithErrorWritesNothing) {
  FlushCountingStream out;
  DefaultJobPrinter printer(out, Color(true));
  printer.finishWithError(json(R"("boom")"));
  EXPECT_EQ(out.str(), "");
}

// --- JSON printer ---

const char* const kHeader =
    "{\n"
    "  \"job_id\": \"42\",\n"
    "  \"command\": \"task\",\n"
    "  \"options\": {\"task\":\"x\"},\n"
    "  \"owner\": \"ops1\",\n"
    "  \"start_timestamp\": \"2024-05-01T10:20:30Z\",\n"
    "  \"items\": [";

// Builds one document step by step and checks after the header, each finished item and the footer
// that the text so far has been flushed, so a reader can follow the job while it runs.
TEST(JsonJobPrinterTest, WholeDocumentFlushedAfterEachStep) {
  FlushCountingStream out;
  JsonJobPrinter printer(out);
  bool nodes_called = false;

  printer.printHeader(jobIn("finished"));
  EXPECT_EQ(out.str(), kHeader);
  EXPECT_TRUE(out.flushedAll());

  // A running node adds nothing to the items; only its later result does.
  printer.printEvent(json(R"({"type": "node_running", "details": {"node": "a"}})"));
  EXPECT_EQ(out.str(), kHeader);
  printer.printEvent(json(
      R"({"type": "node_finished", "details": {"node": "a", "detail": {"x": [1, {"y": 2}]}}})"));
  EXPECT_TRUE(out.flushedAll());
  printer.printEvent(
      json(R"({"type": "node_skipped", "details": {"node": "b", "detail": {"x": 1}}})"));
  EXPECT_TRUE(out.flushedAll());
  // Free text between two items would make the document invalid JSON, so both calls must leave no
  // trace.
  printer.println("progress that vanishes");
  printer.print(Color(true).red("so does this"));

  printer.printFooter(jobIn("finished"), [&]() {
    nodes_called = true;
    return std::vector<JsonContainer>{};
  });
  EXPECT_TRUE(out.flushedAll());
  EXPECT_FALSE(nodes_called);
  // The comma stands on its own line between the items and is written only once a second one
  // arrives, so there is none before the first or after the last. The skipped node has null
  // results although its event carried a detail.
  EXPECT_EQ(out.str(), std::string(kHeader) +
                           "\n"
                           "    {\"name\": \"a\", \"state\": \"finished\", \"results\": "
                           "{\"x\":[1,{\"y\":2}]}}\n"
                           "    ,\n"
                           "    {\"name\": \"b\", \"state\": \"skipped\", \"results\": null}\n"
                           "  ],\n"
                           "  \"state\": \"finished\",\n"
                           "  \"finish_timestamp\": \"2024-05-01T11:21:32Z\"\n"
                           "}");
  // Depth 0 means every object and array opened has been closed again.
  EXPECT_EQ(printer.depth(), 0u);
}

TEST(JsonJobPrinterTest, JobWithoutNodeEventsHasAnEmptyItemsArray) {
  std::ostringstream out;
  JsonJobPrinter printer(out);
  printer.printHeader(jobIn("failed"));
  // Throwing makes the test fail if the footer calls this at all, even if it ignored the nodes
  // returned.
  printer.printFooter(jobIn("failed"), []() -> std::vector<JsonContainer> {
    throw std::logic_error("the node list is never asked for");
  });
  EXPECT_EQ(out.str(), std::string(kHeader) +
                           "\n"
                           "  ],\n"
                           "  \"state\": \"failed\",\n"
                           "  \"finish_timestamp\": \"2024-05-01T11:21:32Z\"\n"
                           "}");
}

// With no header there is no open object, so the error call opens one itself and closes it again,
// without an items array.
TEST(JsonJobPrinterTest, ErrorBeforeTheHeaderIsTheWholeDocument) {
  FlushCountingStream out;
  JsonJobPrinter printer(out);
  printer.finishWithError(json(R"("Failed to submit")"));
  EXPECT_EQ(out.str(), "{\n  \"error\": \"Failed to submit\"\n}");
  EXPECT_TRUE(out.flushedAll());
}

// The error takes the place of the footer: it closes the array left open by the header and then
// the object, and the state and finish_timestamp members are left out.
TEST(JsonJobPrinterTest, ErrorAfterTheHeaderClosesTheItems) {
  FlushCountingStream out;
  JsonJobPrinter printer(out);
  printer.printHeader(jobIn("running"));
  printer.printNodeInfo("a", "failed", json("null"));
  printer.finishWithError(json(R"({"kind": "k", "msg": "m"})"));
  EXPECT_EQ(out.str(), std::string(kHeader) +
                           "\n"
                           "    {\"name\": \"a\", \"state\": \"failed\", \"results\": null}\n"
                           "  ],\n"
                           "  \"error\": {\"kind\":\"k\",\"msg\":\"m\"}\n"
                           "}");
  EXPECT_TRUE(out.flushedAll());
}

// The first job lacks its owner and the second has an empty status list. Since all members are
// read before anything is written, both failures leave the printer as if no header had been tried,
// and the error call that follows can still produce a complete document.
TEST(JsonJobPrinterTest, HeaderOfAJobLackingAMemberWritesNothing) {
  std::ostringstream out;
  JsonJobPrinter printer(out);
  EXPECT_THROW(printer.printHeader(json(R"({"name": "1", "command": "c", "options": {},
                                            "status": [{"state": "new", "enter_time": "t"}]})")),
               brakel::json_container::data_key_error);
  EXPECT_THROW(printer.printHeader(json(R"({"name": "1", "command": "c", "options": {},
                                            "owner": {"login": "o"}, "status": []})")),
               brakel::json_container::data_key_error);
  EXPECT_EQ(out.str(), "");
  printer.finishWithError(json(R"("bad job")"));
  EXPECT_EQ(out.str(), "{\n  \"error\": \"bad job\"\n}");
}

}  // namespace
}  // namespace DeployerClient::Task::Run
