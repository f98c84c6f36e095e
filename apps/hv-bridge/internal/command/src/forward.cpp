/*
 * Forwards a command to an adapter over HTTP and repeats the attempt while the failure is worth it
 * and the command's deadline allows. SubmitToAdapter makes one attempt and marks its error as
 * retryable or final. SubmitToAdapterWithRetry wires it into the shared retry loop, checking the
 * deadline before each attempt and again before each wait.
 */
#include "bridge/command/forward.hpp"

#include "common/service/retry.hpp"

namespace bridge::command {

namespace {

constexpr std::string_view kModule = "command";

using common::service::Attempt;

// One forwarding attempt: only a failure on the way to the adapter is worth
// another; any answer but 200 or 202 ends the forwarding.
Attempt<void> SubmitToAdapter(const common::Context& ctx, const Client& client,
                              const std::string& adapter_url, const std::string& event_id,
                              const std::string& operation, const common::timeutil::Time& not_after,
                              const RawJSON& data, common::logger::Interface& log) {
  // The deadline travels in the body, so the adapter receives it along with the operation and
  // data.
  common::protocol::AdapterRequest body{event_id, common::timeutil::FormatNumericOffset(not_after),
                                        operation, data};
  common::httpclient::Request req;
  req.method = "POST";
  req.url = adapter_url;
  req.body = common::protocol::Marshal(body);
  req.headers.push_back({"Content-Type", "application/json"});
  auto resp = client.Do(ctx, req);
  if (!resp) {
    if (!common::service::IsRetryableFailure(ctx, resp.error())) {
      return {Wrap("build adapter request", resp.error()), false};
    }
    return {Wrap("adapter request failed", resp.error()), true};
  }
  if (resp->status == 200 || resp->status == 202) {
    log.Trace("Adapter response details", kModule, "event_id", event_id, "adapter_url", adapter_url,
              "status_code", resp->status, "response_body", resp->body);
    return {};
  }
  log.Debug("Adapter response error details", kModule, "event_id", event_id, "adapter_url",
            adapter_url, "status_code", resp->status, "response_body", resp->body);
  return {common::Error("adapter returned status " + std::to_string(resp->status)), false};
}

}  // namespace

const RetryDelays& DefaultRetryDelays() {
  using std::chrono::seconds;
  // Static because the list is returned by reference and serves as a default argument in the
  // header; a plain local would dangle.
  static const RetryDelays kDelays = {seconds(1),  seconds(5),  seconds(10),
                                      seconds(20), seconds(30), seconds(30),
                                      seconds(30), seconds(30), seconds(30)};
  return kDelays;
}

common::Status SubmitToAdapterWithRetry(const common::Context& ctx, const Client& client,
                                        const std::string& adapter_url, const RawJSON& data,
                                        const common::timeutil::Time& not_after,
                                        common::logger::Interface& log, const std::string& event_id,
                                        const std::string& operation, const RetryDelays& delays) {
  common::service::RetryLoop<void> loop;
  loop.attempt = [&](int i) -> Attempt<void> {
    // Checked before the first attempt as well, since the command may have spent time in the
    // queue. The comparison is strict: an attempt exactly at the deadline still goes out.
    if (std::chrono::system_clock::now() > not_after.instant) {
      return {common::Error("event expired (past not-after time)"), false};
    }
    auto attempt =
        SubmitToAdapter(ctx, client, adapter_url, event_id, operation, not_after, data, log);
    // The attempt index starts at 0, so success at i = 2 is logged as attempt 3.
    if (attempt.result.ok() && i > 0) {
      log.Info("Adapter submission succeeded after retry", kModule, "event_id", event_id,
               "adapter_url", adapter_url, "successful_attempt", i + 1);
    }
    return attempt;
  };
  loop.schedule = common::service::DelayTable(delays);
  loop.give_up = [](const common::Error& last) { return Wrap("max retries exceeded", last); };
  // An error returned here ends the loop instead of sleeping. With 8 s left and a 10 s delay due,
  // the forwarding gives up at once, which frees the worker and lets the failure be reported
  // earlier. The last failure is wrapped so that its cause stays in the text.
  loop.before_wait = [&](int i, const common::Error& failure,
                         common::Duration delay) -> std::optional<common::Error> {
    if (std::chrono::system_clock::now() + delay > not_after.instant) {
      return Wrap("retry backoff would exceed not-after deadline", failure);
    }
    log.Warn("Adapter submission failed, retrying", kModule, "event_id", event_id, "adapter_url",
             adapter_url, "error", failure.Text(), "retry_in", delay, "retry_attempt", i + 1);
    return std::nullopt;
  };
  // The loop's functions capture the parameters and delays by reference, so it has to be run here
  // and must not outlive this call.
  return common::service::Retry(ctx, loop);
}

}  // namespace bridge::command
