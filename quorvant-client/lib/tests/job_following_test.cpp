/*
 * Runs the code that follows a job against a scripted HTTPS peer and checks the text printed, the
 * requests logged and the errors raised. JobFollowingTest ties the peer, a client and a colourless
 * printer writing to out_ together, and covers single event pages and the node list.
 * JobFollowerTest adds a follower whose waits are recorded, and covers the whole loop from the
 * first events page to the footer. Routes have to be scripted before the call that requests them.
 */
#include "quorvant_client/job_following.hpp"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvant_client/client.hpp"
#include "service_peer.hpp"

namespace DeployerClient::Jobs {
namespace {

using brakel::json_container::JsonContainer;
using nlohmann::ordered_json;
using testsupport::HttpsPeer;

class JobFollowingTest : public ::testing::Test {
 protected:
  // Members are initialised in the order declared, and the later ones use the earlier: peer_
  // refers into service_peer_, service_ takes its base URL and file paths, and printer_ is given
  // out_. Reordering them would use members before they are constructed.
  testing::ServicePeer service_peer_;
  HttpsPeer& peer_ = service_peer_.peer;
  client service_{peer_.BaseUrl(), service_peer_.ca_file, service_peer_.token_file};
  std::ostringstream out_;
  Task::Run::DefaultJobPrinter printer_{out_, Color(false)};
};

// The job_running event carries a node as well, yet leaves no line, because only node events are
// printed. The details of node_finished hold an _output member, which becomes the STDOUT block.
TEST_F(JobFollowingTest, FetchEventsPrintsNodeEventsInOrderAndReturnsTheNextLink) {
  const std::string next = peer_.Url("/quorvant/v1/jobs/7/events?start=3");
  peer_.Route("GET", "/quorvant/v1/jobs/7/events")
      .RespondJSON(200, {{"items",
                          {{{"type", "node_running"}, {"details", {{"node", "a"}}}},
                           {{"type", "job_running"}, {"details", {{"node", "x"}}}},
                           {{"type", "node_finished"},
                            {"details", {{"node", "a"}, {"detail", {{"_output", "done"}}}}}}}},
                         {"next-events", {{"id", next}}}});
  EXPECT_EQ(fetchEvents(service_, peer_.Url("/quorvant/v1/jobs/7/events"), printer_), next);
  EXPECT_EQ(out_.str(), "Started on a ...\nFinished on node a\n  STDOUT:\n    done\n");
  const auto log = peer_.Log();
  ASSERT_EQ(log.size(), 1u);
  // The client was built from a token file, and the token has to arrive with the request.
  EXPECT_EQ(log[0].Header("X-Authentication"), "secret-token");
}

TEST_F(JobFollowingTest, EmptyPageReturnsItsLinkUnchanged) {
  // The link may point anywhere, even back at the page itself.
  const std::string self = peer_.Url("/quorvant/v1/jobs/7/events");
  peer_.Route("GET", "/quorvant/v1/jobs/7/events")
      .RespondJSON(200, {{"items", ordered_json::array()}, {"next-events", {{"id", self}}}});
  EXPECT_EQ(fetchEvents(service_, self, printer_), self);
  EXPECT_EQ(out_.str(), "");
}

// The items are printed before the next link is looked up, so the line for b is already out when
// the missing next-events member raises the key error.
TEST_F(JobFollowingTest, PageWithoutNextLinkFailsAfterPrintingItsEvents) {
  peer_.Route("GET", "/quorvant/v1/jobs/7/events")
      .RespondJSON(200, {{"items", {{{"type", "node_skipped"}, {"details", {{"node", "b"}}}}}}});
  EXPECT_THROW(fetchEvents(service_, peer_.Url("/quorvant/v1/jobs/7/events"), printer_),
               brakel::json_container::data_key_error);
  EXPECT_EQ(out_.str(), "Skipped b because job was stopped\n");
}

// The second of three events has no details. The line for a stays written, the error leaves the
// loop, and c is never reached, although the page itself has a valid next link.
TEST_F(JobFollowingTest, EventThatCannotBePrintedStopsThePage) {
  peer_.Route("GET", "/quorvant/v1/jobs/7/events")
      .RespondJSON(200, {{"items",
                          {{{"type", "node_running"}, {"details", {{"node", "a"}}}},
                           {{"type", "node_running"}},
                           {{"type", "node_running"}, {"details", {{"node", "c"}}}}}},
                         {"next-events", {{"id", "x"}}}});
  EXPECT_THROW(fetchEvents(service_, peer_.Url("/quorvant/v1/jobs/7/events"), printer_),
               brakel::json_container::data_key_error);
  EXPECT_EQ(out_.str(), "Started on a ...\n");
}

TEST_F(JobFollowingTest, ServiceErrorsReachTheCaller) {
  peer_.Route("GET", "/quorvant/v1/jobs/7/events")
      .RespondJSON(404, {{"kind", "not-found"}, {"msg", "no such job"}});
  try {
    fetchEvents(service_, peer_.Url("/quorvant/v1/jobs/7/events"), printer_);
    // FAIL leaves the test body at once, so it is reached only if fetchEvents returned normally.
    FAIL() << "no error";
  } catch (const kx_error& e) {
    EXPECT_STREQ(e.what(), "not-found: no such job");
  }
}

TEST_F(JobFollowingTest, NodeListIsFetchedOnlyWhenCalled) {
  const std::string url = peer_.Url("/quorvant/v1/jobs/7/nodes");
  peer_.Route("GET", "/quorvant/v1/jobs/7/nodes")
      .RespondJSON(
          200, {{"items",
                 {{{"name", "b"}, {"state", "failed"}}, {{"name", "a"}, {"state", "finished"}}}}});
  // Building the fetcher and copying it must cost no request, since it is handed to printers that
  // may never call it.
  const NodeListFetcher fetcher(service_, url);
  const NodeListFetcher copy = fetcher;
  EXPECT_EQ(peer_.Log().size(), 0u);

  // The call on the copy sends the one GET and keeps the order of the document, b before a,
  // without sorting by name.
  const auto nodes = copy();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].get<std::string>("name"), "b");
  EXPECT_EQ(nodes[1].get<std::string>("name"), "a");
  EXPECT_EQ(peer_.Count(HttpsPeer::Match("GET", "/quorvant/v1/jobs/7/nodes")), 1u);

