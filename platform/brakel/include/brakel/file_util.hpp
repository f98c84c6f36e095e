#pragma once

#include <string>

namespace brakel::file_util {

// The home directory in the user database entry of the process's user; empty
// when the user cannot be looked up.
std::string get_user_home();

// The home directory: $HOME when set, else get_user_home().
std::string get_home_path();

// "~" and a leading "~/" become the home directory; "~user" and everything else
// are returned unchanged.
std::string tilde_expand(const std::string& path);

// Whether the path names a regular file (after symbolic links) that this process
// can open for reading.
bool file_readable(const std::string& path);

// The whole file as text; raises std::runtime_error naming the path when it
// cannot be read.
std::string read(const std::string& path);

}  // namespace brakel::file_util
