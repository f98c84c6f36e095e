#pragma once

// The enrolment bundle that the cloud issues for one bridge host: a gzip
// stream holding one JSON object with the host's identifiers, the cloud's
// URLs and root certificates, a registration token and request headers.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace bridgecli::bundle {

struct URLs {
  std::string RegistrationURL;  // registration_url
  std::string SSEURL;           // sse_url
  std::string ResponseURL;      // response_url
};

struct Bundle {
  std::string ClientID;           // client-id
  std::string BridgeID;           // bridge-id
  std::string KxID;               // kx-id
  std::string RegistrationToken;  // registration-token
  std::string KxURL;              // kx-url
  std::string CloudCerts;         // cloud-certs
  URLs Urls;                      // urls
  // headers: absent when the key was missing or null; may be empty.
  std::optional<std::map<std::string, std::string>> Headers;
};

// The most the bundle's JSON may take once decompressed: a small gzip file
// could otherwise unpack into all the memory there is.
inline constexpr std::size_t kMaxBundleBytes = std::size_t{4} << 20;

// Reads and checks the bundle file. Nothing is written anywhere.
[[nodiscard]] common::Result<Bundle> Extract(const std::string& path);

// The bundle's JSON document (already decompressed) read into a Bundle, without
// the checks of Validate. Errors are the decoder's own texts.
[[nodiscard]] common::Result<Bundle> Decode(const std::string& json);

// The required fields in their fixed order, then the headers, which go into
// requests and so must be valid HTTP headers.
[[nodiscard]] common::Status Validate(const Bundle& b);

}  // namespace bridgecli::bundle
