#include "quorvant_client/job_following.hpp"

#include <sstream>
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
  testing::ServicePeer service_peer_;
  HttpsPeer& peer_ = service_peer_.peer;
  client service_{peer_.BaseUrl(), service_peer_.ca_file, service_peer_.token_file};
  std::ostringstream out_;
  Task::Run::DefaultJobPrinter printer_{out_, Color(false)};
};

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

TEST_F(JobFollowingTest, PageWithoutNextLinkFailsAfterPrintingItsEvents) {
  peer_.Route("GET", "/quorvant/v1/jobs/7/events")
      .RespondJSON(200, {{"items", {{{"type", "node_skipped"}, {"details", {{"node", "b"}}}}}}});
  EXPECT_THROW(fetchEvents(service_, peer_.Url("/quorvant/v1/jobs/7/events"), printer_),
               brakel::json_container::data_key_error);
  EXPECT_EQ(out_.str(), "Skipped b because job was stopped\n");
}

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
  const NodeListFetcher fetcher(service_, url);
  const NodeListFetcher copy = fetcher;
  EXPECT_EQ(peer_.Log().size(), 0u);

  const auto nodes = copy();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].get<std::string>("name"), "b");
  EXPECT_EQ(nodes[1].get<std::string>("name"), "a");
  EXPECT_EQ(peer_.Count(HttpsPeer::Match("GET", "/quorvant/v1/jobs/7/nodes")), 1u);

  // The JSON printer's footer never asks for the nodes; the human one does.
  std::ostringstream json_out;
  Task::Run::JsonJobPrinter json_printer(json_out);
  const JsonContainer job(
      R"({"name": "7", "node_count": 2, "command": "c", "options": {}, "owner": {"login": "o"},
          "status": [{"state": "failed", "enter_time": "2024-05-01T10:20:30Z"}]})");
  json_printer.printHeader(job);
  json_printer.printFooter(job, fetcher);
  EXPECT_EQ(peer_.Count(HttpsPeer::Any()), 1u);
  printer_.printFooter(job, fetcher);
  EXPECT_EQ(peer_.Count(HttpsPeer::Any()), 2u);
  EXPECT_EQ(out_.str(),
            "\nJob failed. 1 node failed, 0 nodes skipped, 1 node succeeded.\nDuration: 0 sec\n");
}

}  // namespace
}  // namespace DeployerClient::Jobs
