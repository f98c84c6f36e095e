/*
 * Produces the files that the two services of a bridge host start from. WriteConfigs is the
 * driver: it takes or generates one PKI set, then hands the Writer the PKI files of both services,
 * the cloud certificates, token and headers, the log directories and last the two YAML files. The
 * first failure stops it, and what was written before stays. The two generators only build text,
 * and each puts the other service's port into a URL, so both must get the same options.
 */
#include <filesystem>

#include "bridgecli/config/config.hpp"
#include "common/config/yaml.hpp"
#include "common/httputil/headers_file.hpp"
#include "core/strings.hpp"
#include "platform/http/url.hpp"

namespace bridgecli::config {
namespace {

using common::Error;
using common::Result;
using common::Status;

constexpr const char* kDatabasePort = "8081";

std::string Parent(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// Five arguments in a row are strings, so a swapped pair would still compile; keep the order CA,
// certificate, key, data directory, log directory.
common::config::CommonConfig CommonPart(std::int64_t port, const std::string& ca,
                                        const std::string& cert, const std::string& key,
                                        const std::string& data_dir, const std::string& log_dir) {
  common::config::CommonConfig c;
  c.Server.Host = "localhost";
  c.Server.Port = static_cast<int>(port);
  c.PKI = {ca, cert, key};
  c.DataDir = data_dir;
  c.Logging = {log_dir, "info"};
  return c;
}

}  // namespace

Paths DefaultPaths() { return DefaultPathsUnder(""); }

// The root is put in front as plain text: "/tmp/t" gives "/tmp/t/etc/halvern", and the empty root
// gives the real absolute paths. It should not end in a slash.
Paths DefaultPathsUnder(const std::string& root) {
  const std::string etc = root + "/etc/halvern";
  const std::string bridge = etc + "/hv-bridge";
  const std::string adapter = etc + "/kx-adapter";
  Paths p;
  p.BridgeConfigFile = bridge + "/hv-bridge.yaml";
  p.CloudCertsFile = bridge + "/client.cert";
  p.RegistrationTokenFile = bridge + "/registration-token";
  p.HeadersFile = bridge + "/headers.yaml";
  p.AdapterConfigFile = adapter + "/kx-adapter.yaml";
  p.BridgeCAFile = bridge + "/ssl/ca.crt";
  p.BridgeCertFile = bridge + "/ssl/server.crt";
  p.BridgeKeyFile = bridge + "/ssl/server.key";
  p.AdapterCAFile = adapter + "/ssl/ca.crt";
  p.AdapterCertFile = adapter + "/ssl/server.crt";
  p.AdapterKeyFile = adapter + "/ssl/server.key";
  p.InstallDir = etc;
  p.LogRoot = root + "/var/log";
  p.BridgeLogDir = root + "/var/log/halvern/hv-bridge";
  p.AdapterLogDir = root + "/var/log/halvern/kx-adapter";
  p.BridgeDataDir = root + "/opt/halvern/hv-bridge/data";
  p.AdapterDataDir = root + "/opt/halvern/kx-adapter/data";
  return p;
}

Status ValidateURL(const std::string& value, const std::string& name, const std::string& example) {
  auto url = platform::http::ParseUrl(value);
  // Parsing alone is not enough, so scheme and host are tested too. All three failures give the
  // same message, and the parser's own error is dropped.
  if (!url || url->scheme.empty() || url->host.empty()) {
    return Error(name + " must be a valid URL (e.g., " + example + ")");
  }
  return {};
}

Result<std::string> DeriveCorvaneDBURL(const std::string& text) {
  auto url = platform::http::ParseUrl(text);
  if (!url) return common::Wrap("invalid kx-url", url.error());
  if (url->scheme.empty() || url->host.empty()) {
    return Error("invalid kx-url: parse " + common::Quote(text) + ": missing scheme or host");
  }
  // Replace host[:port] inside the authority; everything else stays as written.
  const std::size_t start = text.find("//") + 2;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  std::size_t host_at = text.rfind('@', end);
  host_at = host_at == std::string::npos || host_at < start ? start : host_at + 1;
  // A colon in the host name means an IPv6 address, which needs its brackets back: "::1" becomes
  // "[::1]:8081". Without them the port would run into the address.
  const bool ipv6 = url->hostname.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + url->hostname + "]" : url->hostname;
  return text.substr(0, host_at) + host + ":" + kDatabasePort + text.substr(end);
}

Result<std::string> GenerateHvBridgeConfig(const bundle::Bundle& b, const InitOptions& options) {
  const Paths& p = options.Layout;
  common::config::HvBridgeConfig c;
  // Assigning through the base reference fills only the shared part; the fields of this service
  // follow below.
  static_cast<common::config::CommonConfig&>(c) =
      CommonPart(options.BridgePort, p.BridgeCAFile, p.BridgeCertFile, p.BridgeKeyFile,
                 p.BridgeDataDir, p.BridgeLogDir);
  c.ClientID = b.ClientID;
  c.BridgeID = b.BridgeID;
  c.URLs = {b.Urls.RegistrationURL, b.Urls.SSEURL, b.Urls.ResponseURL};
  // The bundle's KxID is the key under which the adapter is listed, and the port must be the one
  // kx-adapter is configured with.
  c.Adapters[b.KxID] =
      "https://localhost:" + std::to_string(options.AdapterPort) + "/bridge/v1/event";
  // A path, not the certificate text; WriteConfigs writes the text to this same path.
  c.CloudCerts = p.CloudCertsFile;
  c.HeadersPath = p.HeadersFile;
  return common::config::MarshalYAML(c);
}

Result<std::string> GenerateKxAdapterConfig(const bundle::Bundle& b, const InitOptions& options) {
  const Paths& p = options.Layout;
  common::config::KxAdapterConfig c;
  static_cast<common::config::CommonConfig&>(c) =
      CommonPart(options.AdapterPort, p.AdapterCAFile, p.AdapterCertFile, p.AdapterKeyFile,
                 p.AdapterDataDir, p.AdapterLogDir);
  // An explicit database URL is used as given. Otherwise it is derived from the server URL of the
  // options, or from the bundle's kx-url when that is empty too.
  if (!options.CorvaneDBURL.empty()) {
    c.CorvaneDB = options.CorvaneDBURL;
  } else {
    auto db =
        DeriveCorvaneDBURL(options.CorvaneServerURL.empty() ? b.KxURL : options.CorvaneServerURL);
    if (!db) return common::Wrap("failed to derive corvanedb URL from kx-url", db.error());
    c.CorvaneDB = *db;
  }
  c.CorvaneCA = options.KxCAPath;
  c.Bridge.SubmitURL =
      "https://localhost:" + std::to_string(options.BridgePort) + "/bridge/v1/submit";
  return common::config::MarshalYAML(c);
}

Status WritePKI(Writer& writer, const pki::Bundle& set, const std::string& ca_path,
                const std::string& cert_path, const std::string& key_path,
                const std::string& owner) {
  // Only the CA file's directory is created, before any file goes into it, so the certificate and
  // key paths should lie in the same directory.
  if (auto st = writer.CreateSSLDir(Parent(ca_path), owner); !st) return st;
  if (auto st = writer.WriteFile(ca_path, set.CACertificate, owner, FileMode::kKeepExisting); !st) {
    return st;
  }
  if (auto st = writer.WriteFile(cert_path, set.Certificate, owner, FileMode::kKeepExisting); !st) {
    return st;
  }
  // The key alone is written as a secret, which forces mode 0600 even over an existing file with a
  // wider mode.
  return writer.WriteFile(key_path, set.PrivateKey, owner, FileMode::kSecret);
}

Status WriteConfigs(const bundle::Bundle& b, Writer& writer, const InitOptions& options,
                    const pki::System& sys) {
  const Paths& p = options.Layout;
  pki::Bundle set;
  // A supplied set is used as it is, and DNSNames then has no effect. Either way both services
  // receive the same CA, certificate and key.
  if (options.PKI) {
    set = *options.PKI;
  } else {
    auto generated = pki::GenerateWithDNSNames(options.DNSNames, sys);
    if (!generated) return common::Wrap("failed to generate PKI", generated.error());
    set = std::move(*generated);
  }
  if (auto st =
          WritePKI(writer, set, p.BridgeCAFile, p.BridgeCertFile, p.BridgeKeyFile, kBridgeUser);
      !st) {
    return st;
  }
  if (auto st =
          WritePKI(writer, set, p.AdapterCAFile, p.AdapterCertFile, p.AdapterKeyFile, kAdapterUser);
      !st) {
    return st;
  }
  if (auto st =
          writer.WriteFile(p.CloudCertsFile, b.CloudCerts, kBridgeUser, FileMode::kKeepExisting);
      !st) {
    return st;
  }
  // The token is optional in the bundle; when it is missing the file is still written, with no
  // content.
  if (auto st = writer.WriteFile(p.RegistrationTokenFile, b.RegistrationToken, kBridgeUser,
                                 FileMode::kSecret);
      !st) {
    return st;
  }
  // Validate refuses a bundle without headers, but one that was only decoded may lack them; it
  // then gets an empty map.
  auto headers =
      common::httputil::MarshalHeadersYAML(b.Headers.value_or(common::httputil::HeaderMap{}));
  if (!headers) return common::Wrap("failed to marshal headers", headers.error());
  if (auto st = writer.WriteFile(p.HeadersFile, *headers, kBridgeUser, FileMode::kSecret); !st) {
    return st;
  }
  if (auto st = writer.CreateDir(p.BridgeLogDir, kBridgeUser); !st) return st;
  if (auto st = writer.CreateDir(p.AdapterLogDir, kAdapterUser); !st) return st;
  auto bridge = GenerateHvBridgeConfig(b, options);
  if (!bridge) return bridge.error();
  if (auto st = writer.WriteFile(p.BridgeConfigFile, *bridge, kBridgeUser, FileMode::kKeepExisting);
      !st) {
    return st;
  }
  // A database URL that cannot be derived ends the run here, after the bridge's configuration has
  // been handed to the writer.
  auto adapter = GenerateKxAdapterConfig(b, options);
  if (!adapter) return adapter.error();
  return writer.WriteFile(p.AdapterConfigFile, *adapter, kAdapterUser, FileMode::kKeepExisting);
}

}  // namespace bridgecli::config
