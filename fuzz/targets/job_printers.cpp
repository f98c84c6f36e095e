// The job and event documents the task tool prints, as the service might
// send them: the input is one document, used as the job, an event, a node's
// detail, a node list entry and an error, through the human and the JSON
// printer. Only the document errors the tool reports may escape, and a JSON
// run that completes writes one JSON document.
#include <cstdint>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "brakel/json_container.hpp"
#include "fuzz/check.hpp"
#include "quorvant_client/job_printer.hpp"

namespace {

using brakel::json_container::JsonContainer;
using DeployerClient::Task::Run::JobPrinter;

// Runs one printer step; false when it raised a document error.
template <typename Step>
bool Try(Step step) {
  try {
    step();
    return true;
  } catch (const brakel::json_container::data_error&) {
    return false;
  } catch (...) {
    FUZZ_FAIL("only document errors may leave a printer");
  }
  return false;
}

// The whole of a job, then an error report on a fresh printer.
bool Follow(JobPrinter& printer, JobPrinter& failing, const JsonContainer& doc) {
  const auto nodes = [&doc] { return std::vector<JsonContainer>{doc, doc}; };
  bool complete = Try([&] { printer.printHeader(doc); });
  complete = complete && Try([&] { printer.printEvent(doc); });
  complete = complete && Try([&] { printer.printNodeInfo("node1.example.com", "finished", doc); });
  complete = complete && Try([&] { printer.printFooter(doc, nodes); });
  (void)Try([&] {
    failing.printHeader(doc);
    failing.finishWithError(doc);
  });
  return complete;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace DeployerClient::Task::Run;
  std::unique_ptr<JsonContainer> doc;
  try {
    doc = std::make_unique<JsonContainer>(std::string(fuzz::AsText(data, size)));
  } catch (const brakel::json_container::data_parse_error&) {
    return 0;
  }

  for (bool color : {false, true}) {
    std::ostringstream out;
    std::ostringstream failed;
    DefaultJobPrinter printer(out, DeployerClient::Color(color));
    DefaultJobPrinter failing(failed, DeployerClient::Color(color));
    (void)Follow(printer, failing, *doc);
  }

  std::ostringstream out;
  std::ostringstream failed;
  {
    JsonJobPrinter printer(out);
    JsonJobPrinter failing(failed);
    if (Follow(printer, failing, *doc)) {
      FUZZ_CHECK(nlohmann::json::accept(out.str()));
    }
  }
  return 0;
}
