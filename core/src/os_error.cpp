/*
 * Turns failed system calls into errors that carry the operation, path and errno as a detail, and
 * wraps file reading and the stat calls so that they return a Result. Code that must tell failures
 * apart looks at that detail, as IsNotExist does, not at the text.
 */
#include "core/os_error.hpp"

#include "core/strings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {

std::string SystemMessageText(std::string message) {
  if (!message.empty()) message[0] = ToLower(message[0]);
  return message;
}

std::string ErrnoText(int err) { return SystemMessageText(std::strerror(err)); }

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error::WithDetail(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err),
                           PathErrorDetail{std::string(op), std::string(path), err});
}

bool IsNotExist(const Error& error) {
  // As also looks through wrapped causes, so added context does not hide the errno.
  const auto* d = error.As<PathErrorDetail>();
  return d != nullptr && (d->err == ENOENT);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it got data; what was gathered so far stays and the
      // read is repeated.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason of the failed read is saved first.
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  return st;
}

}  // namespace common
