#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/logger/logger.hpp"
#include "common/server/router.hpp"
#include "core/result.hpp"

namespace common::httplog {

// The access and error logs of a service's HTTP router.
struct FileLoggers {
  std::shared_ptr<logger::Interface> Access;
  std::shared_ptr<logger::Interface> Error;
  std::string AccessPath;  // <dir>/<service>-access.log
  std::string ErrorPath;   // <dir>/<service>-error.log
};

struct Options {
  // Header carrying a request id; blank means "X-Request-Id".
  std::string RequestIDHeader;
  // Log "?<raw query>" after the path when the request has a query.
  bool LogQuery = false;
  // Measures the request's latency; unset: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> Clock;
};

// Fails with "log directory is required" when dir is blank; a logger that
// cannot be opened fails as NewLogger does.
[[nodiscard]] Result<FileLoggers> NewFileLoggers(std::string_view level_name,
                                                 std::string_view service, std::string_view dir);

// One "http request" entry per request in the access log, and an
// "http request failed" entry in the error log (when given) for a 5xx.
[[nodiscard]] server::Handler AccessHandler(std::shared_ptr<logger::Interface> access_log,
                                            std::shared_ptr<logger::Interface> error_log,
                                            Options options = {});

// Turns an exception out of the rest of the chain into a "panic recovered"
// error entry and a bare 500 (a response already started stays as it was).
[[nodiscard]] server::Handler PanicHandler(std::shared_ptr<logger::Interface> error_log,
                                           Options options = {});

}  // namespace common::httplog