  // The JSON printer's footer never asks for the nodes; the human one does.
  std::ostringstream json_out;
  Task::Run::JsonJobPrinter json_printer(json_out);
  // A single status entry serves as both start and end of the job, which is why the human footer
  // below reports 0 sec.
  const JsonContainer job(
      R"({"name": "7", "node_count": 2, "command": "c", "options": {}, "owner": {"login": "o"},
          "status": [{"state": "failed", "enter_time": "2024-05-01T10:20:30Z"}]})");
  json_printer.printHeader(job);
  json_printer.printFooter(job, fetcher);
  // Still 1, the request made by the copy above: the JSON footer received the fetcher but left it
  // alone.
  EXPECT_EQ(peer_.Count(HttpsPeer::Any()), 1u);
  printer_.printFooter(job, fetcher);
  EXPECT_EQ(peer_.Count(HttpsPeer::Any()), 2u);
  // Node b is failed and a is finished, giving 1 failed, 0 skipped and 1 succeeded.
  EXPECT_EQ(out_.str(),
            "\nJob failed. 1 node failed, 0 nodes skipped, 1 node succeeded.\nDuration: 0 sec\n");
}

// A job of the scripted service: its documents in the states given, one per
// read, and a node list of one finished node.
class JobFollowerTest : public JobFollowingTest {
 protected:
  // The one status entry makes the given state the current one and gives every footer a duration
  // of 0 sec.
  static ordered_json Job(const std::string& state) {
    return {{"name", "7"},
            {"node_count", 1},
            {"command", "c"},
            {"options", ordered_json::object()},
            {"owner", {{"login", "o"}}},
            {"status", {{{"state", state}, {"enter_time", "2024-05-01T10:20:30Z"}}}}};
  }

