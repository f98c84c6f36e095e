/*
 * Builds the command tree of the tool and turns its outcome into an exit status. Execute creates a
 * fresh tree through NewRootCmd and lets it pick the command whose run closure fits the arguments.
 * The closures check what the flags can tell by themselves, then hand the work to the initialize
 * and pkiops modules. A failure travels back as a Status through the tree to Execute, which makes
 * it 1.
 */
#include "bridgecli/cmd/cmd.hpp"

#include <iostream>

#include "bridgecli/config/config.hpp"
#include "bridgecli/initialize/initialize.hpp"
#include "bridgecli/pki/pki.hpp"
#include "bridgecli/pkiops/pkiops.hpp"
#include "bridgecli/ver/ver.hpp"
#include "core/os_error.hpp"

namespace bridgecli::cmd {
namespace {

using common::Error;
using common::Status;
using platform::cmdline::Args;
using platform::cmdline::Command;

// Serves both the flag's help and the validation error, so the two show the same form of URL.
constexpr const char* kCorvaneDBExample = "https://corvanedb.example.com:8081";
constexpr const char* kCorvaneServerExample = "https://corvaneserver.example.com:8140";
constexpr const char* kDefaultKxCA = "/etc/corvaneworks/corvane/ssl/certs/ca.pem";
constexpr const char* kDNSNamesHelp =
    "Additional DNS names to include in the generated certificate SANs (comma-separated)";
constexpr const char* kCACertHelp = "Path to CA certificate file (PEM format)";
constexpr const char* kCertHelp = "Path to server certificate file (PEM format)";
constexpr const char* kKeyHelp = "Path to server private key file (PEM format)";

// Values of flags that exist on the command by construction.
std::string Text(const Command& c, const char* name) { return c.GetString(name).value(); }

// Checks the input before initialize::Bridge is called, so a bad URL, an incomplete certificate
// set or a missing CA file ends the command before the bundle is passed on.
Status RunInit(Command& c) {
  const std::string db = Text(c, "corvanedb");
  const std::string server = Text(c, "corvaneserver");
  // An empty value means the flag was not given. It is not validated and goes on as an empty
  // string.
  if (!db.empty()) {
    if (auto st = config::ValidateURL(db, "corvanedb", kCorvaneDBExample); !st) return st;
  }
  if (!server.empty()) {
    if (auto st = config::ValidateURL(server, "corvaneserver", kCorvaneServerExample); !st) {
      return st;
    }
  }
  config::InitOptions options;
  const std::string ca = Text(c, "cacert");
  const std::string cert = Text(c, "cert");
  const std::string key = Text(c, "key");
  // All three or none: with none, options.PKI keeps its default; with only --cert, or any other
  // part of the set, the command fails below and does not guess the rest.
  if (!ca.empty() && !cert.empty() && !key.empty()) {
    auto set = pki::LoadFromFiles(ca, cert, key);
    if (!set) return set.error();
    options.PKI = std::move(*set);
  } else if (!ca.empty() || !cert.empty() || !key.empty()) {
    return Error("--cacert, --cert, and --key must all be provided together");
  }
  const std::string kx_ca = Text(c, "kx-ca");
  // A missing file gets advice about --kx-ca, as the default path may not suit this host. Other
  // failures, such as a denied permission, keep the system's error, because another path would not
  // explain them.
  if (auto st = common::Stat(kx_ca); !st) {
    if (common::IsNotExist(st.error())) {
      return Error("KX CA certificate not found at " + kx_ca +
                   "; use --kx-ca to specify the correct path");
    }
    return common::Wrap("unable to access KX CA certificate at " + kx_ca, st.error());
  }
  options.CorvaneDBURL = db;
  options.CorvaneServerURL = server;
  options.KxCAPath = kx_ca;
  options.BridgePort = c.GetInt("bridge-port").value();
  options.AdapterPort = c.GetInt("adapter-port").value();
  options.DNSNames = c.GetStringSlice("dns-names").value();
  return initialize::Bridge(Text(c, "bundle"), std::move(options));
}

std::unique_ptr<Command> NewInitCmd() {
  auto c = std::make_unique<Command>("init");
  c->short_text = "Initialize the Corvane Enterprise Skyvane";
  c->example =
      "  kx-bridge-cli init --bundle bundle.gz\n"
      "  kx-bridge-cli init --bundle bundle.gz --dns-names bridge01.example.com,bridge01";
  auto& f = c->Flags();
  f.String("bundle", "b", "", "The bundle from the Corvane Cloud to use in configuring the bridge");
  f.String("corvanedb", "d", "",
           std::string("The location of the CorvaneDB instance reachable from the bridge (e.g., ") +
               kCorvaneDBExample + ")");
  f.String("corvaneserver", "s", "",
           std::string("The location of the Corvane Server, reachable from the bridge (e.g., ") +
               kCorvaneServerExample + ")");
  // The empty defaults of these three are what RunInit reads as "not given".
  f.String("cacert", "", "", kCACertHelp);
  f.String("cert", "", "", kCertHelp);
  f.String("key", "", "", kKeyHelp);
  // Has a real default, so RunInit checks for a file even when the flag is left out.
  f.String("kx-ca", "", kDefaultKxCA, "Path to the Corvane CA certificate for KX services");
  f.Int("bridge-port", "p", 8443, "The hv-bridge server port");
  f.Int("adapter-port", "a", 8444, "The kx-adapter server port");
  f.StringSlice("dns-names", "", {}, kDNSNamesHelp);
  // RunInit passes the bundle on without checking that it was given and relies on this mark.
  c->MarkFlagRequired("bundle");
  // Uses the command passed in and captures nothing, because c is handed over to the caller and is
  // gone when this runs.
  c->run = [](Command& self, const Args&) { return RunInit(self); };
  return c;
}

std::unique_ptr<Command> NewPKIRenewCmd() {
  auto c = std::make_unique<Command>("renew");
  c->short_text = "Generate and deploy new bridge-managed certificates";
  c->example =
      "  kx-bridge-cli pki renew\n"
      "  kx-bridge-cli pki renew --dns-names bridge01.example.com,bridge01\n"
      "  kx-bridge-cli pki renew --force";
  c->Flags().StringSlice("dns-names", "", {}, kDNSNamesHelp);
  c->Flags().Bool("force", "", false,
                  "Replace custom certificates with new bridge-managed certificates");
  c->run = [](Command& self, const Args&) -> Status {
    // Without --force a renewal must not overwrite certificates the user supplied, so their origin
    // is checked first. With it the check is left out altogether, so a renewal can also go ahead
    // where the check itself would fail.
    if (!self.GetBool("force").value()) {
      const auto paths = config::DefaultPaths();
      auto managed = pki::IsBridgeManagedCert(paths.BridgeCAFile, paths.BridgeCertFile);
      // Not knowing the origin stops the renewal too; it is not taken as leave to replace the
      // files.
      if (!managed) return common::Wrap("failed to check certificate type", managed.error());
      if (!*managed) {
        return Error(
            "cannot renew: custom certificates are in use. Use --force to replace with "
            "bridge-managed certificates, or 'pki update' to provide new custom certificates");
      }
    }
    // Without --dns-names this passes an empty list.
    return pkiops::Renew(self.GetStringSlice("dns-names").value());
  };
  return c;
}

std::unique_ptr<Command> NewPKIUpdateCmd() {
  auto c = std::make_unique<Command>("update");
  c->short_text = "Deploy custom certificates from files";
  c->example =
      "  kx-bridge-cli pki update --cacert /path/to/ca.crt --cert /path/to/server.crt --key "
      "/path/to/server.key";
  c->Flags().String("cacert", "", "", kCACertHelp);
  c->Flags().String("cert", "", "", kCertHelp);
  c->Flags().String("key", "", "", kKeyHelp);
  // The three go to pkiops::Update unchecked, so they are marked as required here, where init
  // accepts having none of them.
  for (const char* name : {"cacert", "cert", "key"}) c->MarkFlagRequired(name);
  c->run = [](Command& self, const Args&) {
    return pkiops::Update(Text(self, "cacert"), Text(self, "cert"), Text(self, "key"));
  };
  return c;
}

// Sets no run closure of its own; the work is in its two subcommands.
std::unique_ptr<Command> NewPKICmd() {
  auto c = std::make_unique<Command>("pki");
  c->short_text = "Manage ZO Dozori certificates";
  c->AddCommand(NewPKIRenewCmd());
  c->AddCommand(NewPKIUpdateCmd());
  return c;
}

std::unique_ptr<Command> NewVersionCmd() {
  auto c = std::make_unique<Command>("version");
  c->short_text = "Print the version information";
  c->run = [](Command& self, const Args&) -> Status {
    // Writes to the command's own output stream and not directly to std::cout, so the text goes
    // wherever the command's output is directed.
    self.Out() << "kx-bridge-cli " << ver::Version << "\n"
               << "  commit:     " << ver::Commit << "\n"
               << "  build date: " << ver::BuildDate << "\n";
    return {};
  };
  return c;
}

}  // namespace

std::unique_ptr<Command> NewRootCmd() {
  auto root = std::make_unique<Command>("kx-bridge-cli");
  root->short_text = "CLI for Corvane Enterprise Skyvane operations";
  root->AddCommand(NewInitCmd());
  root->AddCommand(NewPKICmd());
  root->AddCommand(NewVersionCmd());
  return root;
}

int Execute(const std::vector<std::string>& args) {
  auto root = NewRootCmd();
  const Status st = root->Execute(args);
  // Pushes out buffered text before the status is returned, so the output is complete by the time
  // the caller acts on it.
  std::cout.flush();
  return st ? 0 : 1;
}

}  // namespace bridgecli::cmd
