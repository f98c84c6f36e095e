/*
 * Sends failure and management reports to the cloud's submission URL. The two kinds share one
 * path: the public functions build the body and choose a Member with the matching texts,
 * SubmitWithRetry runs the attempts, and SubmitOnce posts and judges the answer. Headers come from
 * a function called once per attempt, so retries can pick up a changed header file. The
 * deregistration reporter skips the retry loop and calls SubmitOnce directly with headers it is
 * given.
 */
#include "bridge/command/forward.hpp"
#include "common/service/retry.hpp"

namespace bridge::command {

namespace {

constexpr std::string_view kModule = "command";

// The texts that tell the two kinds of report apart.
struct Member {
  // Some fields are log messages, others are error texts or the start of one. The constants below
  // fill them by position, and since nearly all have the same type, a swapped pair would compile
  // without complaint.
  std::string_view succeeded_after_retry;
  std::string_view failed_retrying;
  std::string_view max_retries;
  std::string_view build;
  std::string_view headers;
  std::string_view request_failed;
  std::string_view response;
  std::string_view auth;
  // The status code is appended directly, so the text must end in a space: "failure submission
  // returned " becomes "failure submission returned 401".
  std::string_view returned;
  std::string_view unavailable;
  // Used whole, with the code already in it.
  std::string_view returned_503;
  std::string_view error;
  std::string_view returned_status;
  // Decides whether the message about success after a retry names the operation; failure reports
  // have none to name.
  bool with_operation;
};

constexpr Member kFailure = {
    "Failure submission succeeded after retry",
    "Failure submission failed, retrying",
    "max retries exceeded for failure submission",
    "build failure request",
    "Failed to load headers for failure submission",
    "failure submission request failed",
    "Failure submission response",
    "Failure submission auth error",
    "failure submission returned ",
    "Failure submission service unavailable",
    "failure submission returned 503",
    "Failure submission error",
    "failure submission returned status ",
    false,
};

constexpr Member kManagement = {
    "Management submission succeeded after retry",
    "Management submission failed, retrying",
    "max retries exceeded for management submission",
    "build management request",
    "Failed to load headers for management submission",
    "management submission request failed",
    "Management submission response",
    "Management submission auth error",
    "management submission returned ",
    "Management submission service unavailable",
    "management submission returned 503",
    "Management submission error",
    "management submission returned status ",
    true,
};

using common::service::Attempt;

using HeaderSource = std::function<common::httputil::HeaderMap()>;

// Reads the header file for one attempt; a file that cannot be read only
// loses its headers.
HeaderSource FromFile(const std::string& path, const Member& m, common::logger::Interface& log) {
  // Captures by reference, so the path, texts and logger must outlive the returned function. They
  // do here because the retry loop finishes before the submit call returns.
  return [&path, &m, &log] {
    auto headers = common::httputil::LoadHeadersFromPath(path);
    if (!headers) {
      log.Warn(m.headers, kModule, "error", headers.error().Text());
      return common::httputil::HeaderMap{};
    }
    return *headers;
  };
}

// Makes one attempt and marks a failure as retryable or final; whether another attempt follows is
// up to the caller. The texts in m give the error its context.
Attempt<void> SubmitOnce(const common::Context& ctx, const Client& client,
                         const std::string& submission_url, const std::string& body,
                         const HeaderSource& headers, const Member& m,
                         common::logger::Interface& log) {
  common::httpclient::Request req;
  req.method = "POST";
  req.url = submission_url;
  req.body = body;
  req.headers.push_back({"Content-Type", "application/json"});
  // Calling headers() here, and not once before the loop, is what makes each attempt read the file
  // anew.
  common::httputil::ApplyHeaderFile(req.headers, headers());
  auto resp = client.Do(ctx, req);
  if (!resp) {
    if (!common::service::IsRetryableFailure(ctx, resp.error())) {
      return {Wrap(m.build, resp.error()), false};
    }
    return {Wrap(m.request_failed, resp.error()), true};
  }
  const int status = resp->status;
  // Only 200 counts as delivered. A 202, which the adapter forwarding accepts, falls through to
  // the final error below.
  if (status == 200) {
    log.Trace(m.response, kModule, "status_code", status, "response_body", resp->body);
    return {};
  }
  // Worth another attempt because the header file is read again: credentials replaced in the
  // meantime are used next time.
  if (status == 401 || status == 403) {
    log.Debug(m.auth, kModule, "status_code", status, "response_body", resp->body);
    return {common::Error(std::string(m.returned) + std::to_string(status)), true};
  }
  if (status == 503) {
    log.Debug(m.unavailable, kModule, "status_code", status, "response_body", resp->body);
    return {common::Error(std::string(m.returned_503)), true};
  }
  log.Debug(m.error, kModule, "status_code", status, "response_body", resp->body);
  // Any other code is final, so a 400 or 500 ends the report after one attempt.
  return {common::Error(std::string(m.returned_status) + std::to_string(status)), false};
}

common::Status SubmitWithRetry(const common::Context& ctx, const Client& client,
                               const std::string& submission_url, const std::string& event_id,
                               const std::string& operation, const std::string& body,
                               const HeaderSource& headers, const Member& m,
                               common::logger::Interface& log, const RetryDelays& delays) {
  common::service::RetryLoop<void> loop;
  // The body is built once by the caller and resent unchanged; only the headers can differ between
  // attempts.
  loop.attempt = [&](int i) {
    auto attempt = SubmitOnce(ctx, client, submission_url, body, headers, m, log);
    if (attempt.result.ok() && i > 0) {
      if (m.with_operation) {
        log.Info(m.succeeded_after_retry, kModule, "event_id", event_id, "operation", operation,
                 "submission_url", submission_url, "successful_attempt", i + 1);
      } else {
        log.Info(m.succeeded_after_retry, kModule, "event_id", event_id, "submission_url",
                 submission_url, "successful_attempt", i + 1);
      }
    }
    return attempt;
  };
  loop.schedule = common::service::DelayTable(delays);
  loop.give_up = [&m](const common::Error& last) { return Wrap(m.max_retries, last); };
  // Logs and always lets the wait go ahead. Unlike the forwarding, a report has no deadline, so
  // the delay table sets the limit: two delays allow three attempts.
  loop.before_wait = [&](int i, const common::Error& failure,
                         common::Duration delay) -> std::optional<common::Error> {
    log.Warn(m.failed_retrying, kModule, "event_id", event_id, "submission_url", submission_url,
             "error", failure.Text(), "retry_in", delay, "retry_attempt", i + 1);
    return std::nullopt;
  };
  return common::service::Retry(ctx, loop);
}

// The caller must keep success and data in step: the operation's result when true, an ErrorData
// when false.
std::string ManagementBody(const std::string& event_id, const std::string& operation, bool success,
                           const RawJSON& data) {
  return common::protocol::Marshal(
      common::protocol::CloudResponse{event_id, "management", operation, true, success, data});
}

}  // namespace

common::Status SubmitFailureToCloud(const common::Context& ctx, const Client& client,
                                    const std::string& submission_url, const std::string& event_id,
                                    const std::string& error_type, const std::string& error_message,
                                    const std::string& headers_path, common::logger::Interface& log,
                                    const RetryDelays& delays) {
  // The operation is left empty, as a "response" report is tied to its command by the event id.
  const std::string body = common::protocol::Marshal(
      common::protocol::CloudResponse{event_id, "response", "", true, false,
                                      common::protocol::ErrorDataJSON(error_type, error_message)});
  return SubmitWithRetry(ctx, client, submission_url, event_id, "", body,
                         FromFile(headers_path, kFailure, log), kFailure, log, delays);
}

common::Status SubmitManagementToCloud(
    const common::Context& ctx, const Client& client, const std::string& submission_url,
    const std::string& event_id, const std::string& operation, bool success, const RawJSON& result,
    const std::string& error_type, const std::string& error_message,
    const std::string& headers_path, common::logger::Interface& log, const RetryDelays& delays) {
  // When success is false the result is ignored, and when it is true the error texts are.
  const std::string body =
      ManagementBody(event_id, operation, success,
                     success ? result : common::protocol::ErrorDataJSON(error_type, error_message));
  return SubmitWithRetry(ctx, client, submission_url, event_id, operation, body,
                         FromFile(headers_path, kManagement, log), kManagement, log, delays);
}

management::ReportFunc NewManagementSuccessReporter(
    Client client, std::string submission_url, std::shared_ptr<common::logger::Interface> log) {
  // The function owns its client, URL and logger, so it can be kept and called after this one has
  // returned.
  return [client = std::move(client), url = std::move(submission_url), log = std::move(log)](
             const common::Context& ctx, const event::ParsedEvent& event, const RawJSON& result,
             const common::httputil::HeaderMap& headers) -> common::Status {
    // Returns success, so a bridge without a submission URL does not make the deregistration see a
    // failed report.
    if (url.empty()) {
      log->Warn("No submission URL configured, skipping management success report", kModule,
                "event_id", event.ID);
      return {};
    }
    const std::string body = ManagementBody(event.ID, event.Operation, true, result);
    // A single attempt: the retryable mark is not looked at, so even a 503 goes straight back to
    // the caller as an error. The lambda hands over a copy of the given headers, and no file is
    // read.
    auto attempt = SubmitOnce(
        ctx, client, url, body, [&headers] { return headers; }, kManagement, *log);
    if (!attempt.result.ok()) {
      log->Error("Failed to report management success to cloud", attempt.result.error(), kModule,
                 "event_id", event.ID);
      return attempt.result.error();
    }
    log->Debug("Management success reported to cloud", kModule, "event_id", event.ID);
    return {};
  };
}

}  // namespace bridge::command
