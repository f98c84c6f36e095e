/*
 * Trades a one-time token left on disk for a registration with the cloud. The token is read first
 * because its absence means there is nothing to do, and only then are the headers and the client
 * needed. The token file is deleted after the cloud has accepted, so a failed attempt can be
 * repeated with the same token.
 */
#include "bridge/registration/registration.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/os_error.hpp"
#include "core/strings.hpp"

namespace bridge::registration {

namespace {

constexpr std::string_view kModule = "registration";
constexpr std::chrono::seconds kRegisterTimeout{5};

}  // namespace

// Trimming drops the line break that editors tend to add; a file holding just white space
// therefore counts as empty and fails.
common::Result<std::string> ReadToken(const std::string& path) {
  auto text = common::ReadWholeFile(path);
  if (!text) return text.error();
  std::string token = common::TrimCopy(*text);
  if (token.empty()) return common::Error("token file empty: " + path);
  return token;
}

common::Result<common::httputil::HeaderMap> ReadHeaders(const std::string& path) {
  auto text = common::ReadWholeFile(path);
  if (!text) return text.error();
  auto headers = common::httputil::ParseHeadersYAML(*text);
  // Only parse errors get the prefix; a read error is passed on as it is, so callers can still
  // recognize its cause.
  if (!headers) return common::Wrap("could not parse headers yaml", headers.error());
  return headers;
}

common::Result<Result> RegisterBridge(const common::Context& ctx, common::logger::Interface& log,
                                      const common::config::HvBridgeConfig& cfg,
                                      const Paths& paths) {
  log.Info("Starting registration check", kModule, "token_path", paths.TokenPath, "headers_path",
           cfg.HeadersPath, "registration_url", cfg.URLs.RegistrationURL, "bridge_id",
           cfg.BridgeID);

  auto token = ReadToken(paths.TokenPath);
  if (!token) {
    // A missing file is a success with Attempted false. Other read failures, including an empty
    // token, are errors, since they mean a registration was intended.
    if (common::IsNotExist(token.error())) {
      log.Info("Token file not found - skipping registration", kModule, "path", paths.TokenPath);
      return Result{};
    }
    log.Error("Failed to read token", token.error(), kModule, "path", paths.TokenPath);
    return common::Wrap("failed to read registration token", token.error());
  }
  // Logs the length and not the token, which is a secret.
  log.Info("Token loaded successfully", kModule, "token_length", token->size());

  const std::string headersPath = common::config::HeadersFile(cfg, paths.DefaultHeadersPath);
  auto headers = ReadHeaders(headersPath);
  if (!headers) {
    log.Error("Failed to read headers", headers.error(), kModule, "path", headersPath);
    return common::Wrap("failed to read headers file " + headersPath, headers.error());
  }

  auto client =
      clients::NewSkyvane(cfg.URLs.RegistrationURL, cfg.CloudCerts, cfg.PKI.Cert, cfg.PKI.Key, true,
                          cfg.TLSMinVersion, cfg.CipherSuites, std::chrono::nanoseconds::zero());
  if (!client) {
    log.Error("Failed to create bridge client", client.error(), kModule);
    return common::Wrap("failed to initialize the registration client", client.error());
  }
  log.Info("Bridge client created, attempting registration", kModule);

  // The limit is placed on top of the caller's context, so a stop requested by the caller also
  // ends the request before the five seconds are up.
  auto [registerCtx, cancel] = common::WithTimeout(ctx, kRegisterTimeout);
  auto outcome = client->Register(registerCtx, *headers, cfg.BridgeID, *token);
  // Called before the outcome is looked at, so the timer is released on the error path too.
  cancel();
  if (outcome.Err) {
    log.Error("Registration request failed", outcome.Err, kModule);
    return common::Wrap("failed to register with the Skyvane", *outcome.Err);
  }
  log.Info("Registration response received", kModule, "status", outcome.Response->Status, "message",
           outcome.Response->Message);

  log.Info("Registration successful, removing token file", kModule);
  // A token that vanished in the meantime is an error here as well, because remove then fails.
  if (std::remove(paths.TokenPath.c_str()) != 0) {
    const common::Error err = common::PathError("remove", paths.TokenPath, errno);
    log.Error("Failed to remove token file", err, kModule, "path", paths.TokenPath);
    // The cloud has already accepted at this point, yet the caller gets an error; a token left in
    // place leads to another registration attempt on the next call.
    return common::Wrap("registration attempt succeeded but token file could not be removed (" +
                            paths.TokenPath + ")",
                        err);
  }
  log.Info("Registration complete", kModule);
  // The response is moved out last, after the log lines above have read it.
  return Result{true, std::move(outcome.Response)};
}

}  // namespace bridge::registration
