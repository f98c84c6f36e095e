/*
 * Answers the health check and takes in adapter results. A submitted body is parsed, its ID looked
 * up in the registry, the deadline checked and the result handed to the response pool; the first
 * step that refuses logs a warning and sets the status. The registry is only read here.
 */
#include "bridge/handlers/handlers.hpp"

#include <chrono>

#include "common/timeutil/timeutil.hpp"

namespace bridge::handlers {

namespace {

constexpr std::string_view kModule = "submit";

// Every answer has an empty body: the status alone, which the server sends
// once the chain returns (the access log then says no body was written).
void Answer(common::server::RequestContext& c, int status) { c.Status(status); }

std::string TimeText(std::chrono::system_clock::time_point t) {
  return common::timeutil::FormatRFC3339(common::timeutil::Local(t));
}

}  // namespace

void Healthz(common::server::RequestContext& c) { c.JSON(200, {{"ok", true}}); }

SubmitHandler::SubmitHandler(std::shared_ptr<common::registry::Registry> registry,
                             std::shared_ptr<response::Pool> pool,
                             std::shared_ptr<common::logger::Interface> log)
    : registry_(std::move(registry)), pool_(std::move(pool)), log_(std::move(log)) {}

std::shared_ptr<SubmitHandler> NewSubmitHandler(
    std::shared_ptr<common::registry::Registry> registry, std::shared_ptr<response::Pool> pool,
    std::shared_ptr<common::logger::Interface> log) {
  return std::make_shared<SubmitHandler>(std::move(registry), std::move(pool), std::move(log));
}

void SubmitHandler::Submit(common::server::RequestContext& c) const {
  const std::string remote = c.ClientIP();
  auto parsed = common::protocol::UnmarshalAdapterResponse(c.Body());
  if (!parsed) {
    log_->Warn("Failed to parse submit request body", kModule, "error", parsed.error().Text(),
               "remote_addr", remote);
    Answer(c, 400);
    return;
  }
  // Copied because parsed is moved into the pool below, while the saturation warning still needs
  // the ID.
  const std::string id = parsed->ID;
  // A body without an ID also ends here, as an unknown event, since it parses with an empty one.
  auto entry = registry_->Get(id);
  if (!entry) {
    log_->Warn("Submit received for unknown event ID", kModule, "event_id", id, "remote_addr",
               remote);
    Answer(c, 400);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  // The comparison is strict, so a result that arrives exactly at the deadline is still accepted.
  if (now > entry->NotAfter) {
    log_->Warn("Submit received for expired event", kModule, "event_id", id, "not_after",
               TimeText(entry->NotAfter), "current_time", TimeText(now), "remote_addr", remote);
    Answer(c, 400);
    return;
  }
  if (!pool_->Submit(std::move(*parsed))) {
    log_->Warn("Response pool saturated, rejecting submit", kModule, "event_id", id, "remote_addr",
               remote);
    // The value is in seconds, asking the adapter to try again after a minute.
    c.SetHeader("Retry-After", "60");
    Answer(c, 503);
    return;
  }
  // Says only that the pool took the result; the cloud may not have received it yet.
  Answer(c, 202);
}

}  // namespace bridge::handlers
