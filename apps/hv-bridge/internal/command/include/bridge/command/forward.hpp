#pragma once

// The bridge's outbound traffic for commands: forwarding to an adapter with
// retries bounded by the command's deadline, and the failure and management
// reports to the cloud with retries of their own.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bridge/management/management.hpp"
#include "common/httpclient/httpclient.hpp"
#include "common/httputil/headers_file.hpp"
#include "common/logger/logger.hpp"
#include "common/protocol/protocol.hpp"
#include "common/timeutil/timeutil.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/result.hpp"

namespace bridge::command {

using common::httpclient::Client;
using common::protocol::RawJSON;

// Delay i is waited after failed attempt i; when they are used up the
// operation gives up, so there is one attempt more than there are delays.
using RetryDelays = std::vector<common::Duration>;

// 1 s, 5 s, 10 s, 20 s, then 30 s five times: at most 10 attempts and 186 s
// of waiting.
[[nodiscard]] const RetryDelays& DefaultRetryDelays();

// Posts the command to the adapter as an AdapterRequest until it answers 200
// or 202. Only transport failures are retried, never past not_after; the
// error says why the forwarding ended.
[[nodiscard]] common::Status SubmitToAdapterWithRetry(
    const common::Context& ctx, const Client& client, const std::string& adapter_url,
    const RawJSON& data, const common::timeutil::Time& not_after, common::logger::Interface& log,
    const std::string& event_id, const std::string& operation,
    const RetryDelays& delays = DefaultRetryDelays());

// A "response" report of a failed command (success false, an ErrorData of
// the kind and the message). Transport failures and the answers 401, 403 and
// 503 are retried; the header file is read again for every attempt.
[[nodiscard]] common::Status SubmitFailureToCloud(
    const common::Context& ctx, const Client& client, const std::string& submission_url,
    const std::string& event_id, const std::string& error_type, const std::string& error_message,
    const std::string& headers_path, common::logger::Interface& log,
    const RetryDelays& delays = DefaultRetryDelays());

// A "management" report: the result when success is set, else an ErrorData.
[[nodiscard]] common::Status SubmitManagementToCloud(
    const common::Context& ctx, const Client& client, const std::string& submission_url,
    const std::string& event_id, const std::string& operation, bool success, const RawJSON& result,
    const std::string& error_type, const std::string& error_message,
    const std::string& headers_path, common::logger::Interface& log,
    const RetryDelays& delays = DefaultRetryDelays());

// The report function of the deregistration: one management success report
// with the header entries it is given, logged as the pool logs its reports.
// An empty submission URL only logs a warning.
[[nodiscard]] management::ReportFunc NewManagementSuccessReporter(
    Client client, std::string submission_url, std::shared_ptr<common::logger::Interface> log);

}  // namespace bridge::command
