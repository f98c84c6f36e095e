/*
 * Sends authenticated JSON requests to the service over HTTPS and turns each failure into a typed
 * exception. Construction fixes the base URL, the language preference and the access token, and
 * fails when there is no token. A call passes from get_json or post_json through get or post,
 * which build the request with its common headers, to the one shared transport, and the reply ends
 * in process_response. Transport failures become connection_error, replies that cannot be
 * interpreted become unexpected_response, and error documents from the service become kx_error.
 */
#include "quorvant_client/client.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/locale/info.hpp>

#include "brakel/locale.hpp"
#include "core/strings.hpp"
#include "corvane_access/corvane_access.hpp"
#include "quorvant_client/util.hpp"
#include "quorvant_client/version.hpp"

namespace DeployerClient {
namespace {

using brakel::json_container::JsonContainer;
using brakel::json_container::JsonContainerKey;

// Serves both a token missing at construction and a reply that calls the user unauthenticated.
const char* const kNoCredentials =
    "No credentials supplied. See `corvane access --help` to learn how to request an access "
    "token from Corvane Enterprise.";

// The locale's parts come from the environment and end up in a header: take
// them only when they are plain letters and digits.
std::string header_safe(const std::string& part) {
  // One other character discards the whole part, so a line break or comma can never reach the
  // header. The lambda takes unsigned char because isalnum is undefined for negative values.
  const bool plain =
      std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
  return plain ? part : std::string();
}

// Lists the user's language by falling preference, with English as the last choice: "de" and "AT"
// give "de-AT,de;q=0.9,en;q=0.1", "de" alone gives "de;q=0.9,en;q=0.1", and no language leaves
// "en;q=0.1".
std::string accept_language_for_user() {
  const std::locale loc = brakel::locale::get_locale("", brakel::locale::domain(),
                                                     brakel::locale::catalogue_directories(),
                                                     brakel::locale::facets::messages);
  std::string language;
  std::string country;
  // use_facet throws when the locale lacks the facet; without it both parts stay empty and only
  // English is requested.
  if (std::has_facet<boost::locale::info>(loc)) {
    const auto& info = std::use_facet<boost::locale::info>(loc);
    language = header_safe(info.language());
    country = header_safe(info.country());
  }
  // The C and POSIX locales name no language a service could answer in.
  if (language == "c" || language == "posix") {
    language.clear();
    country.clear();
  }
  std::string value;
  if (!language.empty()) {
    if (!country.empty()) {
      value += language + "-" + country + ",";
    }
    value += language + ";q=0.9,";
  }
  return value + "en;q=0.1";
}

}  // namespace

client_error::client_error(const std::string& message) : std::runtime_error(message) {}
client_error::~client_error() = default;

// A plain client error has only its message, so that becomes a JSON string; kx_error overrides
// this with the service's full document.
JsonContainer client_error::to_json() const { return Util::asJsonContainer(what()); }

connection_error::~connection_error() = default;

connection_error connection_error::create(const std::string& message, const std::string& url) {
  // The match is on the exact message text, so any other wording from the transport gets the
  // general message below.
  if (message == "Unsupported protocol") {
    return connection_error(brakel::locale::format(
        "Could not connect to {1}: only HTTPS connections are supported", url));
  }
  return connection_error(brakel::locale::format("Request to '{1}' failed: {2}", url, message));
}

unexpected_response::~unexpected_response() = default;

unexpected_response unexpected_response::create(const std::string& url, int status,
                                                const std::string& body) {
  return unexpected_response(brakel::locale::format(
      "Got an unexpected response from {1}\nHTTP {2}\n{3}", url, status, body));
}

kx_error::kx_error(const std::string& message, JsonContainer document)
    : client_error(message), document_(std::move(document)) {}
kx_error::~kx_error() = default;

kx_error kx_error::create(const JsonContainer& document) {
  // Both members are read before the kind is examined, so an error document without "msg" fails
  // here even for kinds whose message never uses it. process_response relies on the resulting
  // data_key_error.
  const auto kind = document.get<std::string>("kind");
  const auto msg = document.get<std::string>("msg");
  std::string message;
  if (kind == "corvaneworks.rbac/user-unauthenticated") {
    message = brakel::locale::format(kNoCredentials);
  } else if (kind == "corvaneworks.rbac/token-expired") {
    // A path of two keys: the login is looked up inside "subject", and the word "user" stands in
    // when it is absent.
    const std::vector<JsonContainerKey> login{"subject", "login"};
    const std::string user =
        document.includes(login) ? document.get<std::string>(login) : std::string("user");
    message = brakel::locale::format(
        "The provided token for {1} has expired. Use `corvane access login` to generate another.",
        user);
  } else if (kind == "corvaneworks.rbac/invalid-token") {
    message = brakel::locale::format(
        "The provided token is invalid. Use `corvane access login` to generate another.");
  } else if (kind == "corvaneworks.rbac/token-revoked") {
    message = brakel::locale::format(
        "The provided token is revoked. Use `corvane access login` to generate another.");
  } else {
    message = brakel::locale::format("{1}: {2}", kind, msg);
  }
  return kx_error(message, document);
}

JsonContainer kx_error::to_json() const { return document_; }

client::client(const std::string& service_url, const std::string& cacert,
               const std::string& token_file)
    : base_url_(service_url + "/quorvant/v1"), accept_language_(accept_language_for_user()) {
  transport_.set_ca_cert(cacert);
  transport_.set_supported_protocols(brakel::curl::protocols::HTTPS);
  // Any kind of entry counts; a path that cannot be examined raises the
  // file-system error naming it.
  if (std::filesystem::exists(std::filesystem::symlink_status(token_file))) {
    // Trimming drops the line end that a token file often has, which must not become part of the
    // header value.
    token_ = common::TrimCopy(corvane_access::read_token(token_file));
  }
  // Reached with an empty token both when the file does not exist and when it holds nothing but
  // blanks.
  if (token_.empty()) {
    throw std::runtime_error(kNoCredentials);
  }
}

std::string client::build_url(const std::string& path) const { return base_url_ + path; }

std::string client::user_agent() { return std::string("QuorvantClient/") + CLIENT_VERSION; }

brakel::curl::request client::make_request(const std::string& url) const {
  brakel::curl::request request(url);
  if (!token_.empty()) {
    request.add_header(AUTH_HEADER, token_);
  }
  request.add_header("Accept-Language", accept_language_);
  request.add_header("User-Agent", user_agent());
  return request;
}

// Expects a complete URL, such as build_url returns. Transport exceptions pass through unchanged
// here and in post; only the JSON variants translate them.
brakel::curl::response client::get(const std::string& url) {
  return transport_.get(make_request(url));
}

brakel::curl::response client::post(const std::string& url, const JsonContainer& body) {
  auto request = make_request(url);
  request.body(body.toString(), "application/json");
  return transport_.post(request);
}

JsonContainer client::get_json(const std::string& url) {
  brakel::curl::response response;
  try {
    response = get(url);
  } catch (const brakel::curl::http_exception& e) {
    throw connection_error::create(e.what(), url);
  }
  return process_response(url, response);
}

JsonContainer client::post_json(const std::string& url, const JsonContainer& body) {
  brakel::curl::response response;
  try {
    response = post(url, body);
  } catch (const brakel::curl::http_exception& e) {
    throw connection_error::create(e.what(), url);
  }
  return process_response(url, response);
}

JsonContainer client::process_response(const std::string& url,
                                       const brakel::curl::response& response) {
  JsonContainer document;
  try {
    // The body is parsed before the status is looked at, so a body that is not JSON is an
    // unexpected response even with status 200. An HTML page sent with a 502 also ends here, with
    // its text kept in the message.
    document = JsonContainer(response.body());
  } catch (const brakel::json_container::data_parse_error&) {
    throw unexpected_response::create(url, response.status_code(), response.body());
  }
  // Redirect statuses count as success too: 302 with a JSON body returns the document, while 400
  // goes on to the error path.
  if (response.status_code() <= 399) {
    return document;
  }
  std::optional<kx_error> error;
  try {
    // JSON without the expected error members is reported with its raw body instead of as a
    // service error.
    error.emplace(kx_error::create(document));
  } catch (const brakel::json_container::data_key_error&) {
    throw unexpected_response::create(url, response.status_code(), response.body());
  }
  throw *error;
}

// get and post share this transport, so the token and the timeout below are set for both kinds of
// request.
void client::set_stop_token(std::stop_token token) { transport_.set_stop_token(std::move(token)); }

void client::set_connect_timeout(std::chrono::milliseconds timeout) {
  transport_.set_connect_timeout(timeout);
}

}  // namespace DeployerClient
