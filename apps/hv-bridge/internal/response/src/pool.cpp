/*
 * Submitters put results on a bounded queue and return at once, while worker threads that Start
 * runs take them off. A result that is not complete is only logged; a complete one has its event
 * deleted from the registry and is then posted as JSON to the submission URL. Start blocks until
 * its context ends, and results still queued by then are dropped unsent. The options are settled
 * at construction, so the workers share them without a lock.
 */
#include "bridge/response/pool.hpp"

#include "common/httputil/headers_file.hpp"

namespace bridge::response {

namespace {

constexpr std::string_view kModule = "response";
constexpr common::service::PoolTexts kTexts = {
    kModule,
    "Response pool starting",
    "Response pool shutting down, draining workers",
    "Response pool stopped",
    "Response worker started",
    "Response worker stopped",
};
using Offer = common::service::WorkerPool<AdapterResponse>::Offer;

// Options apply in list order, so a later one overwrites an earlier one, and empty functions are
// skipped. The default client is built only when no option gave one; if that fails, http_client
// stays unset and SubmitToCloud returns an error.
Options Apply(const std::vector<Option>& options) {
  Options opts;
  for (const auto& option : options) {
    if (option) option(opts);
  }
  if (!opts.http_client) {
    auto plain = common::httpclient::NewDefault();
    if (plain) opts.http_client = *plain;
  }
  return opts;
}

}  // namespace

Option WithRegistry(std::shared_ptr<common::registry::Registry> registry) {
  return [r = std::move(registry)](Options& o) { o.registry = r; };
}
Option WithSubmissionURL(std::string url) {
  return [v = std::move(url)](Options& o) { o.submission_url = v; };
}
Option WithHTTPClient(Client client) {
  return [c = std::move(client)](Options& o) { o.http_client = c; };
}
Option WithHeadersPath(std::string path) {
  return [v = std::move(path)](Options& o) { o.headers_path = v; };
}

// Members initialise in declaration order: work_ needs log_ and size_ ready, and takes log_
// because the log parameter has been moved from by then. size_ is both worker count and queue
// length, so a size of 0 gives 8 workers and 8 queue places.
Pool::Pool(std::shared_ptr<common::logger::Interface> log, int size,
           const std::vector<Option>& options)
    : log_(std::move(log)),
      size_(size < 1 ? kDefaultPoolSize : size),
      opts_(Apply(options)),
      work_(log_, kTexts, size_, static_cast<std::size_t>(size_)) {}

std::shared_ptr<Pool> NewPool(std::shared_ptr<common::logger::Interface> log, int size,
                              const std::vector<Option>& options) {
  return std::make_shared<Pool>(std::move(log), size, options);
}

bool Pool::Submit(AdapterResponse response) {
  // Copied first, because the response is moved into TryPush and the warnings below still need its
  // ID.
  const std::string id = response.ID;
  switch (work_.TryPush(std::move(response))) {
    case Offer::kAccepted:
      return true;
    case Offer::kClosed:
      log_->Warn("Response pool stopped, rejecting response", kModule, "event_id", id);
      return false;
    case Offer::kFull:
      break;
  }
  log_->Warn("Response pool full, rejecting response", kModule, "event_id", id);
  return false;
}

common::Status Pool::Start(const common::Context& ctx) {
  work_.Run(ctx, [this](const common::Context& c, int index, const AdapterResponse& response) {
    ProcessResponse(c, index, response);
  });
  return {};
}

void Pool::ProcessResponse(const common::Context& ctx, int index, const AdapterResponse& response) {
  // Once the context has ended, queued results are dropped here, neither deleted from the registry
  // nor sent.
  if (ctx.Done()) return;
  log_->Debug("Processing response", kModule, "worker_id", index, "event_id", response.ID, "type",
              response.Type, "complete", response.Complete, "success", response.Success);
  if (response.Complete) {
    HandleComplete(ctx, index, response);
    return;
  }
  log_->Debug("Response continues, event remains in registry", kModule, "worker_id", index,
              "event_id", response.ID);
}

void Pool::HandleComplete(const common::Context& ctx, int index, const AdapterResponse& response) {
  if (opts_.registry) {
    // The event leaves the registry before the send, so a failed or skipped submission does not
    // bring it back.
    opts_.registry->Delete(response.ID);
    log_->Info("Event completed, removed from registry", kModule, "worker_id", index, "event_id",
               response.ID, "success", response.Success);
  }
  if (opts_.submission_url.empty()) {
    log_->Warn("No submission URL configured, skipping cloud submission", kModule, "event_id",
               response.ID);
    return;
  }
  if (auto sent = SubmitToCloud(ctx, response); !sent) {
    log_->Error("Failed to submit response to cloud", sent.error(), kModule, "worker_id", index,
                "event_id", response.ID);
    return;
  }
  log_->Debug("Response submitted to cloud", kModule, "worker_id", index, "event_id", response.ID,
              "success", response.Success);
}

// One attempt: a final result the cloud does not take is not sent again.
common::Status Pool::SubmitToCloud(const common::Context& ctx, const AdapterResponse& response) {
  if (!opts_.http_client) return common::Error("request failed: no HTTP client available");
  common::httpclient::Request req;
  req.method = "POST";
  req.url = opts_.submission_url;
  req.body = common::protocol::Marshal(response.ToCloudResponse());
  req.headers.push_back({"Content-Type", "application/json"});
  // The file is loaded for each submission, so an edit applies from the next result on. A load
  // failure only costs the extra headers: the result is still sent.
  auto headers = common::httputil::LoadHeadersFromPath(opts_.headers_path);
  if (!headers) {
    log_->Warn("Failed to load headers for response submission", kModule, "error",
               headers.error().Text());
  } else {
    common::httputil::ApplyHeaderFile(req.headers, *headers);
  }
  auto resp = opts_.http_client->Do(ctx, req);
  if (!resp) {
    log_->Error("Cloud submission request failed", resp.error(), kModule, "event_id", response.ID,
                "url", opts_.submission_url);
    return Wrap("request failed", resp.error());
  }
  // Only 200 counts as taken; a 202, for example, ends in the error "cloud returned status 202".
  if (resp->status == 200) {
    log_->Trace("Cloud submission response", kModule, "event_id", response.ID, "status_code",
                resp->status, "response_body", resp->body);
    return {};
  }
  log_->Warn("Cloud submission returned non-200 status", kModule, "event_id", response.ID, "url",
             opts_.submission_url, "status_code", resp->status, "status", resp->StatusLine());
  log_->Debug("Cloud submission error response body", kModule, "event_id", response.ID,
              "response_body", resp->body);
  return common::Error("cloud returned status " + std::to_string(resp->status));
}

}  // namespace bridge::response
