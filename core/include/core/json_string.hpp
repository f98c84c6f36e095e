#pragma once

#include <string>
#include <string_view>

namespace common {

// Appends text as a JSON string, as the services write every string of their
// records and log lines: quote, backslash and control characters escaped
// (\n, \t, ... and \u00XX for the others), everything else as it is; bytes
// that are not well-formed UTF-8 become U+FFFD, one for each broken sequence.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace common
