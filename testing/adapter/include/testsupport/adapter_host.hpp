#pragma once

// kx-adapter run on a host of its own for tests, benchmarks and the road:
// the program in a private mount namespace where /etc/halvern/kx-adapter is
// this host's directory, its configuration as a JSON document (JSON is YAML)
// that a test edits before each start, and its log.
//
//   testsupport::AdapterHost adapter({.pki = &pem_files, .client = ...,
//                                     .corvanedb_url = db.BaseUrl(),
//                                     .corvane_ca_pem = platform.CaPem(),
//                                     .submit_url = bridge.SubmitUrl()});
//   adapter.Config()["pool_size"] = 1;
//   ASSERT_EQ(adapter.Start(KX_ADAPTER_BIN), "");   // waits until /healthz answers
//   adapter.Process()->Signal(SIGTERM);
//   adapter.Entries("service stopped");

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/https_client.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/process.hpp"
#include "testsupport/sandbox.hpp"

namespace testsupport {

struct AdapterHostOptions {
  // The shared CA, certificate and key files (pki.ca, pki.cert, pki.key).
  PemFiles pki;
  // What requests to the adapter's server present: the CA and the shared
  // certificate as PEM text.
  FetchOptions client;
  std::string corvanedb_url;
  // Written to the host's corvane_ca file.
  std::string corvane_ca_pem;
  std::string submit_url;
  std::string log_level = "debug";
};

class AdapterHost {
 public:
  static constexpr const char* kConfigPath = "/etc/halvern/kx-adapter/kx-adapter.yaml";

  explicit AdapterHost(AdapterHostOptions options);
  // Stops a running adapter (SIGTERM, then the process's own kill).
  ~AdapterHost();
  AdapterHost(const AdapterHost&) = delete;
  AdapterHost& operator=(const AdapterHost&) = delete;

  [[nodiscard]] static std::string Unavailable() { return Sandbox::Unavailable(); }

  // The configuration that Start and RunToEnd write: server on 127.0.0.1 and
  // Port(), the PKI files, data and log directories, the database, its CA
  // file, the submit URL, pool and queue sizes 0 (the defaults).
  [[nodiscard]] nlohmann::ordered_json& Config() { return config_; }
  // Variables added to the program's clean environment.
  [[nodiscard]] std::map<std::string, std::string>& Env() { return env_; }
  // Back to the configuration above, without variables.
  void ResetConfig();

  [[nodiscard]] const Sandbox& Box() const { return box_; }
  [[nodiscard]] const PemFiles& Pki() const { return options_.pki; }
  [[nodiscard]] const std::filesystem::path& CorvaneCaFile() const { return corvane_ca_; }
  // The configuration file as the adapter sees it at kConfigPath, here.
  [[nodiscard]] std::filesystem::path ConfigFile() const;
  [[nodiscard]] std::filesystem::path DataDir() const;
  [[nodiscard]] std::filesystem::path LogDir() const;
  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // "https://127.0.0.1:<port><path>"
  [[nodiscard]] std::string Url(const std::string& path) const;
  [[nodiscard]] std::string EventUrl() const { return Url("/bridge/v1/event"); }

  void WriteConfig() const;
  // How the adapter is run (in the namespace, with Env()).
  [[nodiscard]] ProcessOptions Options(const std::string& binary) const;
  // Writes the configuration and runs the adapter to its end.
  [[nodiscard]] ProcessResult RunToEnd(const std::string& binary) const;
  // Writes the configuration, starts the adapter and waits until its server
  // answers. Empty when it serves; otherwise why not (log and stderr).
  [[nodiscard]] std::string Start(
      const std::string& binary,
      std::chrono::milliseconds process_timeout = std::chrono::seconds(60));
  // The running (or ended, not yet released) adapter; null before Start.
  [[nodiscard]] testsupport::Process* Process() const { return process_.get(); }
  // Hands the process over (Wait on it, or drop it to kill it).
  [[nodiscard]] std::unique_ptr<testsupport::Process> Release() { return std::move(process_); }

  // GET with the shared certificate, a 2-second time-out.
  [[nodiscard]] FetchResult Get(const std::string& path) const;

  // kx-adapter.log as text, and its entries with one message.
  [[nodiscard]] std::string Log() const;
  [[nodiscard]] std::vector<nlohmann::ordered_json> Entries(const std::string& message) const;
  bool WaitForEntry(const std::string& message, std::size_t count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  AdapterHostOptions options_;
  Sandbox box_;
  std::filesystem::path corvane_ca_;
  std::uint16_t port_ = 0;
  nlohmann::ordered_json config_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<testsupport::Process> process_;
};

}  // namespace testsupport
