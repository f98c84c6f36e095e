#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// Removes leading and trailing white space (ASCII and Unicode spaces in UTF-8).
[[nodiscard]] std::string_view Trim(std::string_view s);
[[nodiscard]] inline std::string TrimCopy(std::string_view s) { return std::string(Trim(s)); }

// Removes the leading / trailing / both bytes that appear in cutset (" \t").
[[nodiscard]] std::string_view TrimLeft(std::string_view s, std::string_view cutset);
[[nodiscard]] std::string_view TrimRight(std::string_view s, std::string_view cutset);
[[nodiscard]] std::string_view Trim(std::string_view s, std::string_view cutset);

// ASCII lower case; other bytes are kept as they are.
[[nodiscard]] char ToLower(char c);
[[nodiscard]] std::string ToLower(std::string_view s);
// Equal when ASCII letters are compared without case (header names, schemes).
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
[[nodiscard]] bool IsValidUTF8(std::string_view s);

// The code point of the UTF-8 sequence at s[i] (i < s.size()) and its length
// in bytes, or nothing when the bytes there are not well-formed UTF-8.
[[nodiscard]] std::optional<std::pair<char32_t, std::size_t>> DecodeRune(std::string_view s,
                                                                         std::size_t i);

// The text in double quotes with quotes, backslashes, control characters and
// invalid UTF-8 escaped, as Go's %q writes it.
[[nodiscard]] std::string Quote(std::string_view s);

}  // namespace common
