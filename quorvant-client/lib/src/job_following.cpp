#include "quorvant_client/job_following.hpp"

#include "quorvant_client/client.hpp"

namespace DeployerClient::Jobs {

using brakel::json_container::JsonContainer;

std::string fetchEvents(client& service, const std::string& url, Task::Run::JobPrinter& printer) {
  const JsonContainer page = service.get_json(url);
  for (const auto& event : page.get<std::vector<JsonContainer>>("items")) {
    printer.printEvent(event);
  }
  return getNestedId(page, "next-events");
}

std::vector<JsonContainer> NodeListFetcher::operator()() const {
  return service_->get_json(*url_).get<std::vector<JsonContainer>>("items");
}

}  // namespace DeployerClient::Jobs
