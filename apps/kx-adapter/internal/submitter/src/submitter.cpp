#include "adapter/submitter/submitter.hpp"

#include <utility>

#include "core/context.hpp"

namespace adapter::submitter {

namespace {

constexpr std::string_view kModule = "submitter";

bool IsContextError(const common::Error& e) {
  return e.Is(common::Canceled()) || e.Is(common::DeadlineExceeded());
}

}  // namespace

Submitter::Submitter(Config config, std::shared_ptr<common::logger::Interface> log)
    : config_(std::move(config)), log_(std::move(log)) {
  if (config_.RetryCount == 0) config_.RetryCount = kDefaultRetryCount;
  if (config_.RetryDelay == std::chrono::nanoseconds::zero()) {
    config_.RetryDelay = kDefaultRetryDelay;
  }
  if (!config_.HTTPClient) {
    auto client = common::httpclient::NewDefault();
    if (client.ok()) {
      config_.HTTPClient = std::move(client).value();
    } else {
      client_error_ = client.error();
    }
  }
}

std::shared_ptr<Submitter> New(Config config, std::shared_ptr<common::logger::Interface> log) {
  return std::make_shared<Submitter>(std::move(config), std::move(log));
}

common::Status Submitter::Submit(const common::Context& ctx,
                                 const common::protocol::AdapterResponse& response) const {
  if (config_.URL.empty()) return common::Error("submit URL not configured");
  const std::string body = common::protocol::Marshal(response);
  std::optional<common::Error> last;
  for (int i = 0; i <= config_.RetryCount; ++i) {
    if (auto err = ctx.Err()) return *err;
    if (i > 0) {
      log_->Debug("Retrying submission", kModule, "event_id", response.ID, "attempt", i,
                  "max_attempts", config_.RetryCount);
      if (ctx.WaitFor(config_.RetryDelay)) return *ctx.Err();
    }
    auto failure = DoSubmit(ctx, body);
    if (!failure) {
      if (i > 0) {
        log_->Info("Submission succeeded after retry", kModule, "event_id", response.ID,
                   "successful_attempt", i, "total_attempts", i + 1);
      }
      return {};
    }
    log_->Warn("Submission failed", kModule, "event_id", response.ID, "attempt", i, "error",
               failure->error.Text());
    if (!failure->retryable) return failure->error;
    last = failure->error;
  }
  if (auto err = ctx.Err()) return *err;
  return common::Wrap("submission failed after " + std::to_string(config_.RetryCount) + " retries",
                      *last);
}

std::optional<Submitter::AttemptError> Submitter::DoSubmit(const common::Context& ctx,
                                                           const std::string& body) const {
  if (client_error_) return AttemptError{common::Wrap("failed to create request", *client_error_)};
  common::httpclient::Request request;
  request.method = "POST";
  request.url = config_.URL;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  auto response = config_.HTTPClient->Do(ctx, request);
  if (!response.ok()) {
    const common::Error& e = response.error();
    // The client refuses a malformed URL before sending; nothing a retry cures.
    const bool transport = e.As<platform::http::TransferError>() != nullptr || IsContextError(e);
    if (!transport) return AttemptError{common::Wrap("failed to create request", e)};
    return AttemptError{common::Error(e.Text(), e), true};
  }
  const int status = response->status;
  if (status >= 200 && status <= 299) {
    log_->Trace("Submission response details", kModule, "status_code", status, "response_body",
                response->body);
    return std::nullopt;
  }
  log_->Debug("Submission response error details", kModule, "status_code", status, "response_body",
              response->body, "request_size", body.size());
  if (status < 500) {
    return AttemptError{common::Error("submission rejected: status " + std::to_string(status))};
  }
  return AttemptError{common::Error("server error: status " + std::to_string(status)), true};
}

common::Status Submitter::Send(const common::Context& ctx, const std::string& eventID,
                               const std::string& operation, std::string_view type, bool success,
                               common::protocol::RawJSON data) const {
  common::protocol::AdapterResponse r;
  r.ID = eventID;
  r.Type = std::string(type);
  r.Operation = operation;
  r.Complete = true;
  r.Success = success;
  r.Data = std::move(data);
  return Submit(ctx, r);
}

common::Status Submitter::SubmitSuccess(const common::Context& ctx, const std::string& eventID,
                                        const std::string& operation,
                                        common::protocol::RawJSON data) const {
  return Send(ctx, eventID, operation, "response", true, std::move(data));
}

common::Status Submitter::SubmitManagement(const common::Context& ctx, const std::string& eventID,
                                           const std::string& operation,
                                           common::protocol::RawJSON data) const {
  return Send(ctx, eventID, operation, "management", true, std::move(data));
}

common::Status Submitter::SubmitFailure(const common::Context& ctx, const std::string& eventID,
                                        const std::string& operation, std::string_view errorType,
                                        std::string_view message) const {
  return Send(ctx, eventID, operation, "response", false,
              common::protocol::ErrorDataJSON(errorType, message));
}

common::Status Submitter::SubmitManagementFailure(const common::Context& ctx,
                                                  const std::string& eventID,
                                                  const std::string& operation,
                                                  std::string_view errorType,
                                                  std::string_view message) const {
  return Send(ctx, eventID, operation, "management", false,
              common::protocol::ErrorDataJSON(errorType, message));
}

}  // namespace adapter::submitter
