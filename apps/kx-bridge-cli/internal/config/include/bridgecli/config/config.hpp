#pragma once

// Everything hv-bridge and kx-adapter read at start-up: the file layout of a
// bridge host, both configuration files, the PKI files, the cloud root
// bundle, registration token and header file, and the log directories.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridgecli/bundle/bundle.hpp"
#include "bridgecli/pki/pki.hpp"
#include "core/result.hpp"

namespace bridgecli::config {

inline constexpr const char* kBridgeUser = "hv-bridge";
inline constexpr const char* kAdapterUser = "kx-adapter";

// The fixed files and directories of a bridge host.
struct Paths {
  std::string BridgeConfigFile;
  std::string CloudCertsFile;
  std::string RegistrationTokenFile;
  std::string HeadersFile;
  std::string AdapterConfigFile;
  std::string BridgeCAFile;
  std::string BridgeCertFile;
  std::string BridgeKeyFile;
  std::string AdapterCAFile;
  std::string AdapterCertFile;
  std::string AdapterKeyFile;
  // Its existence shows that the host's package is installed; never created here.
  std::string InstallDir;
  // The log directories live below this directory.
  std::string LogRoot;
  std::string BridgeLogDir;
  std::string AdapterLogDir;
  // Written into the configurations, not created.
  std::string BridgeDataDir;
  std::string AdapterDataDir;
};

[[nodiscard]] Paths DefaultPaths();
// The default layout moved below root, for tests.
[[nodiscard]] Paths DefaultPathsUnder(const std::string& root);

struct InitOptions {
  std::string CorvaneDBURL;
  std::string CorvaneServerURL;
  std::string KxCAPath;
  std::optional<pki::Bundle> PKI;  // none: generate a set
  std::int64_t BridgePort = 0;
  std::int64_t AdapterPort = 0;
  std::vector<std::string> DNSNames;
  Paths Layout;
};

// "<name> must be a valid URL (e.g., <example>)" unless value has a scheme and
// a host.
[[nodiscard]] common::Status ValidateURL(const std::string& value, const std::string& name,
                                         const std::string& example);

// The URL with the port of its authority set to 8081. Errors: "invalid kx-url: %w".
[[nodiscard]] common::Result<std::string> DeriveCorvaneDBURL(const std::string& url);

// Secrets are 0600 after every write, whatever an earlier file's mode was.
enum class FileMode { kKeepExisting, kSecret };

// Puts files and directories into the hands of the service that uses them.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual common::Status CreateDir(const std::string& path,
                                                 const std::string& owner) = 0;
  [[nodiscard]] virtual common::Status CreateSSLDir(const std::string& path,
                                                    const std::string& owner) = 0;
  [[nodiscard]] virtual common::Status RemoveFile(const std::string& path) = 0;
  [[nodiscard]] virtual common::Status RenameFile(const std::string& from,
                                                  const std::string& to) = 0;
  [[nodiscard]] virtual common::Status WriteFile(const std::string& path, const std::string& data,
                                                 const std::string& owner, FileMode mode) = 0;
};

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};
// A user's id and primary group by name.
using UserLookup = std::function<common::Result<Owner>(const std::string& name)>;
// The system's user database.
[[nodiscard]] UserLookup SystemUsers();

// The real file system. No symbolic link is followed below the install and
// log roots, owners are set on open descriptors, new directories of a
// service's own tree are 0750, directories created on the way above it
// (root's, which services pass through) 0755, new files 0600.
class FilesystemWriter : public Writer {
 public:
  explicit FilesystemWriter(Paths layout, UserLookup users = SystemUsers());

  [[nodiscard]] common::Status CreateDir(const std::string& path,
                                         const std::string& owner) override;
  [[nodiscard]] common::Status CreateSSLDir(const std::string& path,
                                            const std::string& owner) override;
  [[nodiscard]] common::Status RemoveFile(const std::string& path) override;
  [[nodiscard]] common::Status RenameFile(const std::string& from, const std::string& to) override;
  [[nodiscard]] common::Status WriteFile(const std::string& path, const std::string& data,
                                         const std::string& owner, FileMode mode) override;

 private:
  [[nodiscard]] common::Status MakeDir(const std::string& path, const std::string& owner,
                                       const std::string& failure);

  Paths layout_;
  UserLookup users_;
};

// One service's three PKI files, in an SSL directory of the CA file's parent.
[[nodiscard]] common::Status WritePKI(Writer& writer, const pki::Bundle& set,
                                      const std::string& ca_path, const std::string& cert_path,
                                      const std::string& key_path, const std::string& owner);

// Every file of both services, from the enrolment bundle and the options.
[[nodiscard]] common::Status WriteConfigs(const bundle::Bundle& b, Writer& writer,
                                          const InitOptions& options,
                                          const pki::System& sys = pki::HostSystem());

// The YAML texts of the two configuration files.
[[nodiscard]] common::Result<std::string> GenerateHvBridgeConfig(const bundle::Bundle& b,
                                                                 const InitOptions& options);
[[nodiscard]] common::Result<std::string> GenerateKxAdapterConfig(const bundle::Bundle& b,
                                                                  const InitOptions& options);

}  // namespace bridgecli::config
