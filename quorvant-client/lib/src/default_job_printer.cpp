/*
 * Reports a job as coloured text for people to read: a header with the job's name and size, a line
 * per node event, and a closing summary. Node events arrive with their state already separated
 * out, and for those that carry an outcome the detail is handed to Result, which writes it
 * indented below the line. The footer calls the node list source it is given, then derives its
 * wording from the last entry of the job's status list and the duration from the first and last
 * entries.
 */
#include <string>
#include <vector>

#include "brakel/locale.hpp"
#include "quorvant_client/job_following.hpp"
#include "quorvant_client/job_printer.hpp"
#include "quorvant_client/result.hpp"
#include "quorvant_client/util.hpp"

namespace DeployerClient::Task::Run {
namespace {

using brakel::json_container::JsonContainer;

struct NodeCounts {
  int failed = 0;
  int skipped = 0;
  int succeeded = 0;
};

// Treats "errored" as failed, so the footer has three groups. Nodes in any other state, such as
// running, are left out, and the three counts can add up to less than the list's length.
NodeCounts countNodes(const std::vector<JsonContainer>& nodes) {
  NodeCounts counts;
  for (const auto& node : nodes) {
    const auto state = node.get<std::string>("state");
    if (state == "finished") {
      ++counts.succeeded;
    } else if (state == "failed" || state == "errored") {
      ++counts.failed;
    } else if (state == "skipped") {
      ++counts.skipped;
    }
  }
  return counts;
}

// Measures from the time the first status was entered to the time the last was, so entries at
// 10:00:00 and 10:01:30 give 90 seconds. With a single entry both ends are the same and the
// duration is zero.
std::string durationText(const JsonContainer& first, const JsonContainer& last) {
  const auto start = Util::parse_iso8601(first.get<std::string>("enter_time"));
  const auto end = Util::parse_iso8601(last.get<std::string>("enter_time"));
  // A special value is not an ordinary point in time, so subtracting it would give no meaningful
  // duration.
  if (start.is_special() || end.is_special()) {
    return brakel::locale::format("Duration: unknown");
  }
  return brakel::locale::format("Duration: {1}", Util::duration_to_string(end - start));
}

}  // namespace

DefaultJobPrinter::DefaultJobPrinter(std::ostream& out, Color color)
    : JobPrinterBase(out), DefaultJobPrinterBase(out), color_(color) {}

DefaultJobPrinter::~DefaultJobPrinter() = default;

void DefaultJobPrinter::printHeader(const JsonContainer& job) {
  const auto name = job.get<std::string>("name");
  const auto node_count = job.get<int>("node_count");
  println(brakel::locale::format("New job ID: {1}", name));
  println(brakel::locale::format("Nodes: {1}", node_count));
  println("");
}

void DefaultJobPrinter::printNodeInfo(const std::string& node, const std::string& state,
                                      const JsonContainer& detail) {
  // Stays true for errored, failed and finished nodes; a skipped node has no result and a running
  // one has none yet.
  bool show_result = true;
  if (state == "errored") {
    println(color_.red(brakel::locale::format("Errored on {1}", node)));
  } else if (state == "failed") {
    println(color_.red(brakel::locale::format("Failed on {1}", node)));
  } else if (state == "skipped") {
    println(color_.yellow(brakel::locale::format("Skipped {1} because job was stopped", node)));
    show_result = false;
  } else if (state == "running") {
    println(color_.green(brakel::locale::format("Started on {1} ...", node)));
    show_result = false;
  } else {
    // This branch takes every state not named above, so an unfamiliar one is also shown as
    // finished, with its detail.
    println(color_.green(brakel::locale::format("Finished on node {1}", node)));
  }
  if (show_result) {
    Result(detail).write(stream(), color_, 2);
    // The structured data is not flushed by the result itself.
    flush();
  }
}

void DefaultJobPrinter::printFooter(const JsonContainer& job, const NodeListSource& nodes) {
  // The list and the status are read before the first line is printed, so a failed fetch leaves no
  // partial footer. The source is called even for a stopped job, which does not use the list.
  const std::vector<JsonContainer> node_list = nodes();
  const auto status = Jobs::getJobStatus(job);
  // Taking back() here and front() below relies on getJobStatus throwing on an empty list.
  const auto state = status.back().get<std::string>("state");

  println("");
  if (state == "finished") {
    // Both halves of the ratio are the list's length, because a finished job is reported as a
    // success on all nodes.
    println(color_.green(
        brakel::locale::format("Job completed. {1}/{1} nodes succeeded.", node_list.size())));
  } else if (state == "stopped") {
    println(
        color_.yellow(brakel::locale::format("Job {1} is stopped.", job.get<std::string>("name"))));
  } else {
    const NodeCounts counts = countNodes(node_list);
    // The pieces form one line, for example "Job failed. 1 node failed, 0 nodes skipped, 2 nodes
    // succeeded." The count goes in twice, as a number to choose singular or plural and as text to
    // fill the placeholder.
    print(color_.red(brakel::locale::format("Job failed.")));
    print(color_.red(brakel::locale::format_n(" {1} node failed,", " {1} nodes failed,",
                                              counts.failed, std::to_string(counts.failed))));
    print(color_.red(brakel::locale::format_n(" {1} node skipped,", " {1} nodes skipped,",
                                              counts.skipped, std::to_string(counts.skipped))));
    print(color_.red(brakel::locale::format_n(" {1} node succeeded.", " {1} nodes succeeded.",
                                              counts.succeeded, std::to_string(counts.succeeded))));
    println("");
  }
  println(durationText(status.front(), status.back()));
}

// Plain text has no open structure to close, so nothing is written and the error is ignored here.
void DefaultJobPrinter::finishWithError(const JsonContainer& /*error*/) {}

}  // namespace DeployerClient::Task::Run
