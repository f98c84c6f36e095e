#pragma once

#include <string_view>

#include "core/strings.hpp"

namespace fuzz {

// What the YAML writers may refuse rather than write changed: invalid UTF-8
// and Unicode noncharacters (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF).
inline bool YAMLMayRefuse(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto rune = common::DecodeRune(s, i);
    if (!rune) return true;
    const char32_t c = rune->first;
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return true;
    i += rune->second;
  }
  return false;
}

}  // namespace fuzz