  // Events page n links to page n + 1 and reports node n running.
  void ServeEventPages(int pages) {
    // The last page served still links onward: ServeEventPages(4) scripts pages 0 to 3, and page 3
    // points at page 4, which has no route. A test therefore needs as many pages as the follower
    // will read.
    for (int n = 0; n < pages; ++n) {
      const std::string path = EventsPath(n);
      peer_.Route("GET", path)
          .RespondJSON(
              200,
              {{"items", {{{"type", "node_running"}, {"details", {{"node", std::to_string(n)}}}}}},
               {"next-events", {{"id", peer_.Url(EventsPath(n + 1))}}}});
    }
  }

  // Page 0 has the bare path because that is where the follower starts, given only the job URL;
  // page 3 is ".../events/3".
  static std::string EventsPath(int n) {
    return n == 0 ? "/quorvant/v1/jobs/7/events"
                  : "/quorvant/v1/jobs/7/events/" + std::to_string(n);
  }

  // Clearing the route first lets this be called repeatedly within one test, as
  // StepTellsWhichReadFailed does.
  void ServeNodes() {
    peer_.Route("GET", "/quorvant/v1/jobs/7/nodes")
        .Clear()
        .RespondJSON(200, {{"items", {{{"name", "a"}, {"state", "finished"}}}}});
  }

  // The first document is passed in rather than fetched, so requests for the job itself appear in
  // the log only when the follower polls. The hook counts the cycles.
  JsonContainer Follow(const std::string& first_state) {
    return follower_.follow(JsonContainer(Job(first_state).dump()), [this] { ++cycles_; });
  }

  std::vector<std::string> RequestedPaths() const {
    std::vector<std::string> paths;
    for (const auto& request : peer_.Log()) {
      paths.push_back(request.path);
    }
    return paths;
  }

  // The order of these members matters: the follower takes job_url_ and pacer_, and the pacer's
  // callback appends to waits_, so each has to exist before what uses it.
  const std::string job_url_ = peer_.Url("/quorvant/v1/jobs/7");
  std::vector<std::chrono::milliseconds> waits_;
  // The callback notes the wait instead of sleeping, which lets a test compare exact delays
  // without spending the time.
  Pacer pacer_{true, {}, [this](std::chrono::milliseconds wait) { waits_.push_back(wait); }};
  JobFollower follower_{service_, job_url_, printer_, pacer_};
  int cycles_ = 0;
};

// A job already ended skips the loop: no hook call, no wait and no read of the job document, just
// one events page and the node list for the footer.
TEST_F(JobFollowerTest, EndedJobGetsItsLastEventsAndFooterWithoutPolling) {
  ServeEventPages(1);
  ServeNodes();
  const auto job = Follow("finished");
  EXPECT_EQ(Jobs::getJobState(job), "finished");
  EXPECT_EQ(cycles_, 0);
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(RequestedPaths(),
            (std::vector<std::string>{EventsPath(0), "/quorvant/v1/jobs/7/nodes"}));
  EXPECT_EQ(out_.str(),
            "Started on 0 ...\n\nJob completed. 1/1 nodes succeeded.\nDuration: 0 sec\n");
}

