#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// How deep JSON from outside may nest arrays and objects. Parsed values are
// trees that encoding, printing, copying and destruction walk recursively;
// a document nested far deeper would exhaust the stack. Real documents nest a
// few dozen levels; at a thousand those walks stay well inside a thread's
// stack, also in sanitizer and fuzzing builds, whose frames are far larger.
inline constexpr std::size_t kMaxJsonDepth = 1000;
inline constexpr std::string_view kJsonTooDeep = "nesting deeper than 1000 levels";

// True when the text opens more than `limit` arrays and objects inside one
// another; brackets in strings do not count. Only the nesting is looked at,
// so this runs before a parser and the text need not be valid JSON.
[[nodiscard]] bool JsonNestsDeeperThan(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The JSON parser takes a NUL byte for the end of its input and would accept
// whatever came before it; JSON itself never holds one, so such a text is
// refused before it is parsed.
inline constexpr std::string_view kJsonNulByte = "NUL byte in the text";
[[nodiscard]] inline bool JsonHoldsNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The JSON parser skips a UTF-8 byte-order mark at the start of its input,
// but JSON text carries none: a value kept as written would take the mark
// into every document it is copied into, where no reader accepts it. Such a
// text is refused, whatever follows the mark.
inline constexpr std::string_view kJsonByteOrderMark = "text starts with a byte-order mark";
[[nodiscard]] inline bool JsonStartsWithBom(std::string_view text) {
  return text.substr(0, 3) == "\xEF\xBB\xBF";
}

}  // namespace common
