#pragma once

#include <string>

namespace corvane_access {

// The token stored in the file at path, without the white space around it. A
// file holding nothing but white space gives the empty text. Raises
// std::runtime_error when the file cannot be read or the token is anything
// but a three-part dotted token or one run of URL-safe characters; the
// message never holds the token.
std::string read_token(const std::string& path);

// Nothing to fix on this platform; always true.
bool fix_utf8_paths_on_windows();

namespace config {

// "token" in ".corvaneworks" of the home directory in the user database entry
// of the process's user: the file that corvane-access writes. Empty when the
// user cannot be looked up.
std::string get_default_token_file();

}  // namespace config
}  // namespace corvane_access
