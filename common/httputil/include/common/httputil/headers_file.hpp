#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/http/headers.hpp"

namespace common::httputil {

using HeaderMap = std::map<std::string, std::string>;

// Reads the header file: a YAML mapping of header name to value, scalars taken
// as their text, null as empty. An empty path or a missing file gives no
// headers. Every entry must be a valid header (a token name, a value without
// CR, LF or NUL), since the entries go into requests.
// Errors: "read headers file: %w", "parse headers yaml: %w".
[[nodiscard]] Result<HeaderMap> LoadHeadersFromPath(const std::string& path);

// The header file's content read as LoadHeadersFromPath does (without the
// "parse headers yaml" context), for readers that treat a missing file
// differently.
[[nodiscard]] Result<HeaderMap> ParseHeadersYAML(const std::string& text);

// The header file's text for headers: one "name: value" line per entry in
// sorted order, "{}" for none; every value reads back byte for byte. Refuses
// an invalid header as the reader does, and a value that YAML cannot carry
// unchanged (config::WriteYAMLText).
[[nodiscard]] Result<std::string> MarshalHeadersYAML(const HeaderMap& headers);

// Headers that frame or route a request (Host, Content-Length,
// Transfer-Encoding, Connection, Keep-Alive, TE, Trailer, Upgrade, Expect and
// every Proxy-*), compared without case. A header file may not set them: a
// wrong Content-Length or Host would break every request that carries it,
// including the stream on which a repaired file would arrive.
[[nodiscard]] bool IsReservedHeaderName(std::string_view name);

// Each hyphen-separated word capitalised, the rest lower case
// ("x-tenant-id" -> "X-Tenant-Id"); a name that is not a token stays as it is.
[[nodiscard]] std::string CanonicalHeaderName(std::string_view name);

// Sets every entry of a header file on a request under its canonical name,
// replacing any header of the same name (compared without case). Reserved
// names are skipped.
void ApplyHeaderFile(platform::http::Headers& headers, const HeaderMap& file);

}  // namespace common::httputil
