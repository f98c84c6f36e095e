#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace platform::http {

// The parts of a service URL the clients use.
struct Url {
  std::string scheme;    // lower case; empty when the text has none
  std::string host;      // host and port as written, IPv6 in brackets
  std::string hostname;  // without port and brackets
  std::string path;      // as written, without query and fragment
};

// Errors as "parse <quoted url>: <reason>".
[[nodiscard]] common::Result<Url> ParseUrl(std::string_view text);

// Joins and cleans slash-separated paths: no doubled slashes, no dot
// segments, no trailing slash, always absolute.
[[nodiscard]] std::string JoinPath(std::string_view base, std::string_view path);

}  // namespace platform::http
