#pragma once

// The adapter's one way back to the bridge: every outcome of an accepted
// command leaves as one AdapterResponse posted to the bridge's submit URL,
// retried a fixed number of times on server errors and transport failures.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/httpclient/httpclient.hpp"
#include "common/logger/logger.hpp"
#include "common/protocol/protocol.hpp"
#include "common/service/retry.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace adapter::submitter {

inline constexpr int kDefaultRetryCount = 2;
inline constexpr std::chrono::nanoseconds kDefaultRetryDelay = std::chrono::seconds(10);

struct Config {
  std::string URL;
  // Unset: a client of its own (httpclient::NewDefault).
  std::optional<common::httpclient::Client> HTTPClient;
  int RetryCount = 0;                      // 0: 2 retries
  std::chrono::nanoseconds RetryDelay{0};  // 0: 10 seconds
};

// Holds nothing that changes, so any number of callers share one.
class Submitter {
 public:
  Submitter(Config config, std::shared_ptr<common::logger::Interface> log);

  [[nodiscard]] const Config& Settings() const { return config_; }

  // One response with retries; ctx bounds the whole submission, waits included.
  [[nodiscard]] common::Status Submit(const common::Context& ctx,
                                      const common::protocol::AdapterResponse& response) const;

  [[nodiscard]] common::Status SubmitSuccess(const common::Context& ctx, const std::string& eventID,
                                             const std::string& operation,
                                             common::protocol::RawJSON data) const;
  [[nodiscard]] common::Status SubmitManagement(const common::Context& ctx,
                                                const std::string& eventID,
                                                const std::string& operation,
                                                common::protocol::RawJSON data) const;
  [[nodiscard]] common::Status SubmitFailure(const common::Context& ctx, const std::string& eventID,
                                             const std::string& operation,
                                             std::string_view errorType,
                                             std::string_view message) const;
  [[nodiscard]] common::Status SubmitManagementFailure(const common::Context& ctx,
                                                       const std::string& eventID,
                                                       const std::string& operation,
                                                       std::string_view errorType,
                                                       std::string_view message) const;

 private:
  [[nodiscard]] common::service::Attempt<void> DoSubmit(const common::Context& ctx,
                                                        const std::string& body) const;
  [[nodiscard]] common::Status Send(const common::Context& ctx, const std::string& eventID,
                                    const std::string& operation, std::string_view type,
                                    bool success, common::protocol::RawJSON data) const;

  Config config_;
  std::optional<common::Error> client_error_;  // why the default client could not be made
  std::shared_ptr<common::logger::Interface> log_;
};

[[nodiscard]] std::shared_ptr<Submitter> New(Config config,
                                             std::shared_ptr<common::logger::Interface> log);

}  // namespace adapter::submitter
