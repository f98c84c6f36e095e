/*
 * Installs a certificate set in stages, so that it can still be backed out until the cloud has
 * answered. Renew and Update differ only in where the set comes from; both pass it to Apply, which
 * connects to systemd, loads the config and fills an ApplyDeps for ApplyWithDeps. A failure up to
 * and including the report removes the staged files, while a failed stop or rename keeps them,
 * because the cloud has by then accepted the new certificate.
 */
#include "bridgecli/pkiops/pkiops.hpp"

#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/config/config.hpp"
#include "common/httputil/headers_file.hpp"
#include "common/protocol/protocol.hpp"
#include "common/tlsconfig/tlsconfig.hpp"
#include "core/signal_context.hpp"
#include "platform/http/url.hpp"

namespace bridgecli::pkiops {
namespace {

using common::Error;
using common::Status;

constexpr const char* kEnvPrefix = "HV_BRIDGE";

struct StagedFile {
  // The live name; the staged name is derived from it with Staged.
  std::string path;
  std::string owner;
};

// The six live PKI files in their fixed order.
std::vector<StagedFile> CertFinalPaths(const config::Paths& p) {
  // Activation and cleanup both walk this list, so a file that WriteTempCerts stages must also
  // appear here, or it would be neither moved into place nor removed.
  return {{p.BridgeCAFile, config::kBridgeUser},     {p.BridgeCertFile, config::kBridgeUser},
          {p.BridgeKeyFile, config::kBridgeUser},    {p.AdapterCAFile, config::kAdapterUser},
          {p.AdapterCertFile, config::kAdapterUser}, {p.AdapterKeyFile, config::kAdapterUser}};
}

// Appends to the whole path, so "ssl/a.pem" becomes "ssl/a.pem.new" and stays in the directory of
// the live file.
std::string Staged(const std::string& path) { return path + kStagingSuffix; }

std::string Dir(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// Writes the same set twice, once for each service's user. It stops at the first failure and may
// leave some files staged; the caller cleans those up.
Status WriteTempCerts(const ApplyDeps& d) {
  const auto& p = d.Paths;
  if (auto st = config::WritePKI(*d.Writer, d.PKI, Staged(p.BridgeCAFile), Staged(p.BridgeCertFile),
                                 Staged(p.BridgeKeyFile), config::kBridgeUser);
      !st) {
    return st;
  }
  return config::WritePKI(*d.Writer, d.PKI, Staged(p.AdapterCAFile), Staged(p.AdapterCertFile),
                          Staged(p.AdapterKeyFile), config::kAdapterUser);
}

Status ActivateTempCerts(const ApplyDeps& d) {
  // The first failed rename ends the loop: files earlier in the list are already live, that one
  // and the later ones still carry the suffix.
  for (const auto& f : CertFinalPaths(d.Paths)) {
    if (auto st = d.Writer->RenameFile(Staged(f.path), f.path); !st) return st;
  }
  return {};
}

void CleanupTempCerts(const ApplyDeps& d) {
  // Results are dropped because this also runs after a partial write, when some names may not
  // exist, and the caller already has the error worth reporting.
  for (const auto& f : CertFinalPaths(d.Paths)) (void)d.Writer->RemoveFile(Staged(f.path));
}

// Names the directories of the two CA files, which covers the certificates and keys only as long
// as each service keeps its three files together.
Error TempCertRecoveryError(const std::string& message, const ApplyDeps& d, const Error& cause) {
  return common::Wrap(message + "; " + kStagingSuffix + " files remain in " +
                          Dir(d.Paths.BridgeCAFile) + " and " + Dir(d.Paths.AdapterCAFile) +
                          " for manual recovery",
                      cause);
}

// Each service in order; the first failure ends it.
Status ForEachService(const common::Context& ctx, service::Manager& m, bool start) {
  // The service names are the same strings as the service users. If the second stop fails, the
  // first service stays stopped.
  for (const char* name : {config::kBridgeUser, config::kAdapterUser}) {
    auto st = start ? m.Start(ctx, name) : m.Stop(ctx, name);
    if (!st) {
      return common::Wrap(
          std::string(start ? "failed to start service " : "failed to stop service ") + name,
          st.error());
    }
  }
  return {};
}

// Connects and loads the config before anything is staged or sent, so a failure in either leaves
// the live files alone. The manager and writer are locals that deps only points to, and they
// outlive the call.
Status Apply(pki::Bundle set) {
  common::SignalContext signals(common::Context::Background());
  service::SystemdManager manager;  // closes its connection when it goes
  if (auto st = manager.Connect(signals.Ctx()); !st) return st;
  const config::Paths paths = config::DefaultPaths();
  auto cfg = common::config::LoadHvBridgeConfig(paths.BridgeConfigFile, kEnvPrefix);
  if (!cfg) return common::Wrap("failed to load hv-bridge config", cfg.error());
  config::FilesystemWriter writer(paths);
  ApplyDeps deps;
  deps.Manager = &manager;
  deps.Writer = &writer;
  deps.Paths = paths;
  deps.Config = std::move(*cfg);
  deps.PKI = std::move(set);
  return ApplyWithDeps(signals.Ctx(), deps);
}

}  // namespace

common::Result<common::httpclient::Client> BuildHTTPClient(
    const common::config::HvBridgeConfig& config, std::chrono::milliseconds connect_limit,
    std::chrono::milliseconds answer_limit) {
  auto tls =
      common::tlsconfig::ClientTLSWithRootCA(config.CloudCerts, config.PKI.Cert, config.PKI.Key,
                                             true, config.TLSMinVersion, config.CipherSuites);
  if (!tls) return common::Wrap("failed to build mTLS client", tls.error());
  // The second limit is the sum, by default 30 s + 60 s = 90 s, so a handshake that uses up its
  // own limit still leaves the full answer limit.
  auto client = common::httpclient::New(
      *tls, {common::httpclient::WithTLSHandshakeTimeout(connect_limit),
             common::httpclient::WithTimeout(connect_limit + answer_limit)});
  if (!client) return common::Wrap("failed to build mTLS client", client.error());
  return client;
}

Status SubmitCertToCloud(const common::Context& ctx, const common::httpclient::Client& client,
                         const pki::Bundle& set, const common::config::HvBridgeConfig& config,
                         const config::Paths& paths) {
  const nlohmann::ordered_json data_object{{"certificate", set.Certificate}};
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character
  // instead of making dump throw.
  auto data = common::protocol::RawJSON::From(
      data_object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!data) return common::Wrap("failed to marshal certificate data", data.error());
  common::protocol::CloudResponse report;
  report.Type = "cert_renewal";
  report.Complete = true;
  report.Success = true;
  report.Data = std::move(*data);

  common::httpclient::Request request;
  request.method = "POST";
  request.url = config.URLs.SubmissionURL;
  request.body = common::protocol::Marshal(report);
  // The parsed URL is not used further; this only turns a malformed address into its own error
  // before anything is sent.
  if (auto url = platform::http::ParseUrl(request.url); !url) {
    return common::Wrap("failed to create request", url.error());
  }
  // Set before the header file is applied, so that a Content-Type in that file takes precedence
  // over this one.
  request.headers.push_back({"Content-Type", "application/json"});
  auto headers =
      common::httputil::LoadHeadersFromPath(common::config::HeadersFile(config, paths.HeadersFile));
  if (!headers) return common::Wrap("failed to load headers", headers.error());
  common::httputil::ApplyHeaderFile(request.headers, *headers);

  auto response = client.Do(ctx, request);
  if (!response) return common::Wrap("failed to submit certificate renewal", response.error());
  // Other 2xx codes count as refusal too: a 201 ends up here, and its body becomes part of the
  // error.
  if (response->status != 200) {
    return Error("certificate renewal rejected by cloud (HTTP " + std::to_string(response->status) +
                 "): " + response->body);
  }
  return {};
}

Status ApplyWithDeps(const common::Context& ctx, ApplyDeps& d) {
  std::ostream& out = d.Out != nullptr ? *d.Out : std::cout;
  // Comes before staging, so unusable TLS settings return with nothing to clean up. The client is
  // stored in d, and a second call with the same deps reuses it.
  if (!d.HTTPClient) {
    auto client = BuildHTTPClient(d.Config, d.ConnectLimit, d.AnswerLimit);
    if (!client) return client.error();
    d.HTTPClient = std::move(*client);
  }
  out << "Writing new certificate files..." << std::endl;
  if (auto st = WriteTempCerts(d); !st) {
    CleanupTempCerts(d);
    return common::Wrap("failed to write certificate files", st.error());
  }
  out << "Submitting new certificate to cloud..." << std::endl;
  // The last step that can be undone by deleting the staged files; both services are still running
  // on the old set.
  if (auto st = SubmitCertToCloud(ctx, *d.HTTPClient, d.PKI, d.Config, d.Paths); !st) {
    CleanupTempCerts(d);
    return st;
  }
  out << "Stopping services..." << std::endl;
  // From here on the staged files must survive an error: for a generated set they hold the only
  // copy of the private key on disk, and the cloud already expects its certificate.
  if (auto st = ForEachService(ctx, *d.Manager, false); !st) {
    return TempCertRecoveryError("failed to stop services", d, st.error());
  }
  out << "Activating new certificates..." << std::endl;
  // Both services are down during the renames, so neither can load a new certificate together with
  // an old key.
  if (auto st = ActivateTempCerts(d); !st) {
    return TempCertRecoveryError("failed to activate certificates", d, st.error());
  }
  out << "Starting services..." << std::endl;
  // All six renames have succeeded by now, so the error points to the service logs and not to
  // staged files.
  if (auto st = ForEachService(ctx, *d.Manager, true); !st) {
    return common::Wrap(
        "failed to start services; check logs with 'journalctl -u hv-bridge' and 'journalctl -u "
        "kx-adapter'",
        st.error());
  }
  out << "Certificate renewal complete." << std::endl;
  return {};
}

Status Renew(const std::vector<std::string>& dns_names) {
  std::cout << "Generating new certificates..." << std::endl;
  // The set is complete before Apply runs, so a failure here returns before systemd or the cloud
  // is contacted.
  auto set = pki::GenerateWithDNSNames(dns_names);
  if (!set) return common::Wrap("failed to generate new certificates", set.error());
  return Apply(std::move(*set));
}

Status Update(const std::string& ca_path, const std::string& cert_path,
              const std::string& key_path) {
  std::cout << "Loading certificates from files..." << std::endl;
  auto set = pki::LoadFromFiles(ca_path, cert_path, key_path);
  if (!set) return common::Wrap("failed to load certificates", set.error());
  return Apply(std::move(*set));
}

}  // namespace bridgecli::pkiops
