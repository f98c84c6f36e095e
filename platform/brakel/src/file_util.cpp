/*
 * Finds the home directory and reads regular files for the tools. Both file_readable and read open
 * the path through open_regular and so apply the same test, but read raises a failure as an
 * exception while file_readable just answers no. Home lookups try the HOME variable before the
 * user database, and tilde_expand builds on that.
 */
#include "brakel/file_util.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace brakel::file_util {
namespace {

// Owns one file descriptor. -1 means none, so the result of a failed open can be handed straight
// in and the destructor leaves it alone.
class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a regular file for reading; on failure returns -1 and the reason. The
// open does not block, so a FIFO at the path cannot hang the tool.
int open_regular(const std::string& path, std::string* reason) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (reason != nullptr) {
      *reason = std::strerror(errno);
    }
    return -1;
  }
  struct stat status {};
  // Checked on the open descriptor, not the path, so the file tested is the one that will be read.
  // A directory can be opened read-only and is turned away here.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    if (reason != nullptr) {
      *reason = "not a regular file";
    }
    return -1;
  }
  return fd;
}

[[noreturn]] void throw_read_error(const std::string& path, const std::string& reason) {
  throw std::runtime_error("could not read file '" + path + "': " + reason);
}

}  // namespace

std::string get_user_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no definite limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr) {
    // pw_dir points into buffer; the conversion to std::string copies it before buffer is
    // destroyed.
    return result->pw_dir;
  }
  return {};
}

std::string get_home_path() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  return get_user_home();
}

std::string tilde_expand(const std::string& path) {
  if (path == "~" || path.starts_with("~/")) {
    std::string home = get_home_path();
    if (!home.empty()) {
      // substr(1) keeps the slash: with the home "/home/a", "~/x" becomes "/home/a/x" and "~"
      // becomes "/home/a". Without a home the path stays as it was.
      return home + path.substr(1);
    }
  }
  return path;
}

bool file_readable(const std::string& path) {
  int fd = open_regular(path, nullptr);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

std::string read(const std::string& path) {
  std::string reason;
  descriptor fd(open_regular(path, &reason));
  if (fd.get() < 0) {
    throw_read_error(path, reason);
  }
  std::string contents;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        // A signal interrupted the call before it read anything, so it is simply repeated.
        continue;
      }
      throw_read_error(path, std::strerror(errno));
    }
    if (count == 0) {
      break;
    }
    contents.append(buffer, static_cast<std::size_t>(count));
  }
  return contents;
}

}  // namespace brakel::file_util
