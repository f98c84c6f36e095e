#pragma once

// The certificate set that both services present and trust: a private P-256
// CA and one host certificate with its key, generated here or read from files
// that the operator supplies. Everything works in memory.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace bridgecli::pki {

inline constexpr const char* kOrganization = "Corvane Enterprise Skyvane";
inline constexpr const char* kCACommonName = "HV Bridge CA";
// Every generated certificate is valid for 365 days of 86,400 s from now.
inline constexpr std::chrono::seconds kValidity{365LL * 86400};

// PEM texts of one certificate set.
struct Bundle {
  std::string CACertificate;
  std::string Certificate;
  std::string PrivateKey;
};

// Where the package meets the host: its name, the resolver and the warnings.
struct System {
  // The host name, or an error when it cannot be read.
  std::function<common::Result<std::string>()> hostname;
  // Addresses of a name (forward lookup); empty on failure.
  std::function<std::vector<std::string>(const std::string& name)> resolve;
  // Names of an address (reverse lookup); empty on failure.
  std::function<std::vector<std::string>(const std::string& address)> reverse;
  std::ostream* warnings = nullptr;  // nullptr: standard error
};

// The real host: gethostname, the system resolver, standard error.
[[nodiscard]] const System& HostSystem();

// A new CA (its key is dropped once the host certificate is signed) and a
// host certificate with key for "localhost", the host's names and extra_names.
[[nodiscard]] common::Result<Bundle> GenerateWithDNSNames(
    const std::vector<std::string>& extra_names, const System& sys = HostSystem());

// The DNS names of a generated host certificate, "localhost" first, no repeats.
[[nodiscard]] std::vector<std::string> BuildDNSNames(const std::vector<std::string>& extra_names,
                                                     const System& sys = HostSystem());

// The fully qualified name of a host: the first name of its first address,
// without a trailing dot; empty when any lookup fails.
[[nodiscard]] std::string LookupFQDN(const std::string& hostname, const System& sys);

// The three files' contents, unchanged, once they are checked: two
// certificates, a private key that matches the certificate, and a certificate
// signed by the first certificate of the CA file.
[[nodiscard]] common::Result<Bundle> LoadFromFiles(const std::string& ca_path,
                                                   const std::string& cert_path,
                                                   const std::string& key_path,
                                                   const System& sys = HostSystem());

// True when the installed pair is one this tool generated: a CA with the
// tool's names that signed itself and signed the certificate.
[[nodiscard]] common::Result<bool> IsBridgeManagedCert(const std::string& ca_path,
                                                       const std::string& cert_path);

// Warns when the host name is not one of the certificate's DNS names.
void WarnIfHostnameNotInSANs(const std::string& cert_pem, const System& sys = HostSystem());

// The certificate's signature checked against the CA certificate, with the
// CA's basic constraints and key usage.
[[nodiscard]] common::Status VerifyCertSignedByCA(const std::string& ca_pem,
                                                  const std::string& cert_pem);

}  // namespace bridgecli::pki
