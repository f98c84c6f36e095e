/*
 * Sets up the HTTPS client for the cloud's registration URL and sends the registration through it.
 * NewSkyvane checks the URL and settles the HTTP client before a BridgeClient exists, so Register
 * works from both without checking them again. Register refuses blank inputs, posts a JSON body
 * and passes the answer to Decode; the normalised status and the HTTP code together decide whether
 * the outcome carries an error. Failures come back as values whose text names the step that
 * failed.
 */
#include "bridge/clients/skyvane.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/protocol/json_object.hpp"
#include "common/tlsconfig/tlsconfig.hpp"
#include "core/strings.hpp"
#include "platform/http/url.hpp"

namespace bridge::clients {

namespace {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A missing or unusable field ends the decoding with the error Text gives for it. Because of the
// trimming and upper-casing, an answer of " success " still matches the "SUCCESS" that Register
// compares with.
common::Result<RegistrationResponse> Decode(std::string_view body) {
  auto object = common::protocol::JSONObject::Parse(body, "RegistrationResponse");
  if (!object) return object.error();
  RegistrationResponse r;
  if (auto err = object->Text("status", r.Status)) return *err;
  if (auto err = object->Text("message", r.Message)) return *err;
  r.Status = Upper(common::TrimCopy(r.Status));
  r.Message = common::TrimCopy(r.Message);
  return r;
}

}  // namespace

common::Result<BridgeClient> NewSkyvane(std::string_view baseURL, std::string_view caBundle,
                                        std::string_view certPath, std::string_view keyPath,
                                        bool mutualTLS, common::config::TLSVersion minVersion,
                                        const common::config::CipherSuiteList& cipherSuites,
                                        std::chrono::nanoseconds timeout,
                                        std::optional<common::httpclient::Client> http) {
  std::string url = common::TrimCopy(baseURL);
  if (url.empty()) return common::Error("missing base URL for the Skyvane service");
  auto parsed = platform::http::ParseUrl(url);
  if (!parsed) return common::Wrap("invalid Skyvane URL " + common::Quote(url), parsed.error());
  if (parsed->scheme != "https") {
    return common::Error("skyvane URL must use https, got " + common::Quote(parsed->scheme));
  }
  // A client passed in is used as it is: the TLS files, minimum version, cipher suites and timeout
  // then have no effect.
  if (!http) {
    auto tls = common::tlsconfig::ClientTLS(caBundle, certPath, keyPath, mutualTLS, minVersion,
                                            cipherSuites);
    if (!tls) return common::Wrap("build cloud TLS config", tls.error());
    // Negative values count as unset too. The handshake keeps its own 5 s limit even when the
    // caller allows longer for the request.
    if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
    auto client = common::httpclient::New(
        *tls, {common::httpclient::WithTimeout(timeout),
               common::httpclient::WithTLSHandshakeTimeout(kDefaultTimeout)});
    if (!client) return common::Wrap("build cloud TLS config", client.error());
    http = std::move(*client);
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return BridgeClient(std::move(url), std::move(*http));
}

RegisterOutcome BridgeClient::Register(const common::Context& ctx,
                                       const common::httputil::HeaderMap& headers,
                                       std::string_view bridgeID, std::string_view token) const {
  // Trimming comes before the empty checks, so a token of blanks alone is refused here and no
  // request goes out.
  RegistrationRequest body{common::TrimCopy(bridgeID), common::TrimCopy(token)};
  if (body.BridgeID.empty()) return {std::nullopt, common::Error("missing bridge_id")};
  if (body.RegistrationToken.empty()) {
    return {std::nullopt, common::Error("missing registration_token")};
  }
  nlohmann::ordered_json json = {{"bridge_id", body.BridgeID},
                                 {"registration_token", body.RegistrationToken}};

  common::httpclient::Request request;
  request.method = "POST";
  request.url = baseURL_;
  // With the replace handler, invalid UTF-8 in the id or token becomes U+FFFD; the default handler
  // would throw.
  request.body = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  common::httputil::ApplyHeaderFile(request.headers, headers);
  // Runs after the header file is applied, so an entry of that name in the file cannot leave a
  // second or different Content-Type beside the one added next.
  std::erase_if(request.headers, [](const platform::http::Header& h) {
    return common::httputil::CanonicalHeaderName(h.name) == "Content-Type";
  });
  request.headers.push_back({"Content-Type", "application/json"});

  auto response = http_.Do(ctx, request);
  if (!response) return {std::nullopt, common::Wrap("registration POST failed", response.error())};
  // Decoded before the HTTP code is looked at: an error answer whose body does not decode is
  // reported as a decode error, without its code.
  auto decoded = Decode(response->body);
  if (!decoded) {
    return {std::nullopt, common::Wrap("decode registration response", decoded.error())};
  }
  RegisterOutcome out{std::move(*decoded), std::nullopt};
  // A 200 alone is not enough. With status "pending" the outcome holds both the response and a
  // rejection error.
  if (response->status == 200) {
    if (out.Response->Status != "SUCCESS") {
      out.Err = common::Error("registration rejected: " + out.Response->Message);
    }
    return out;
  }
  out.Err = common::Error("registration HTTP error (" + std::to_string(response->status) +
                          "): " + out.Response->Message);
  return out;
}

}  // namespace bridge::clients
