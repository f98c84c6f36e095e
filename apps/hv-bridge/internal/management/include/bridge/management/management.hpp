#pragma once

// The operations the cloud addresses to the bridge itself: replacing the
// header file and deregistering the host.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/event/event.hpp"
#include "common/config/config.hpp"
#include "common/httputil/headers_file.hpp"
#include "common/logger/logger.hpp"
#include "common/protocol/protocol.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace bridge::management {

using common::protocol::RawJSON;

// The payload of a management command.
struct Request {
  std::string Version;              // read, not examined
  std::vector<RawJSON> Parameters;  // each element as written
};

// "failed to parse management payload: %w"; a missing payload fails, null
// gives an empty request.
[[nodiscard]] common::Result<Request> Parse(const RawJSON& payload);

class Handler {
 public:
  virtual ~Handler() = default;
  [[nodiscard]] virtual common::Result<RawJSON> Handle(const common::Context& ctx,
                                                       const event::ParsedEvent& event,
                                                       const std::vector<RawJSON>& parameters) = 0;
  // True when a successful Handle has already sent its own report to the
  // cloud, so the caller must not send another.
  [[nodiscard]] virtual bool ReportsOwnSuccess() const { return false; }
};

class Registry {
 public:
  // A later binding of a name replaces an earlier one.
  void Register(std::string name, std::shared_ptr<Handler> handler);
  // The handler, or nullptr.
  [[nodiscard]] std::shared_ptr<Handler> Get(const std::string& name) const;

 private:
  std::map<std::string, std::shared_ptr<Handler>> handlers_;
};

[[nodiscard]] std::shared_ptr<Registry> NewRegistry();

// ---- update_headers

class UpdateHeadersHandler final : public Handler {
 public:
  explicit UpdateHeadersHandler(std::string headers_path);

  [[nodiscard]] common::Result<RawJSON> Handle(const common::Context& ctx,
                                               const event::ParsedEvent& event,
                                               const std::vector<RawJSON>& parameters) override;
  [[nodiscard]] const std::string& HeadersPath() const { return headers_path_; }

  // Replaces the header file in one step (temporary file, fsync, rename);
  // readers see the old or the new file, never a part.
  [[nodiscard]] common::Status AtomicWrite(std::string_view content) const;

 private:
  std::string headers_path_;
};

[[nodiscard]] std::shared_ptr<UpdateHeadersHandler> NewUpdateHeadersHandler(
    std::string headers_path);

// ---- deregister

// Sends the success report of a management command once, with the given
// header-file entries.
using ReportFunc = std::function<common::Status(const common::Context&, const event::ParsedEvent&,
                                                const RawJSON& result,
                                                const common::httputil::HeaderMap& headers)>;
using ForwardFunc = std::function<common::Status(
    const common::Context&, const std::string& adapter_url, const event::ParsedEvent&)>;

struct DeregisterOptions {
  common::config::HvBridgeConfig Config;
  std::string ConfigPath;
  std::string HeadersPath;
  std::string RegistrationTokenPath;
  std::function<void()> Shutdown;
  ForwardFunc Forward;
  // When set, the success is reported through it before Shutdown, with the
  // header file as it was before the removal; the command pool then sends
  // no report of its own.
  ReportFunc Report;
  // The time written into the marker; unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
};

[[nodiscard]] std::shared_ptr<Handler> NewDeregisterHandler(
    DeregisterOptions options, std::shared_ptr<common::logger::Interface> log);

// "update_headers" and "deregister".
[[nodiscard]] std::shared_ptr<Registry> NewDefaultRegistry(
    const std::string& headers_path, DeregisterOptions options,
    std::shared_ptr<common::logger::Interface> log);

}  // namespace bridge::management
