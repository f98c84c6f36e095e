/*
 * Gives a test its own directory, removed together with the object, and helpers that write and
 * read whole files. An empty path_ marks an object that owns nothing, which is how moves pass on
 * the duty to delete. Logs are archived before the directory goes, and WriteFile notes content
 * before writing it.
 */
#include "testsupport/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "testsupport/log_archive.hpp"

namespace testsupport {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what, int err) {
  throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::filesystem::path root = (base != nullptr && *base != '\0') ? base : "/tmp";
  std::string templ = (root / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) ThrowErrno("mkdtemp " + templ, errno);
  path_ = buf.data();
}

TempDir::~TempDir() { Remove(); }

// A moved-from path needn't be empty, and without the clear both objects could delete the
// directory.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far must go first, or its path would be lost.
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

// Runs from the destructor, so removal errors are collected in error codes instead of thrown. What
// is still there after 8 passes is left behind.
void TempDir::Remove() noexcept {
  if (path_.empty()) return;
  ArchiveLogs(path_);
  // A test may have left directories without write or search permission; each
  // pass opens up what it can reach and tries again.
  for (int pass = 0; pass < 8; ++pass) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!ec) break;
    ::chmod(path_.c_str(), 0700);
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      // Links are passed over because chmod follows them and would change a directory outside the
      // tree.
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
        ::chmod(it->path().c_str(), 0700);
      }
    }
  }
  path_.clear();
}

std::filesystem::path TempDir::Write(std::string_view relative, std::string_view content,
                                     mode_t mode) const {
  // `relative` must not be absolute, since joining an absolute path drops path_.
  std::filesystem::path path = path_ / relative;
  std::filesystem::create_directories(path.parent_path());
  WriteFile(path, content, mode);
  return path;
}

void WriteFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  NoteWrittenFile(path, content);
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
  if (fd < 0) ThrowErrno("open " + path.string(), errno);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    // write may take fewer bytes than asked, so the loop goes on from where it stopped, and an
    // interrupted call is repeated.
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ThrowErrno("write " + path.string(), err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The mode given to open is cut by the umask and ignored for an existing file: 0666 under umask
  // 022 would end as 0644. This sets it exactly.
  if (::fchmod(fd, mode & 07777) != 0) {
    const int err = errno;
    ::close(fd);
    ThrowErrno("chmod " + path.string(), err);
  }
  // Some file systems report a failed write only on close.
  if (::close(fd) != 0) ThrowErrno("close " + path.string(), errno);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  // For an empty file this sets the fail bit on `content`, not on `in`, so the result is an empty
  // string and no error.
  content << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return content.str();
}

}  // namespace testsupport
