#include "adapter/deregister/deregister.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/utils/data_dir.hpp"
#include "core/os_error.hpp"

namespace adapter::deregister {

namespace {

constexpr std::string_view kModule = "lifecycle";

using nlohmann::json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member for a field: the exactly named one, else the last one whose
// name matches regardless of case.
const json* Member(const json& object, std::string_view key) {
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  const json* folded = nullptr;
  for (const auto& [name, value] : object.items()) {
    if (EqualFold(name, key)) folded = &value;
  }
  return folded;
}

// The object's operation member as a decoder of {operation string} sees it:
// nothing when the member has another type.
bool OperationIsDeregister(const json& object) {
  const json* op = Member(object, "operation");
  return op != nullptr && op->is_string() && op->get_ref<const std::string&>() == "deregister";
}

}  // namespace

bool IsDeregisterEvent(std::string_view data) {
  json doc = json::parse(data, nullptr, false);
  if (!doc.is_object()) return false;
  if (const json* payload = Member(doc, "payload");
      payload != nullptr && payload->is_object() && OperationIsDeregister(*payload)) {
    return true;
  }
  return OperationIsDeregister(doc);
}

Handler::Handler(Options options, std::shared_ptr<common::logger::Interface> log)
    : options_(std::move(options)), log_(std::move(log)) {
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
    options_.Shutdown();
  }
  return {};
}

}  // namespace adapter::deregister
