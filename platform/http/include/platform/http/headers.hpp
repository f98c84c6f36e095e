#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace platform::http {

struct Header {
  std::string name;
  std::string value;
};

// In the order they are sent or were received; a name may repeat.
using Headers = std::vector<Header>;

// True for a non-empty HTTP token (the characters allowed in a header name or
// a method).
[[nodiscard]] bool IsToken(std::string_view s);

// Checks a header before it reaches a request: the name must be a token, the
// value must hold no CR, LF or NUL. The error names the header but never shows
// the value, which may be a secret. Texts:
//   invalid header name "<name>"
//   invalid value for header "<name>"
[[nodiscard]] common::Status CheckHeaderName(std::string_view name);
[[nodiscard]] common::Status CheckHeader(std::string_view name, std::string_view value);

// The value of the first header with this name (compared without case), or
// nothing when there is none.
[[nodiscard]] std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

// The standard reason phrase of a status code ("OK" for 200), empty when unknown.
[[nodiscard]] std::string_view StatusText(int status);

}  // namespace platform::http
