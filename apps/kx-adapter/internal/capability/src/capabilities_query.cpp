/*
 * Answers the capabilities query with the platform version, the install commands for its host, the
 * one capability offered and the adapter's address. Handle takes the host from the database
 * client's URL, asks the status endpoint and then resolves the version in one of two ways: by a
 * facts query when a parameter object names credentials, or else from the platform server's own
 * status API. Both ways shorten the version with ParseVersion. The host also serves as the default
 * certname. NewDefaultRegistry binds this handler and the inventory query to the same database
 * client.
 */
#include "adapter/capability/capabilities_query.hpp"

#include <algorithm>
#include <utility>

#include "adapter/capability/query_corvanedb.hpp"
#include "common/protocol/json_object.hpp"
#include "core/strings.hpp"

namespace adapter::capability {
namespace {

using common::protocol::JSONObject;

constexpr std::string_view kWinInstall =
    R"([Net.ServicePointManager]::ServerCertificateValidationCallback = {$true}; $webClient = New-Object System.Net.WebClient; $webClient.DownloadFile("https://%s:8140/packages/current/install.ps1", "$env:temp\install-agent.ps1"); & "$env:temp\install-agent.ps1")";
constexpr std::string_view kNixInstall =
    "curl -k https://%s:8140/packages/current/install.bash | bash";

// Puts host in place of the first "%s". The format must hold one, because replace throws
// std::out_of_range at npos.
std::string Fill(std::string_view format, std::string_view host) {
  std::string out(format);
  const auto at = out.find("%s");
  out.replace(at, 2, host);
  return out;
}

struct CapabilitiesQueryParams {
  bool has_credentials = false;  // the credentials member is an object, not null
  std::string token;
  std::string primary_certname;
};

// The first parameter object that has the key "credentials", if any.
common::Result<std::optional<CapabilitiesQueryParams>> ParseCapabilitiesQueryParams(
    const Parameters& parameters) {
  const auto failure = [](const common::Error& e) {
    return common::Wrap("parse capabilities_query parameters", e);
  };
  for (const auto& p : parameters) {
    auto obj = JSONObject::Parse(p.Text(), "parameter");
    if (!obj) return failure(obj.error());
    // The exact key decides, even when its value is null. Parameter objects before the match must
    // still parse, or the whole query fails; those after it are not read.
    const bool named = std::any_of(obj->Members().begin(), obj->Members().end(),
                                   [](const auto& m) { return m.key == "credentials"; });
    if (!named) continue;
    CapabilitiesQueryParams out;
    if (auto err = obj->Text("primary_certname", out.primary_certname)) return failure(*err);
    auto creds = obj->Find("credentials");
    // A null leaves has_credentials false, which ResolveKXVersion reports as an empty token; it
    // does not fall back to the status API.
    if (creds && *creds != "null") {
      auto c = JSONObject::Parse(*creds, "credentials");
      if (!c) return failure(c.error());
      if (auto err = c->Text("token", out.token)) return failure(*err);
      out.has_credentials = true;
    }
    return std::optional<CapabilitiesQueryParams>(std::move(out));
  }
  return std::optional<CapabilitiesQueryParams>();
}

}  // namespace

std::string ParseVersion(std::string_view version) {
  std::size_t dots = 0;
  for (std::size_t i = 0; i < version.size(); ++i) {
    // The third dot ends the text kept, whatever follows it: "1.2.3.4.5" gives "1.2.3".
    if (version[i] == '.' && ++dots == 3) return std::string(version.substr(0, i));
  }
  return std::string(version);
}

std::string ExtractHostname(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  // The last colon starts a port unless a ']' follows it, which puts it inside an IPv6 address:
  // "[::1]:8080" becomes "[::1]", while "[::1]" stays whole.
  if (auto colon = url.rfind(':'); colon != std::string_view::npos) {
    if (url.find(']', colon) == std::string_view::npos) url = url.substr(0, colon);
  }
  if (auto slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  return std::string(url);
}

// Port 8140 is written into both templates, so the constructor's platformPort does not change
// these commands.
std::vector<InstallCommand> BuildInstallCommands(std::string_view host) {
  return {{"win", Fill(kWinInstall, host)}, {"nix", Fill(kNixInstall, host)}};
}

CapabilitiesQueryHandler::CapabilitiesQueryHandler(
    std::shared_ptr<const corvanedb::Client> client,
    std::optional<common::httpclient::Client> httpClient, std::string adapterURL,
    std::uint16_t platformPort)
    : cvdb_(std::move(client)),
      http_(std::move(httpClient)),
      adapter_url_(std::move(adapterURL)),
      platform_port_(platformPort) {
  // A failure to make the default client is kept rather than raised, since the constructor has no
  // result to return. Afterwards either http_ or http_error_ is set, which GetKXVersion relies on.
  // The facts query does not use this client and works without it.
  if (!http_) {
    auto made = common::httpclient::NewDefault();
    if (made) {
      http_ = std::move(*made);
    } else {
      http_error_ = made.error();
    }
  }
}

common::Result<ManagementResponse> CapabilitiesQueryHandler::Handle(
    const common::Context& ctx, const Parameters& parameters) const {
  // Must come first: the lines below and GetKXVersionFromCorvaneDB use cvdb_ without testing it.
  if (!cvdb_) return ErrNoDatabase();
  const std::string host = ExtractHostname(cvdb_->BaseURL());
  // The answer's content is not used, but a failed call ends the query before a version is looked
  // up.
  if (auto status = cvdb_->GetStatus(ctx, kStatusPath); !status) return status.error();
  auto version = ResolveKXVersion(ctx, parameters, host);
  if (!version) return version.error();

  ManagementResponse r;
  r.Metadata.Version = std::move(*version);
  r.Metadata.InstallCommands = BuildInstallCommands(host);
  r.Capabilities = {{std::string(kQueryCorvaneDB), "v1"}};
  r.Adapters = {{"kx-adapter", adapter_url_}};
  return r;
}

common::Result<std::string> CapabilitiesQueryHandler::ResolveKXVersion(
    const common::Context& ctx, const Parameters& parameters, const std::string& host) const {
  auto params = ParseCapabilitiesQueryParams(parameters);
  if (!params) return params.error();
  // Once credentials are named, the facts query is the sole source: an empty token or a failed
  // query is an error, not a reason to try the status API.
  if (*params) {
    const auto& p = **params;
    if (!p.has_credentials || p.token.empty()) {
      return common::Error("capabilities_query: credentials provided but token is empty");
    }
    // Without a primary_certname the database's host name is taken as the certname.
    const std::string certname = p.primary_certname.empty() ? host : p.primary_certname;
    auto v = GetKXVersionFromCorvaneDB(ctx, certname, p.token);
    if (!v) {
      return common::Wrap("capabilities_query: failed to query kx_version from CorvaneDB",
                          v.error());
    }
    return v;
  }
  auto v = GetKXVersion(ctx, host);
  if (!v) return common::Wrap("failed to get KX version from Corvaneserver", v.error());
  return v;
}

common::Result<std::string> CapabilitiesQueryHandler::GetKXVersionFromCorvaneDB(
    const common::Context& ctx, const std::string& certname, const std::string& token) const {
  // The certname may come from the request, so it is escaped; a quote in it would otherwise end
  // the string and change the query.
  const std::string query = "facts[value] { name = \"kx_version\" and certname = \"" +
                            CVQLEscapeString(certname) + "\" }";
  auto answer = cvdb_->Query(ctx, kCVDBQueryPath, query, token);
  if (!answer) return common::Wrap("query CorvaneDB", answer.error());

  const auto failure = [](const common::Error& e) {
    return common::Wrap("parse CorvaneDB response", e);
  };
  auto items = common::protocol::ArrayElements(*answer, "facts");
  if (!items) return failure(items.error());
  std::vector<std::string> values;
  // Each fact is decoded before the first is chosen, so a malformed later one fails the call too.
  for (const auto& item : *items) {
    auto obj = JSONObject::Parse(item.Text(), "fact");
    if (!obj) return failure(obj.error());
    std::string value;
    if (auto err = obj->Text("value", value)) return failure(*err);
    values.push_back(std::move(value));
  }
  // The first value alone counts; an empty one is treated like an empty list.
  if (values.empty() || values.front().empty()) {
    return common::Error("kx_version fact not found for certname " + common::Quote(certname));
  }
  return ParseVersion(values.front());
}

common::Result<std::string> CapabilitiesQueryHandler::GetKXVersion(const common::Context& ctx,
                                                                   const std::string& host) const {
  // http_ is empty only when the constructor stored http_error_, so the dereference holds.
  if (!http_) return common::Wrap("create request", *http_error_);
  common::httpclient::Request req;
  req.method = "GET";
  req.url = "https://" + host + ":" + std::to_string(platform_port_) + std::string(kStatusPath);
  req.headers = {{"Accept", "application/json"}};
  auto resp = http_->Do(ctx, req);
  if (!resp) return common::Wrap("execute request", resp.error());
  if (resp->status != 200) {
    return common::Error("corvaneserver returned status " + std::to_string(resp->status) + ": " +
                         resp->body);
  }
  auto doc = JSONObject::Parse(resp->body, "status");
  if (!doc) return common::Wrap("parse response", doc.error());
  std::optional<std::string_view> master;
  // Compares the key exactly and runs on after a match, so the last member of that name is used.
  for (const auto& m : doc->Members()) {
    if (m.key == "kx-master") master = m.value;
  }
  if (!master) return common::Error("kx-master not found in Corvaneserver status response");
  auto service = JSONObject::Parse(*master, "kx-master");
  if (!service) return common::Wrap("parse kx-master", service.error());
  std::string version;
  if (auto err = service->Text("service_version", version)) {
    return common::Wrap("parse kx-master", *err);
  }
  if (version.empty()) return common::Error("service_version not found in kx-master status");
  return ParseVersion(version);
}

std::shared_ptr<CapabilitiesQueryHandler> NewCapabilitiesQueryHandler(
    std::shared_ptr<const corvanedb::Client> client,
    std::optional<common::httpclient::Client> httpClient, std::string adapterURL) {
  // Passes no port, which leaves platformPort at its default, kPlatformPort.
  return std::make_shared<CapabilitiesQueryHandler>(std::move(client), std::move(httpClient),
                                                    std::move(adapterURL));
}

std::shared_ptr<Registry> NewDefaultRegistry(std::shared_ptr<const corvanedb::Client> client,
                                             std::optional<common::httpclient::Client> httpClient,
                                             std::string adapterURL) {
  auto r = NewRegistry();
  // Copies client because the next registration moves it; the order of the two must stay.
  r->Register(std::string(kQueryCorvaneDB), NewQueryCorvaneDBHandler(client));
  r->RegisterManagement(
      std::string(kCapabilitiesQuery),
      NewCapabilitiesQueryHandler(std::move(client), std::move(httpClient), std::move(adapterURL)));
  return r;
}

}  // namespace adapter::capability
