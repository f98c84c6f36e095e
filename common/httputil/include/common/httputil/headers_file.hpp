#pragma once

#include <map>
#include <string>

#include "core/result.hpp"

namespace common::httputil {

using HeaderMap = std::map<std::string, std::string>;

// Reads the header file: a YAML mapping of header name to value, scalars taken
// as their text, null as empty. An empty path or a missing file gives no
// headers. Every entry must be a valid header (a token name, a value without
// CR, LF or NUL), since the entries go into requests.
// Errors: "read headers file: %w", "parse headers yaml: %w".
[[nodiscard]] Result<HeaderMap> LoadHeadersFromPath(const std::string& path);

// The header file's text for headers: one "name: value" line per entry in
// sorted order, "{}" for none; refuses an invalid header as the reader does.
[[nodiscard]] Result<std::string> MarshalHeadersYAML(const HeaderMap& headers);

}  // namespace common::httputil
