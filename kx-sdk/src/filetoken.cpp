/*
 * Keeps an access token in a file, by default below the home directory of the current user, and
 * reads, replaces or deletes it. Read strips line endings and checks the form before it hands the
 * token out; Delete reuses Read as its guard unless forced. Write does not check the token: it
 * prepares the directory, fills a temporary file beside the target and renames it into place, so a
 * reader sees the old content or the new, never a part. The order write, sync, close, rename is
 * what gives that guarantee.
 */
#include "kxsdk/filetoken.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <random>

#include "core/os_error.hpp"
#include "core/token_format.hpp"
#include "kxsdk/log.hpp"

namespace kxsdk::filetoken {

namespace {

using common::Error;
using common::PathError;

constexpr std::string_view kDirName = ".corvaneworks";

std::string DefaultDir() {
  auto home = HomeDirectory();
  if (!home) return {};
  return (std::filesystem::path(*home) / kDirName).string();
}

bool HasControlCharacter(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// mkdir -p with mode 0700; true in created when the last directory is new.
common::Status MakeDirs(const std::filesystem::path& dir, bool& created) {
  created = false;
  if (dir.empty()) return {};
  struct stat st {};
  // stat follows links, so a symbolic link to a directory is accepted as the directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return PathError("mkdir", dir.string(), ENOTDIR);
    return {};
  }
  // The root is its own parent; the comparison ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    bool parent_created = false;
    if (auto s = MakeDirs(dir.parent_path(), parent_created); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Another process may make the directory after the stat above. That is a success, but created
    // stays false because this call did not make it.
    if (errno == EEXIST) return {};
    return PathError("mkdir", dir.string(), errno);
  }
  created = true;
  return {};
}

}  // namespace

common::Result<std::string> HomeDirectory() {
  uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit; 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* result = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
  // getpwuid_r reports a missing entry with rc 0 and a null result, so both need testing.
  if (rc != 0 || result == nullptr || pw.pw_dir == nullptr) {
    return Error("user: unknown userid " + std::to_string(uid));
  }
  // pw_dir points into buf, so the text is copied before buf goes away.
  return std::string(pw.pw_dir);
}

std::string DefaultPath() {
  auto home = HomeDirectory();
  if (!home) {
    log::Debug(home.error().Text());
    return {};
  }
  return (std::filesystem::path(*home) / kDirName / "token").string();
}

// Either of two forms is enough, the dotted one tried first. The debug lines name the form and
// leave out the token.
bool IsValid(std::string_view text) {
  if (common::token::ContainsDotted(text)) {
    log::Debug("Token is in JWT format");
    return true;
  }
  if (common::token::IsPlain(text)) {
    log::Debug("Token format is valid");
    return true;
  }
  return false;
}

// The path stays empty when the home directory is unknown; Write tests for that.
FileToken::FileToken(std::string path) : path_(path.empty() ? DefaultPath() : std::move(path)) {}

common::Result<std::string> FileToken::Read() const {
  auto data = common::ReadWholeFile(path_);
  if (!data) return data.error();
  // Only line endings at the end are dropped, as an editor or echo adds them: "abc\r\n" becomes
  // "abc", while a trailing space stays and goes to the check.
  std::string token = std::move(*data);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (!IsValid(token)) return Error(std::string(kMalformedToken));
  // The token becomes a header value; a line break or other control byte
  // in it would let the file shape the request.
  if (HasControlCharacter(token)) {
    return Error("Malformed token: token contains control characters");
  }
  return token;
}

common::Status FileToken::Write(std::string_view token) const {
  if (path_.empty()) {
    return Error("Cannot save token: no token file path (the user's home directory is unknown)");
  }
  std::filesystem::path path(path_);
  std::filesystem::path dir = path.parent_path();
  bool created = false;
  if (auto st = MakeDirs(dir, created); !st) return st;
  // Only a directory this write made, or the tools' own directory, is
  // narrowed; a shared directory named by the user keeps its mode.
  std::filesystem::path effective_dir = dir.empty() ? std::filesystem::path(".") : dir;
  if (created || (!dir.empty() && std::filesystem::path(DefaultDir()) == dir)) {
    if (::chmod(effective_dir.c_str(), 0700) != 0) {
      return PathError("chmod", effective_dir.string(), errno);
    }
  }

  std::random_device rd;
  std::mt19937_64 rng(rd());
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    // The temporary file shares the target's directory because rename cannot cross file systems.
    // O_EXCL refuses a name that exists, and the loop then draws another.
    tmp = effective_dir / ("temp" + std::to_string(rng() % 10000000000ULL));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return PathError("open", tmp.string(), errno);
  }
  if (fd < 0) return PathError("open", tmp.string(), EEXIST);

  // Takes the error number by value, since close and unlink may overwrite errno before the message
  // is built.
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return PathError(op, tmp.string(), err);
  };
  const char* p = token.data();
  std::size_t left = token.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted write is repeated; a short one moves p on and the loop sends the rest.
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  // Syncing before the rename keeps a crash from leaving the token's name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    // Keeps fail from closing the descriptor a second time.
    fd = -1;
    return fail("close", errno);
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error("rename " + tmp.string() + " " + path.string() + ": " + common::ErrnoText(err));
  }
  return {};
}

common::Status FileToken::Delete(bool force, std::ostream& out) const {
  // Without force, a file that does not hold a well-formed token is left alone, which protects an
  // unrelated file named by mistake.
  if (!force) {
    if (auto t = Read(); !t) return t.error();
  }
  auto st = common::Lstat(path_);
  if (!st) return st.error();
  if (S_ISLNK(st->st_mode)) {
    return Error("Cannot delete token because it is a symbolic link instead of a token file:" +
                 path_);
  }
  // unlink, not remove: a directory named as the token file stays.
  if (::unlink(path_.c_str()) != 0) return PathError("remove", path_, errno);
  out << "Token file deleted\n" << std::flush;
  return {};
}

}  // namespace kxsdk::filetoken
