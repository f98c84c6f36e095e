#pragma once

// A bridge host for tests, benchmarks and the demo: the shared CA with the
// certificate that the bridge and its adapters present, the fake cloud, and
// hv-bridge run in a private mount namespace where /etc/halvern/hv-bridge is
// the host's own directory.
//
//   testsupport::BridgeHost host;
//   if (auto why = host.Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   host.WriteConfig(host.Settings());
//   auto bridge = host.Start(HV_BRIDGE_BIN);
//   ASSERT_TRUE(host.WaitForLog("hv-bridge starting", 10s));
//   host.Get("/healthz");

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/fake_cloud.hpp"
#include "testsupport/https_client.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/process.hpp"
#include "testsupport/sandbox.hpp"

namespace testsupport {

// The keys of hv-bridge.yaml a test usually varies; Yaml() writes them all.
struct BridgeSettings {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string ca, cert, key;
  std::string data_dir, log_dir;
  std::string log_level = "debug";
  std::string bridge_id = "bridge-1";
  std::string registration_url, sse_url, submission_url;
  std::map<std::string, std::string> adapters;
  std::string cloud_certs;
  std::string headers_path;
  std::string sse_timeout, sse_idle_timeout;
  int sse_max_line_bytes = 0;

  [[nodiscard]] std::string Yaml() const;
};

class BridgeHost {
 public:
  BridgeHost();
  ~BridgeHost();
  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;

  // Empty when hv-bridge can be run with its fixed paths moved; else why not.
  [[nodiscard]] static std::string Unavailable() { return Sandbox::Unavailable(); }

  [[nodiscard]] FakeCloud& Cloud() { return *cloud_; }
  [[nodiscard]] const FakeCloud& Cloud() const { return *cloud_; }
  [[nodiscard]] const CertificateAuthority& Ca() const { return ca_; }
  // The certificate the bridge presents; adapters present the same one.
  [[nodiscard]] const Leaf& Shared() const { return leaf_; }
  [[nodiscard]] const PemFiles& Pki() const { return pki_; }

  // /etc/halvern/hv-bridge as the bridge sees it, here.
  [[nodiscard]] std::filesystem::path EtcDir() const;
  [[nodiscard]] std::filesystem::path LogDir() const;
  [[nodiscard]] std::filesystem::path DataDir() const;
  [[nodiscard]] std::uint16_t Port() const { return port_; }
  [[nodiscard]] std::string BaseUrl() const;

  // Settings that reach this host's cloud with this host's files.
  [[nodiscard]] BridgeSettings Settings() const;
  void WriteConfig(const BridgeSettings& s) const;
  void WriteConfigText(const std::string& yaml) const;
  // A file below /etc/halvern/hv-bridge (the registration token, the header file).
  std::filesystem::path WriteEtcFile(const std::string& name, const std::string& content,
                                     mode_t mode = 0600) const;

  // Starts hv-bridge with a clean environment plus env (and arguments,
  // which it refuses).
  [[nodiscard]] std::unique_ptr<Process> Start(
      const std::string& binary, const std::map<std::string, std::string>& env = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(60),
      const std::vector<std::string>& args = {}) const;
  // Runs it to the end.
  [[nodiscard]] ProcessResult Run(const std::string& binary,
                                  const std::map<std::string, std::string>& env = {},
                                  const std::vector<std::string>& args = {}) const;

  // Requests to the bridge's server with the shared certificate.
  [[nodiscard]] FetchResult Get(const std::string& path) const;
  [[nodiscard]] FetchResult Post(const std::string& path, const std::string& body) const;
  [[nodiscard]] FetchOptions ClientOptions() const;
  // True once the bridge's server answers GET /healthz.
  bool WaitForServing(std::chrono::milliseconds timeout) const;

  // Entries of hv-bridge.log, in order.
  [[nodiscard]] std::vector<nlohmann::json> Log() const;
  [[nodiscard]] std::vector<nlohmann::json> LogWith(const std::string& message) const;
  bool WaitForLog(const std::string& message, std::chrono::milliseconds timeout,
                  std::size_t count = 1) const;

 private:
  Sandbox box_;
  CertificateAuthority ca_ = CertificateAuthority::Create("Bridge Host CA");
  Leaf leaf_;
  PemFiles pki_;
  std::unique_ptr<FakeCloud> cloud_;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
