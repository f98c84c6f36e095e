/*
 * Runs the deregistration and recognises the events that ask for it. IsDeregisterEvent is a pure
 * test on the raw event bytes, while Handler::Handle does the work on the calling thread, in a
 * fixed order: PKI files, data directory, marker, config file, shutdown request. A failed step is
 * logged as a warning and the next one still runs, so the caller gets success either way. The only
 * state is the options and the logger given at construction.
 */
#include "adapter/deregister/deregister.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/protocol/json_object.hpp"
#include "common/utils/data_dir.hpp"
#include "core/os_error.hpp"

namespace adapter::deregister {

namespace {

constexpr std::string_view kModule = "lifecycle";

// Whether an object's operation member, read as a text field, is exactly
// "deregister"; a member of another type rules the object out.
bool OperationIsDeregister(std::string_view object) {
  auto obj = common::protocol::JSONObject::Parse(object, "deregister event");
  if (!obj.ok()) return false;
  std::string operation;
  if (obj->Text("operation", operation)) return false;
  return operation == "deregister";
}

}  // namespace

bool IsDeregisterEvent(std::string_view data) {
  auto obj = common::protocol::JSONObject::Parse(data, "deregister event");
  if (!obj.ok()) return false;
  // The nested object is tried first, but a payload that does not match decides nothing:
  // {"payload":{"operation":"other"},"operation":"deregister"} still counts through the top level
  // below.
  if (auto payload = obj->Find("payload"); payload &&
                                           common::protocol::JSONKind(*payload) == "object" &&
                                           OperationIsDeregister(*payload)) {
    return true;
  }
  return OperationIsDeregister(data);
}

Handler::Handler(Options options, std::shared_ptr<common::logger::Interface> log)
    : options_(std::move(options)), log_(std::move(log)) {
  // Handle calls Clock without a check, so an unset one is filled in here once.
  if (!options_.Clock) options_.Clock = [] { return std::chrono::system_clock::now(); };
}

std::shared_ptr<Handler> NewHandler(Options options,
                                    std::shared_ptr<common::logger::Interface> log) {
  return std::make_shared<Handler>(std::move(options), std::move(log));
}

common::Status Handler::Handle(const std::string& eventID) {
  const auto& cfg = options_.Config;
  log_->Info("Deregister handler running", kModule, "event_id", eventID);

  log_->Info("Cleaning up adapter PKI (NOT touching CorvaneCA)", kModule, "corvane_ca",
             cfg.CorvaneCA);
  common::utils::CleanupPKIFiles({cfg.PKI.CA, cfg.PKI.Cert, cfg.PKI.Key}, *log_, kModule,
                                 options_.ProtectedCA);

  if (!cfg.DataDir.empty()) {
    if (auto removed = common::utils::RemoveDataDir(cfg.DataDir); !removed) {
      log_->Warn("Failed to remove data dir", kModule, "path", cfg.DataDir, "error",
                 removed.error().Text());
    } else {
      log_->Info("Removed data dir", kModule, "path", cfg.DataDir);
    }
    const std::string marker = common::utils::DeregisterMarkerPath(cfg.DataDir);
    // The marker goes into the directory just removed, so it must come after the removal, which
    // would otherwise delete it too. It is tried even when the removal failed.
    if (auto written =
            common::utils::WriteDeregisterMarker(cfg.DataDir, kMarkerDirMode, options_.Clock());
        !written) {
      log_->Warn("Failed to create deregister marker", kModule, "path", marker, "error",
                 written.error().Text());
    } else {
      log_->Info("Created deregister marker", kModule, "path", marker);
    }
  }

  if (!options_.ConfigPath.empty()) {
    // unlink removes a link itself, never what it points to.
    if (::unlink(options_.ConfigPath.c_str()) != 0) {
      log_->Warn("Failed to remove config file", kModule, "path", options_.ConfigPath, "error",
                 common::PathError("remove", options_.ConfigPath, errno).Text());
    } else {
      log_->Info("Removed config file", kModule, "path", options_.ConfigPath);
    }
  }

  if (options_.Shutdown) {
    log_->Info("Requesting shutdown due to deregister", kModule, "event_id", eventID);
    // Last on purpose: the marker and the file removals are done before the service is asked to
    // stop.
    options_.Shutdown();
  }
  return {};
}

}  // namespace adapter::deregister
