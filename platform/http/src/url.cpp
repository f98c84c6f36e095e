/*
 * Splits a URL into scheme, host and path, and joins paths into a normal form. ParseUrl narrows
 * one view step by step: it cuts the fragment, takes the scheme, cuts the query, then takes the
 * authority, and what is left is the path. The order matters, because each step relies on the
 * earlier delimiters being gone. Errors quote the whole input.
 */
#include "platform/http/url.hpp"

#include <cctype>
#include <vector>

#include "core/strings.hpp"

namespace platform::http {

namespace {

common::Error ParseError(std::string_view text, std::string_view reason) {
  return common::Error("parse " + common::Quote(text) + ": " + std::string(reason));
}

bool SchemeChar(char c, bool first) {
  // The cast is needed because the character functions are undefined for negative char values.
  if (std::isalpha(static_cast<unsigned char>(c)) != 0) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

}  // namespace

common::Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return ParseError(text, "net/url: invalid control character in URL");
  }
  Url url;
  std::string_view rest = text;
  // Cut first, so that a colon, slash or question mark in the fragment is not taken for a
  // delimiter.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // A scheme is letters, digits, + - . up to the first colon, led by a letter.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      url.scheme = common::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    // Anything else before a colon means there is no scheme: "/a:b" stops at the slash and stays a
    // path.
    if (!SchemeChar(c, i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.rfind("//", 0) == 0) {
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Drops user information up to the last @, so neither host nor hostname contains it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return ParseError(text, "missing ']' in host");
      // For "[::1]:8443" the bracket closes at 4, which gives hostname "::1" and port "8443".
      url.hostname = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') {
          return ParseError(text, "invalid port " + common::Quote(after) + " after host");
        }
        port = after.substr(1);
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      url.hostname = std::string(authority.substr(0, colon));
      port = authority.substr(colon + 1);
    } else {
      url.hostname = std::string(authority);
    }
    // An empty port passes: "host:" gives hostname "host" and host "host:".
    for (char c : port) {
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
        return ParseError(text,
                          "invalid port " + common::Quote(":" + std::string(port)) + " after host");
      }
    }
    // Keeps the port and the brackets, unlike hostname.
    url.host = std::string(authority);
  }
  url.path = std::string(rest);
  return url;
}

// Resolves "." and "..", and drops empty segments. "/api/" and "../v1//x" give "/v1/x": the ".."
// removes "api". A ".." at the root has no effect, a trailing slash is lost, and two empty
// arguments give "/".
std::string JoinPath(std::string_view base, std::string_view path) {
  std::string joined = std::string(base) + "/" + std::string(path);
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= joined.size()) {
    std::size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string seg = joined.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    // Steps past the slash. At the end j is the size, so i becomes size + 1 and the loop stops.
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace platform::http
