#include "corvane_access/corvane_access.hpp"

#include <regex>
#include <stdexcept>

#include "brakel/file_util.hpp"

namespace corvane_access {
namespace {

bool is_space_only(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// Whole-string matches: nothing else, and so no CR or LF, may ride along into
// the request header.
bool is_well_formed(const std::string& token) {
  static const std::regex dotted("[A-Za-z0-9_-]{4,}\\.[A-Za-z0-9_-]{4,}\\.[A-Za-z0-9_-]{4,}");
  static const std::regex plain("[A-Za-z0-9_-]+");
  return std::regex_match(token, dotted) || std::regex_match(token, plain);
}

}  // namespace

std::string read_token(const std::string& path) {
  std::string token = brakel::file_util::read(path);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) {
    token.pop_back();
  }
  if (is_space_only(token)) {
    return {};
  }
  if (!is_well_formed(token)) {
    throw std::runtime_error("Malformed token in '" + path +
                             "': token does not match expected formats");
  }
  return token;
}

bool fix_utf8_paths_on_windows() { return true; }

namespace config {

std::string get_default_token_file() {
  std::string home = brakel::file_util::get_user_home();
  return home.empty() ? home : home + "/.corvaneworks/token";
}

}  // namespace config
}  // namespace corvane_access
