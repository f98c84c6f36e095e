#include "bridge/command/forward.hpp"

#include "sent.hpp"

namespace bridge::command {

namespace {

constexpr std::string_view kModule = "command";

enum class Outcome { kSuccess, kRetryable, kPermanent };

struct Attempt {
  Outcome outcome = Outcome::kSuccess;
  std::optional<common::Error> error;
};

Attempt SubmitToAdapter(const common::Context& ctx, const Client& client,
                        const std::string& adapter_url, const std::string& event_id,
                        const std::string& operation, const common::timeutil::Time& not_after,
                        const RawJSON& data, common::logger::Interface& log) {
  common::protocol::AdapterRequest body{event_id, common::timeutil::FormatNumericOffset(not_after),
                                        operation, data};
  common::httpclient::Request req;
  req.method = "POST";
  req.url = adapter_url;
  req.body = common::protocol::Marshal(body);
  req.headers.push_back({"Content-Type", "application/json"});
  auto resp = client.Do(ctx, req);
  if (!resp) {
    if (!Sent(ctx, resp.error())) {
      return {Outcome::kPermanent, Wrap("build adapter request", resp.error())};
    }
    return {Outcome::kRetryable, Wrap("adapter request failed", resp.error())};
  }
  if (resp->status == 200 || resp->status == 202) {
    log.Trace("Adapter response details", kModule, "event_id", event_id, "adapter_url", adapter_url,
              "status_code", resp->status, "response_body", resp->body);
    return {};
  }
  log.Debug("Adapter response error details", kModule, "event_id", event_id, "adapter_url",
            adapter_url, "status_code", resp->status, "response_body", resp->body);
  return {Outcome::kPermanent,
          common::Error("adapter returned status " + std::to_string(resp->status))};
}

}  // namespace

const RetryDelays& DefaultRetryDelays() {
  using std::chrono::seconds;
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
  for (std::size_t i = 0;; ++i) {
    if (auto err = ctx.Err()) return *err;
    if (std::chrono::system_clock::now() > not_after.instant) {
      return common::Error("event expired (past not-after time)");
    }
    auto attempt =
        SubmitToAdapter(ctx, client, adapter_url, event_id, operation, not_after, data, log);
    if (attempt.outcome == Outcome::kSuccess) {
      if (i > 0) {
        log.Info("Adapter submission succeeded after retry", kModule, "event_id", event_id,
                 "adapter_url", adapter_url, "successful_attempt", i + 1);
      }
      return {};
    }
    if (attempt.outcome == Outcome::kPermanent) return *attempt.error;
    if (i >= delays.size()) return Wrap("max retries exceeded", *attempt.error);
    const auto delay = delays[i];
    if (std::chrono::system_clock::now() + delay > not_after.instant) {
      return Wrap("retry backoff would exceed not-after deadline", *attempt.error);
    }
    log.Warn("Adapter submission failed, retrying", kModule, "event_id", event_id, "adapter_url",
             adapter_url, "error", attempt.error->Text(), "retry_in", delay, "retry_attempt",
             i + 1);
    if (ctx.WaitFor(delay)) return *ctx.Err();
  }
}

}  // namespace bridge::command
