// The reads of job documents that need no request.
#include "brakel/locale.hpp"
#include "quorvant_client/job_following.hpp"

namespace DeployerClient::Jobs {

using brakel::json_container::JsonContainer;

// Reads the "id" member of the object stored under key, such as the address of the next events
// page.
std::string getNestedId(const JsonContainer& document, const std::string& key) {
  return document.get<std::string>(std::vector<std::string>{key, "id"});
}

// Guarantees at least one entry, so callers may use front() and back() without testing for an
// empty list.
std::vector<JsonContainer> getJobStatus(const JsonContainer& job) {
  auto entries = job.get<std::vector<JsonContainer>>("status");
  if (entries.empty()) {
    throw brakel::json_container::data_key_error(
        brakel::locale::format("the job document has an empty status list"));
  }
  return entries;
}

// The last entry is taken as the current state.
std::string getJobState(const JsonContainer& job) {
  return getJobStatus(job).back().get<std::string>("state");
}

}  // namespace DeployerClient::Jobs