// Starting from "new", the reads give running, running, stopped. That makes three cycles with
// three waits, each double the last, and four event pages counting the one read after the end.
TEST_F(JobFollowerTest, RunningJobIsPolledWithGrowingWaitsUntilItEnds) {
  ServeEventPages(4);
  ServeNodes();
  peer_.Route("GET", "/quorvant/v1/jobs/7")
      .RespondJSON(200, Job("running"))
      .RespondJSON(200, Job("running"))
      .RespondJSON(200, Job("stopped"));
  const auto job = Follow("new");
  EXPECT_EQ(Jobs::getJobState(job), "stopped");
  EXPECT_EQ(cycles_, 3);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100),
                                                            std::chrono::milliseconds(200),
                                                            std::chrono::milliseconds(400)}));
  // One events page per cycle, each from the link of the one before, and the
  // last page after the end.
  EXPECT_EQ(RequestedPaths(),
            (std::vector<std::string>{EventsPath(0), "/quorvant/v1/jobs/7", EventsPath(1),
                                      "/quorvant/v1/jobs/7", EventsPath(2), "/quorvant/v1/jobs/7",
                                      EventsPath(3), "/quorvant/v1/jobs/7/nodes"}));
  // rfind with position 0 can match only at the start, so this is a prefix check; the duration
  // line that follows is not compared.
  EXPECT_EQ(out_.str().rfind(
                "Started on 0 ...\nStarted on 1 ...\nStarted on 2 ...\nStarted on 3 ...\n\nJob 7 "
                "is stopped.\n",
                0),
            0u)
      << out_.str();
}

// The hook throws on its second call, before that cycle sends anything. The log therefore holds
// only the two requests of the first cycle, and page 1 is never asked for although it is scripted.
TEST_F(JobFollowerTest, CycleHookRunsFirstAndMayEndTheFollowing) {
  ServeEventPages(2);
  peer_.Route("GET", "/quorvant/v1/jobs/7").RespondJSON(200, Job("running"));
  int cycles = 0;
  EXPECT_THROW(follower_.follow(JsonContainer(Job("running").dump()),
                                [&cycles] {
                                  if (++cycles == 2) {
                                    throw std::runtime_error("interrupted");
                                  }
                                }),
               std::runtime_error);
  EXPECT_EQ(cycles, 2);
  EXPECT_EQ(RequestedPaths(), (std::vector<std::string>{EventsPath(0), "/quorvant/v1/jobs/7"}));
}

TEST_F(JobFollowerTest, StepTellsWhichReadFailed) {
  struct Case {
    std::string failing_path;
    const char* first_state;
    JobFollower::Step step;
  };
  // The events path appears twice on purpose: failing for a running job it belongs to the
  // job_status step, while for a job already failed the same read is the last_events step.
  for (const auto& [failing_path, first_state, step] : {
           Case{"/quorvant/v1/jobs/7", "running", JobFollower::Step::job_status},
           Case{"/quorvant/v1/jobs/7/events", "running", JobFollower::Step::job_status},
           Case{"/quorvant/v1/jobs/7/events", "failed", JobFollower::Step::last_events},
           Case{"/quorvant/v1/jobs/7/nodes", "failed", JobFollower::Step::node_status},
       }) {
    SCOPED_TRACE(failing_path + " " + first_state);
    // The cases share one peer, so every round first restores working answers for all three
    // routes; otherwise the broken route of the round before would fail the next one at the wrong
    // step.
    peer_.Route("GET", "/quorvant/v1/jobs/7").Clear().RespondJSON(200, Job("finished"));
    // This page links back to itself, so one route serves however many event reads the case needs.
    peer_.Route("GET", "/quorvant/v1/jobs/7/events")
        .Clear()
        .RespondJSON(200, {{"items", ordered_json::array()},
                           {"next-events", {{"id", job_url_ + "/events"}}}});
    ServeNodes();
    // Has to come after the working answers, since it replaces one of them.
    peer_.Route("GET", failing_path)
        .Clear()
        .RespondJSON(500, {{"kind", "broken"}, {"msg", "down"}});
    // A new follower for each case keeps step() from reporting where an earlier case stopped.
    JobFollower follower(service_, job_url_, printer_, pacer_);
    try {
      follower.follow(JsonContainer(Job(first_state).dump()), [] {});
      // ADD_FAILURE records the failure and carries on, where FAIL would skip the remaining cases.
      ADD_FAILURE() << "no error";
    } catch (const kx_error& e) {
      EXPECT_STREQ(e.what(), "broken: down");
      EXPECT_EQ(follower.step(), step);
    }
  }
}

}  // namespace
}  // namespace DeployerClient::Jobs
