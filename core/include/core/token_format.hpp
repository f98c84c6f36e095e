#pragma once

#include <string_view>

// The two forms of the access token that the client tools store and read:
// three runs of at least four URL-safe characters joined by single dots, or
// one run of URL-safe characters (A-Z, a-z, 0-9, "_" and "-"). Scanned by
// hand: a backtracking regex engine recurses per character and runs out of
// stack on a large file.
namespace common::token {

// True when the text contains, anywhere, a dotted token.
[[nodiscard]] bool ContainsDotted(std::string_view text);
// True when the whole text is a dotted token.
[[nodiscard]] bool IsDotted(std::string_view text);
// True when the whole text is one non-empty run of URL-safe characters.
[[nodiscard]] bool IsPlain(std::string_view text);

}  // namespace common::token
