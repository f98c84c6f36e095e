#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "core/result.hpp"

// The token file shared by the client tools: the token text with no line
// end, replaced in one step, readable only by its owner.
namespace kxsdk::filetoken {

inline constexpr std::string_view kMalformedToken =
    "Malformed token: token does not match expected formats";

// ~/.corvaneworks/token of the process's user (from the user database, not
// the environment); empty when the user cannot be looked up.
[[nodiscard]] std::string DefaultPath();
// The user's home directory from the user database, or the lookup error
// ("user: unknown userid 1234").
[[nodiscard]] common::Result<std::string> HomeDirectory();

// True for the accepted formats: three dotted runs of at least four URL-safe
// characters anywhere in the text, or one run of URL-safe characters.
[[nodiscard]] bool IsValid(std::string_view text);

class FileToken {
 public:
  // An empty path means the default location.
  explicit FileToken(std::string path);

  [[nodiscard]] const std::string& Path() const { return path_; }
  // The token without trailing CR/LF; malformed or control characters refused.
  [[nodiscard]] common::Result<std::string> Read() const;
  // Atomic replace through a temporary file in the same directory.
  [[nodiscard]] common::Status Write(std::string_view token) const;
  // Removes the file (never a directory or a symbolic link); without force
  // only a well-formed token file. Prints "Token file deleted" on out.
  [[nodiscard]] common::Status Delete(bool force, std::ostream& out) const;

 private:
  std::string path_;
};

}  // namespace kxsdk::filetoken
