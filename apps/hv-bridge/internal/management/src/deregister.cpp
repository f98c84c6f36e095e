/*
 * Carries out a deregister order by running one fixed sequence: read the headers, tell the
 * adapters, delete key material, data and settings, report, then ask for a stop. Every step works
 * from the options the handler holds in memory, so deleting the config file midway takes nothing
 * away from later steps. A failing step is logged as a warning and the sequence goes on, which
 * leaves as little as possible behind on the host. The order matters at both ends: the headers
 * must be read before their file goes, and the stop must come last.
 */
#include <unistd.h>

#include <cerrno>

#include "bridge/management/management.hpp"
#include "common/utils/data_dir.hpp"
#include "common/utils/pki_cleanup.hpp"
#include "core/os_error.hpp"

namespace bridge::management {

namespace {

constexpr std::string_view kModule = "management";
constexpr mode_t kMarkerDirMode = 0700;

class DeregisterHandler final : public Handler {
 public:
  DeregisterHandler(DeregisterOptions opts, std::shared_ptr<common::logger::Interface> log)
      : opts_(std::move(opts)), log_(std::move(log)) {}

  // Returns `{}` whatever the steps ran into, so a caller learns about failed removals from the
  // log and not from the result.
  common::Result<RawJSON> Handle(const common::Context& ctx, const event::ParsedEvent& event,
                                 const std::vector<RawJSON>& /*parameters*/) override {
    log_->Info("deregister handler running", kModule, "event_id", event.ID);
    // The report to the cloud carries the header file's entries, and the
    // file is one of the things removed below.
    const auto headers = SnapshotHeaders();

    // Adapters are told while the certificates and settings are still on disk.
    ForwardToAdapters(ctx, event);
    const auto& cfg = opts_.Config;
    common::utils::CleanupPKIFiles({cfg.PKI.CA, cfg.PKI.Cert, cfg.PKI.Key}, *log_, kModule);
    // With no data directory configured there is nothing to remove and no place for a marker, so
    // both are skipped.
    if (!cfg.DataDir.empty()) RemoveDataDir(cfg.DataDir);
    RemoveFile(opts_.ConfigPath, "Removed config file", "Failed to remove config file");
    RemoveFile(cfg.CloudCerts, "Removed cloud certs", "Failed to remove cloud certs");
    RemoveFile(opts_.HeadersPath, "Removed headers file", "Failed to remove headers file");
    if (!opts_.RegistrationTokenPath.empty()) RemoveToken(opts_.RegistrationTokenPath);

    auto result = RawJSON::From("{}").value();
    // Sent before the stop, which ends every request the service makes.
    if (opts_.Report) (void)opts_.Report(ctx, event, result, headers);
    if (opts_.Shutdown) {
      log_->Info("Requesting shutdown due to deregister", kModule, "event_id", event.ID);
      opts_.Shutdown();
    }
    return result;
  }

  // True exactly when Handle sends the report itself, so the caller can tell that success has
  // already been reported.
  bool ReportsOwnSuccess() const override { return static_cast<bool>(opts_.Report); }

 private:
  // Without a report function nobody would use the entries, so the file is not read. A file that
  // fails to load gives an empty map, and the report is still sent.
  common::httputil::HeaderMap SnapshotHeaders() const {
    if (!opts_.Report) return {};
    auto headers = common::httputil::LoadHeadersFromPath(opts_.HeadersPath);
    if (!headers) {
      log_->Warn("Failed to load headers for management submission", kModule, "error",
                 headers.error().Text());
      return {};
    }
    return *headers;
  }

  // Checks run from cheap to costly for each adapter, and a failure moves on to the next one, so
  // one dead adapter does not keep the others from hearing about it.
  void ForwardToAdapters(const common::Context& ctx, const event::ParsedEvent& event) const {
    for (const auto& [name, url] : opts_.Config.Adapters) {
      if (url.empty()) {
        log_->Warn("Adapter has empty URL, skipping", kModule, "adapter", name);
      } else if (!opts_.Forward) {
        log_->Warn("No forward function configured, skipping adapter", kModule, "adapter", name);
      } else if (auto ok = opts_.Forward(ctx, url, event); !ok) {
        log_->Warn("Failed to forward deregister to adapter", kModule, "adapter", name, "error",
                   ok.error().Text());
      } else {
        log_->Info("Forwarded deregister to adapter", kModule, "adapter", name);
      }
    }
  }

  void RemoveDataDir(const std::string& dir) const {
    if (auto ok = common::utils::RemoveDataDir(dir); !ok) {
      log_->Warn("Failed to remove data dir", kModule, "path", dir, "error", ok.error().Text());
    } else {
      log_->Info("Removed data dir", kModule, "path", dir);
    }
    // The marker is attempted even when the removal above failed. The clock can be replaced
    // through the options, which lets a test fix the time written.
    const auto now = opts_.Now ? opts_.Now() : std::chrono::system_clock::now();
    const std::string marker = common::utils::DeregisterMarkerPath(dir);
    if (auto ok = common::utils::WriteDeregisterMarker(dir, kMarkerDirMode, now); !ok) {
      log_->Warn("Failed to create deregister marker", kModule, "path", marker, "error",
                 ok.error().Text());
    } else {
      log_->Info("Created deregister marker", kModule, "path", marker);
    }
  }

  // unlink never follows a link at the path, and leaves a directory alone.
  void RemoveFile(const std::string& path, std::string_view done, std::string_view failed) const {
    if (::unlink(path.c_str()) != 0) {
      // errno is copied at once because building the log text may overwrite it.
      const int err = errno;
      log_->Warn(failed, kModule, "path", path, "error",
                 common::PathError("remove", path, err).Text());
    } else {
      log_->Info(done, kModule, "path", path);
    }
  }

  // Differs from RemoveFile in that a missing token is normal and logs nothing; ENOENT there is a
  // warning.
  void RemoveToken(const std::string& path) const {
    if (::unlink(path.c_str()) == 0) {
      log_->Info("Removed registration token", kModule, "path", path);
    } else if (const int err = errno; err != ENOENT) {
      log_->Warn("Failed to remove registration token", kModule, "path", path, "error",
                 common::PathError("remove", path, err).Text());
    }
  }

  DeregisterOptions opts_;
  std::shared_ptr<common::logger::Interface> log_;
};

}  // namespace

std::shared_ptr<Handler> NewDeregisterHandler(DeregisterOptions options,
                                              std::shared_ptr<common::logger::Interface> log) {
  return std::make_shared<DeregisterHandler>(std::move(options), std::move(log));
}

}  // namespace bridge::management
