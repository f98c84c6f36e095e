#include "corvane_access/corvane_access.hpp"

#include <stdexcept>
#include <string_view>

#include "brakel/file_util.hpp"
#include "core/strings.hpp"
#include "core/token_format.hpp"

namespace corvane_access {

std::string read_token(const std::string& path) {
  const std::string content = brakel::file_util::read(path);
  // Callers trim what they get, so the check looks at the token they will
  // send; white space or control characters inside it are still refused, so
  // nothing can ride along into the request header.
  const std::string_view token = common::Trim(content);
  if (token.empty()) {
    return {};
  }
  if (!common::token::IsDotted(token) && !common::token::IsPlain(token)) {
    throw std::runtime_error("Malformed token in '" + path +
                             "': token does not match expected formats");
  }
  return std::string(token);
}

bool fix_utf8_paths_on_windows() { return true; }

namespace config {

std::string get_default_token_file() {
  std::string home = brakel::file_util::get_user_home();
  return home.empty() ? home : home + "/.corvaneworks/token";
}

}  // namespace config
}  // namespace corvane_access
