#pragma once

// Configuration records of the two services, their loaders with environment
// overrides, the list of applied overrides and the shared validation.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace common::config {

// 0 = not set (TLS 1.2), 0x0303 = TLS 1.2, 0x0304 = TLS 1.3.
using TLSVersion = std::uint16_t;
inline constexpr TLSVersion kVersionTLS12 = 0x0303;
inline constexpr TLSVersion kVersionTLS13 = 0x0304;

// IANA cipher-suite identifiers in configured order.
using CipherSuiteList = std::vector<std::uint16_t>;

struct ServerConfig {
  std::string Host;
  int Port = 0;
  bool operator==(const ServerConfig&) const = default;
};

struct PKIConfig {
  std::string CA;
  std::string Cert;
  std::string Key;
  bool operator==(const PKIConfig&) const = default;
};

// Inlined: its keys log_dir and log_level stand beside the other common keys.
struct LoggingConfig {
  std::string Dir;
  std::string Level;
  bool operator==(const LoggingConfig&) const = default;
};

// The part every service record holds inline (its keys are top-level keys).
struct CommonConfig {
  ServerConfig Server;
  PKIConfig PKI;
  std::string DataDir;
  LoggingConfig Logging;
  TLSVersion TLSMinVersion = 0;
  CipherSuiteList CipherSuites;
  bool operator==(const CommonConfig&) const = default;
};

struct URLsConfig {
  std::string RegistrationURL;
  std::string SSEURL;
  std::string SubmissionURL;
  bool operator==(const URLsConfig&) const = default;
};

struct HvBridgeConfig : CommonConfig {
  std::string ClientID;
  std::string BridgeID;
  URLsConfig URLs;
  std::map<std::string, std::string> Adapters;
  std::string CloudCerts;
  std::string HeadersPath;
  std::string SSETimeout;
  std::string SSEIdleTimeout;
  int SSEMaxLineBytes = 0;
  bool operator==(const HvBridgeConfig&) const = default;
};

// The bridge's header file when headers_path is empty.
inline constexpr const char* kHvBridgeHeadersPath = "/etc/halvern/hv-bridge/headers.yaml";

// The header file every reader of the bridge's configuration uses:
// headers_path as written (not trimmed), else fallback.
[[nodiscard]] inline std::string HeadersFile(const HvBridgeConfig& cfg,
                                             std::string_view fallback = kHvBridgeHeadersPath) {
  return cfg.HeadersPath.empty() ? std::string(fallback) : cfg.HeadersPath;
}

struct BridgeConfig {
  std::string SubmitURL;
  bool operator==(const BridgeConfig&) const = default;
};

struct KxAdapterConfig : CommonConfig {
  std::string CorvaneDB;
  std::string CorvaneCA;
  BridgeConfig Bridge;
  int PoolSize = 0;
  int QueueSize = 0;
  bool operator==(const KxAdapterConfig&) const = default;
};

// One applied environment override, kept so the service can log it once its
// logger exists.
struct EnvOverride {
  std::string Key;
  std::string OldValue;
  std::string NewValue;
  bool operator==(const EnvOverride&) const = default;
};

// Looks a variable up: nullopt when it is not set at all, the value (maybe
// empty) when it is.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The lookup of the process environment.
[[nodiscard]] EnvLookup ProcessEnvironment();

// Loads the file (a missing file or a directory counts as empty), applies the
// overrides of variables named prefix + suffix and validates the common part.
// Errors are returned unwrapped; the caller adds the path.
[[nodiscard]] Result<HvBridgeConfig> LoadHvBridgeConfig(
    const std::string& path, std::string_view prefix, const EnvLookup& env = ProcessEnvironment());
[[nodiscard]] Result<KxAdapterConfig> LoadKxAdapterConfig(
    const std::string& path, std::string_view prefix, const EnvLookup& env = ProcessEnvironment());

// Copy of the overrides the last load recorded, in the order applied.
[[nodiscard]] std::vector<EnvOverride> GetEnvOverrides();

// Building blocks of the loaders.

// Reads the YAML file into record; missing files and directories leave it as is.
[[nodiscard]] Status LoadYAMLFile(const std::string& path, HvBridgeConfig& record);
[[nodiscard]] Status LoadYAMLFile(const std::string& path, KxAdapterConfig& record);

// The ten common overrides in their fixed order.
[[nodiscard]] Status ApplyCommonEnvOverrides(CommonConfig& common, std::string_view prefix,
                                             const EnvLookup& env);
void ApplyHvBridgeEnvOverrides(HvBridgeConfig& record, std::string_view prefix,
                               const EnvLookup& env);
void ApplyKxAdapterEnvOverrides(KxAdapterConfig& record, std::string_view prefix,
                                const EnvLookup& env);

// Single overrides. Text and integer ones never fail: blank or unusable values
// are ignored.
void OverrideString(std::string& field, const std::string& variable, const EnvLookup& env);
void OverrideInt(int& field, const std::string& variable, const EnvLookup& env);
[[nodiscard]] Status OverrideTLSVersion(TLSVersion& field, const std::string& variable,
                                        const EnvLookup& env);
[[nodiscard]] Status OverrideCipherSuites(CipherSuiteList& field, const std::string& variable,
                                          const EnvLookup& env);

// Checks of the common part in their fixed order; the first failure wins.
[[nodiscard]] Status ValidateCommon(std::string_view prefix, const CommonConfig& common);

// Existence checks on the trimmed path; label names the setting in messages.
[[nodiscard]] Status FileExists(std::string_view path, std::string_view label);
[[nodiscard]] Status DirExists(std::string_view path, std::string_view label);

}  // namespace common::config
