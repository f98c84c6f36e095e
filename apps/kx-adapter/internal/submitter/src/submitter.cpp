/*
 * Turns the outcome of a command into one JSON POST and repeats it until the bridge accepts it,
 * refuses it for good or the retries run out. The public helpers choose the type and the success
 * flag, Send fills in the record, Submit serialises it and runs the retry loop, and DoSubmit makes
 * one HTTP exchange and decides whether a failure is worth repeating. The constructor completes
 * the settings, and the const methods only read them afterwards.
 */
#include "adapter/submitter/submitter.hpp"

#include <utility>

#include "core/context.hpp"

namespace adapter::submitter {

namespace {

constexpr std::string_view kModule = "submitter";

}  // namespace

// Zero stands for "not set", so a caller cannot ask for no retries or no delay by passing 0.
// Settings() returns the values after the defaults are filled in.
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
      // A constructor has no Status to return, so the error is kept and comes back from the first
      // attempt of a submission.
      client_error_ = client.error();
    }
  }
}

std::shared_ptr<Submitter> New(Config config, std::shared_ptr<common::logger::Interface> log) {
  return std::make_shared<Submitter>(std::move(config), std::move(log));
}

// Succeeds on the first 2xx answer. A final failure comes back as DoSubmit worded it, while a
// retryable one is wrapped by give_up once the schedule is used up.
common::Status Submitter::Submit(const common::Context& ctx,
                                 const common::protocol::AdapterResponse& response) const {
  if (config_.URL.empty()) return common::Error("submit URL not configured");
  // Serialised once, before the loop, so each retry sends the same bytes.
  const std::string body = common::protocol::Marshal(response);
  common::service::RetryLoop<void> loop;
  // Attempts count from 0: a success on the second try logs successful_attempt 1 and
  // total_attempts 2. Capturing by reference works because Retry finishes before Submit returns.
  loop.attempt = [&](int i) {
    auto attempt = DoSubmit(ctx, body);
    if (attempt.result.ok()) {
      if (i > 0) {
        log_->Info("Submission succeeded after retry", kModule, "event_id", response.ID,
                   "successful_attempt", i, "total_attempts", i + 1);
      }
    } else {
      log_->Warn("Submission failed", kModule, "event_id", response.ID, "attempt", i, "error",
                 attempt.result.error().Text());
    }
    return attempt;
  };
  // The count covers the retries, not the first attempt. With the defaults that makes up to 3
  // posts and 20 seconds of waiting, plus the time of the exchanges themselves.
  loop.schedule = common::service::FixedDelay(config_.RetryDelay, config_.RetryCount);
  // A stop during the attempts ends the submission with the context's error,
  // not with the count of retries.
  loop.context_first = true;
  loop.give_up = [this](const common::Error& last) {
    return common::Wrap(
        "submission failed after " + std::to_string(config_.RetryCount) + " retries", last);
  };
  // Here i is the attempt that just failed, so i + 1 numbers the coming retry: 1, then 2 with the
  // default count. Returning no error lets the wait go ahead.
  loop.before_wait = [&](int i, const common::Error&,
                         common::Duration) -> std::optional<common::Error> {
    log_->Debug("Retrying submission", kModule, "event_id", response.ID, "attempt", i + 1,
                "max_attempts", config_.RetryCount);
    return std::nullopt;
  };
  return common::service::Retry(ctx, loop);
}

// The flag beside the error steers the loop: true asks for another attempt, false ends the
// submission at once.
common::service::Attempt<void> Submitter::DoSubmit(const common::Context& ctx,
                                                   const std::string& body) const {
  // Must come before any use of HTTPClient, which is empty when the default client could not be
  // made.
  if (client_error_) return {common::Wrap("failed to create request", *client_error_), false};
  common::httpclient::Request request;
  request.method = "POST";
  request.url = config_.URL;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  auto response = config_.HTTPClient->Do(ctx, request);
  if (!response.ok()) {
    const common::Error& e = response.error();
    // The client refuses a malformed URL before sending; nothing a retry cures.
    if (!common::service::IsRetryableFailure(ctx, e)) {
      return {common::Wrap("failed to create request", e), false};
    }
    return {common::Error(e.Text(), e), true};
  }
  const int status = response->status;
  if (status >= 200 && status <= 299) {
    log_->Trace("Submission response details", kModule, "status_code", status, "response_body",
                response->body);
    return {};
  }
  // The bridge's reply body goes only into this log entry; the returned error carries just the
  // status. Of the request, only the size is logged.
  log_->Debug("Submission response error details", kModule, "status_code", status, "response_body",
              response->body, "request_size", body.size());
  // Whatever is below 500 and not 2xx is final, so a 429 ends the submission just as a 404 does.
  if (status < 500) {
    return {common::Error("submission rejected: status " + std::to_string(status)), false};
  }
  return {common::Error("server error: status " + std::to_string(status)), true};
}

// Complete is set on every record, since an event's outcome is sent whole and not in parts.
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

// The error type and message travel inside the data field, as
// {"error":{"type":...,"message":...}}, with quotes in the message escaped.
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
