/*
 * Removes the leading timestamp from each log line, so that tests can compare the rest exactly.
 */
#pragma once

#include <cctype>
#include <cstddef>
#include <string>

namespace kxcli::testing {

// Log lines without their date and time.
inline std::string StripTimes(const std::string& text) {
  // Here d stands for one digit and other characters for themselves; value ranges are not checked.
  // "1234/56/78 90:12:34 ERROR - x" becomes "ERROR - x".
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  auto stamped = [&](std::size_t at) {
    if (at + shape.size() > text.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      char c = text[at + i];
      if (shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) == 0 : c != shape[i]) {
        return false;
      }
    }
    return true;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if ((i == 0 || text[i - 1] == '\n') && stamped(i)) {
      i += shape.size();
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace kxcli::testing
