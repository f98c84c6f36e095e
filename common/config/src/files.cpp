/*
 * Wraps POSIX stat and read calls for the config loader and turns errno values into Errors.
 * StatPath hands the raw errno to its caller, while ReadFileText words its own failures through
 * OsError.
 */
#include "common/config/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "files_internal.hpp"

namespace common::config {

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::generic_category().message(err);
  // Only an ASCII capital is lowered, so "Not a directory" becomes "not a directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return Error::WithDetail(std::string(op) + " " + std::string(path) + ": " + reason,
                           std::error_code(err, std::generic_category()));
}

PathStatus StatPath(const std::string& path) {
  PathStatus st;
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    st.err = errno;
    return st;
  }
  st.is_dir = S_ISDIR(sb.st_mode);
  return st;
}

Result<std::string> ReadFileText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the value is kept first.
      const int err = errno;
      ::close(fd);
      return OsError("read", path, err);
    }
    if (n == 0) break;
    // A read may return less than the buffer holds; only n bytes are valid.
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace common::config
