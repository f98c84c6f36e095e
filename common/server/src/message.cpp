// Pieces of HTTP messages that both protocols share.

#include <cctype>
#include <charconv>

#include "internal.hpp"

namespace common::server::detail {

bool SplitTarget(std::string_view target, std::string& path, std::string& raw_query) {
  if (!target.empty() && target.front() != '/' && target != "*") {
    // absolute form: drop scheme and authority
    const auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const auto slash = target.find('/', scheme + 3);
      const auto q = target.find('?', scheme + 3);
      target = slash == std::string_view::npos
                   ? (q == std::string_view::npos ? std::string_view("/") : target.substr(q))
                   : target.substr(slash);
    }
  }
  const auto q = target.find('?');
  // Split before decoding, so that an escaped "%3F" stays in the path. The query is left encoded
  // for QueryValue to decode.
  raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  const std::string_view p = target.substr(0, q);
  path.clear();
  path.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      path.push_back(p[i]);
      continue;
    }
    // An escape needs two hex digits: "%4" at the end or "%zz" fails the whole target. By then
    // path holds what was decoded so far and raw_query is set, so callers must ignore both on
    // false.
    if (i + 2 >= p.size() || !std::isxdigit(static_cast<unsigned char>(p[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(p[i + 2]))) {
      return false;
    }
    int v = 0;
    std::from_chars(p.data() + i + 1, p.data() + i + 3, v, 16);
    path.push_back(static_cast<char>(v));
    i += 2;
  }
  if (path.empty()) path = "/";
  return true;
}

std::string SafeHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // Unsigned, since bytes from 0x80 up would be negative in a signed char and be blanked as
    // controls. Each bad byte becomes one space, so the length stays.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) c = ' ';
  }
  return out;
}

bool IsConnectionHeader(std::string_view name) {
  for (const std::string_view h : {"connection", "keep-alive", "proxy-connection",
                                   "transfer-encoding", "upgrade", "content-length"}) {
    if (HeaderNameEquals(name, h)) return true;
  }
  return false;
}

}  // namespace common::server::detail
