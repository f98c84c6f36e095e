/*
 * Sorts failures into those worth another attempt and builds the schedules that Retry asks for
 * each delay, where nullopt ends the loop.
 */
#include "common/service/retry.hpp"

#include "platform/http/client.hpp"

namespace common::service {

bool IsRetryableFailure(const Context& ctx, const Error& err) {
  return err.As<platform::http::TransferError>() != nullptr || ctx.Done() || err.Is(Canceled()) ||
         err.Is(DeadlineExceeded());
}

Schedule DelayTable(std::vector<Duration> delays) {
  return [delays = std::move(delays)](int attempt, const Error&) -> std::optional<Duration> {
    // With two delays, failures 0 and 1 wait and failure 2 gets none, so at most three attempts
    // run.
    if (attempt < 0 || static_cast<std::size_t>(attempt) >= delays.size()) return std::nullopt;
    return delays[static_cast<std::size_t>(attempt)];
  };
}

Schedule FixedDelay(Duration delay, int retries) {
  return [delay, retries](int attempt, const Error&) -> std::optional<Duration> {
    if (attempt >= retries) return std::nullopt;
    return delay;
  };
}

}  // namespace common::service
