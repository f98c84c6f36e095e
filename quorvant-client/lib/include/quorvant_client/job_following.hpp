#pragma once

#include <string>
#include <vector>

#include "brakel/json_container.hpp"
#include "quorvant_client/job_printer.hpp"

namespace DeployerClient {
class client;
}  // namespace DeployerClient

// Reads of a followed job's documents. Nothing is kept between calls: the caller
// holds the URLs and the polling loop, and every failure reaches it unchanged.
namespace DeployerClient::Jobs {

// The link under key: the text at (key, "id").
std::string getNestedId(const brakel::json_container::JsonContainer& document,
                        const std::string& key);

// Prints every event of one page through the printer and returns the link to
// the next page.
std::string fetchEvents(client& service, const std::string& url, Task::Run::JobPrinter& printer);

// The job's status entries, oldest first; raises the container's key error for
// a job without any.
std::vector<brakel::json_container::JsonContainer> getJobStatus(
    const brakel::json_container::JsonContainer& job);

// The state of the job's latest status entry.
std::string getJobState(const brakel::json_container::JsonContainer& job);

// The node list of a job, fetched only when called. Holds references to the
// client and the URL, which the caller keeps alive while it may run.
class NodeListFetcher {
 public:
  NodeListFetcher(client& service, const std::string& url) : service_(&service), url_(&url) {}

  std::vector<brakel::json_container::JsonContainer> operator()() const;

 private:
  client* service_;
  const std::string* url_;
};

}  // namespace DeployerClient::Jobs
