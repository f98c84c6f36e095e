/*
 * Creates directories and writes, renames and removes files while refusing to follow symbolic
 * links below the install or log root. Each operation first walks to the directory through
 * OpenDir, one descriptor per component, and then acts relative to the descriptor it gets back, so
 * a path swapped during the work cannot redirect it. Writing chains the steps: make and chown the
 * parent, reopen it, open and check the file, narrow its mode if it is secret, write, chown. The
 * layout held by the writer decides both where a walk starts and which mode a new directory gets.
 * Failures come back as values carrying the path.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "bridgecli/config/config.hpp"
#include "core/os_error.hpp"

namespace bridgecli::config {
namespace {

using common::Error;
using common::Result;
using common::Status;

constexpr mode_t kServiceDirMode = 0750;
// Other users need the search bit here: with 0750 on a directory above its tree, a service could
// not reach its own files.
constexpr mode_t kPassThroughDirMode = 0755;
constexpr mode_t kFileMode = 0600;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // Leaving -1 in the source keeps its destructor from closing the descriptor that moved here.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  [[nodiscard]] int get() const { return fd_; }

 private:
  void Reset() {
    // Zero is a valid descriptor, so only negative values count as empty.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Compares text by whole components: with base /opt/a, /opt/a and /opt/a/b match but /opt/ab does
// not, because the character after the prefix must be a slash. The base must therefore carry no
// trailing slash.
bool Below(const std::string& path, const std::string& base) {
  if (base.empty()) return false;
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                          path[base.size()] == '/');
}

struct Split {
  std::string dir;
  std::string name;
};
// /a/b/c.yaml gives dir /a/b and name c.yaml.
Split SplitPath(const std::string& path) {
  const std::filesystem::path p(path);
  return {p.parent_path().string(), p.filename().string()};
}

// A service's own directory (configuration or logs) or one inside it: the
// service's and nobody else's to read.
bool InServiceTree(const Paths& layout, const std::string& dir) {
  for (const std::string& own :
       {SplitPath(layout.BridgeConfigFile).dir, SplitPath(layout.AdapterConfigFile).dir,
        layout.BridgeLogDir, layout.AdapterLogDir}) {
    if (Below(dir, own)) return true;
  }
  return false;
}

// Opens a directory without following a symbolic link in any component below
// the trusted base that holds it (the install or log root; the file system
// root otherwise). With create, missing directories are made: the last one
// with last_mode; those on the way with kServiceDirMode inside a service's own
// tree and kPassThroughDirMode above it; exactly, whatever the file-creation
// mask. `created` tells whether the last one was made.
Result<Fd> OpenDir(const Paths& layout, const std::string& path, bool create,
                   mode_t last_mode = kServiceDirMode, bool* created = nullptr) {
  if (path.empty() || path[0] != '/') return Error("open " + path + ": not an absolute path");
  // The longest matching root wins, so if one root lies inside the other the walk starts at the
  // deeper one.
  std::string base = "/";
  for (const std::string& b : {layout.InstallDir, layout.LogRoot}) {
    if (Below(path, b) && b.size() > base.size()) base = b;
  }
  // The base is opened without O_NOFOLLOW and is never created: a root that is itself a link
  // works, and a missing root is an error even when create is set.
  Fd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return common::PathError("open", base, errno);
  std::vector<std::string> parts;
  // All components are collected before the walk, so a path with ".." fails before any directory
  // has been made. For /hv-bridge/ssl the iterator also yields the leading "/", which is dropped.
  for (const auto& part : std::filesystem::path(path.substr(base.size()))) {
    const std::string s = part.string();
    if (s.empty() || s == "/" || s == ".") continue;
    if (s == "..") return Error("open " + path + ": parent directory reference");
    parts.push_back(s);
  }
  if (created != nullptr) *created = false;
  // Starting empty for the file system root keeps messages from showing a double slash.
  std::string walked = base == "/" ? "" : base;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    walked += "/" + name;
    const bool last = i + 1 == parts.size();
    bool made = false;
    int next = ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      const mode_t mode = last                            ? last_mode
                          : InServiceTree(layout, walked) ? kServiceDirMode
                                                          : kPassThroughDirMode;
      // EEXIST means the name appeared since the openat above; the reopen below then decides
      // whether it is a real directory.
      if (::mkdirat(fd.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return common::PathError("mkdir", walked, errno);
      }
      made = true;
      next = ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // mkdirat applies the file-creation mask, so under 077 a requested 0755 would come out as
      // 0700; fchmod sets the full mode.
      if (next >= 0 && ::fchmod(next, mode) != 0) {
        // close may overwrite errno, so it is saved first.
        const int err = errno;
        ::close(next);
        return common::PathError("chmod", walked, err);
      }
    }
    if (next < 0) return common::PathError("open", walked, errno);
    // The move closes the parent's descriptor, and the next component is looked up relative to
    // this one.
    fd = Fd(next);
    if (last && created != nullptr) *created = made;
  }
  return fd;
}

Result<Owner> LookupUser(const UserLookup& users, const std::string& owner) {
  auto o = users(owner);
  if (!o) return common::Wrap("failed to lookup user " + owner, o.error());
  return o;
}

// Works on the descriptor, so it changes the object that was opened and not whatever the path
// names by now; path and owner serve only the messages.
Status Chown(int fd, const std::string& path, const Owner& o, const std::string& owner) {
  int rc = 0;
  do {
    rc = ::fchown(fd, o.uid, o.gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return common::Wrap("failed to chown " + path + " to " + owner,
                        common::PathError("chown", path, errno));
  }
  return {};
}

// write may take fewer bytes than asked: if 4 of 10 are taken, the next call starts at offset 4
// with 6 left. Empty data makes no call and succeeds.
Status WriteAll(int fd, const std::string& path, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::PathError("write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Opens the file for writing without following a link, and refuses anything
// but a plain file with one name, before the old content is dropped.
Result<Fd> OpenForWrite(int dir, const std::string& name, const std::string& path) {
  // O_TRUNC is left out so that the old content survives until the checks below pass. O_NONBLOCK
  // makes a FIFO without a reader fail at once instead of hanging the open.
  Fd fd(::openat(dir, name.c_str(),
                 O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, kFileMode));
  if (fd.get() < 0) return common::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  // A second name means the same content is in use elsewhere, and truncating would destroy it
  // there too.
  if (st.st_nlink > 1) return Error("open " + path + ": file has more than one link");
  if (::ftruncate(fd.get(), 0) != 0) return common::PathError("truncate", path, errno);
  return fd;
}

}  // namespace

UserLookup SystemUsers() {
  return [](const std::string& name) -> Result<Owner> {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The error arrives as the return value, not in errno; zero with a null result means that no
    // such user exists.
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0) return Error("user: lookup username " + name + ": " + common::ErrnoText(rc));
    if (found == nullptr) return Error("user: unknown user " + name);
    return Owner{pw.pw_uid, pw.pw_gid};
  };
}

FilesystemWriter::FilesystemWriter(Paths layout, UserLookup users)
    : layout_(std::move(layout)), users_(std::move(users)) {}

// The directory is made before the user is looked up, so an unknown user leaves it behind with its
// creator as owner. An existing directory is chowned too but keeps its mode, and parents made on
// the way are not chowned.
Status FilesystemWriter::MakeDir(const std::string& path, const std::string& owner,
                                 const std::string& failure) {
  auto fd = OpenDir(layout_, path, true);
  if (!fd) return common::Wrap(failure + " " + path, fd.error());
  auto o = LookupUser(users_, owner);
  if (!o) return o.error();
  return Chown(fd->get(), path, *o, owner);
}

Status FilesystemWriter::CreateDir(const std::string& path, const std::string& owner) {
  return MakeDir(path, owner, "failed to create directory");
}

Status FilesystemWriter::CreateSSLDir(const std::string& path, const std::string& owner) {
  return MakeDir(path, owner, "failed to create SSL directory");
}

// A missing file or a missing parent directory counts as success, so the call can be repeated. A
// link is removed itself, not its target.
Status FilesystemWriter::RemoveFile(const std::string& path) {
  const Split s = SplitPath(path);
  auto dir = OpenDir(layout_, s.dir, false);
  if (!dir) {
    if (common::IsNotExist(dir.error())) return {};
    return common::Wrap("failed to remove " + path, dir.error());
  }
  if (::unlinkat(dir->get(), s.name.c_str(), 0) != 0 && errno != ENOENT) {
    return common::Wrap("failed to remove " + path, common::PathError("remove", path, errno));
  }
  return {};
}

Status FilesystemWriter::RenameFile(const std::string& from, const std::string& to) {
  const std::string failure = "failed to rename " + from + " to " + to;
  const Split a = SplitPath(from);
  const Split b = SplitPath(to);
  auto from_dir = OpenDir(layout_, a.dir, false);
  if (!from_dir) return common::Wrap(failure, from_dir.error());
  auto to_dir = OpenDir(layout_, b.dir, false);
  if (!to_dir) return common::Wrap(failure, to_dir.error());
  // Replaces an existing target in one step; source and target must be on the same file system.
  if (::renameat(from_dir->get(), a.name.c_str(), to_dir->get(), b.name.c_str()) != 0) {
    return common::Wrap(failure,
                        Error("rename " + from + " " + to + ": " + common::ErrnoText(errno)));
  }
  return {};
}

Status FilesystemWriter::WriteFile(const std::string& path, const std::string& data,
                                   const std::string& owner, FileMode mode) {
  // Checked first so that a missing package gets this message and not a bare open error from
  // CreateDir.
  if (auto st = common::Stat(layout_.InstallDir); !st && common::IsNotExist(st.error())) {
    return Error(layout_.InstallDir +
                 " does not exist; the kx-bridge package may not be installed correctly");
  }
  const Split s = SplitPath(path);
  // This also looks up the owner, so an unknown user stops the call before the file is opened.
  if (auto st = CreateDir(s.dir, owner); !st) return st;
  const std::string failure = "failed to write config file " + path;
  auto dir = OpenDir(layout_, s.dir, false);
  if (!dir) return common::Wrap(failure, dir.error());
  auto fd = OpenForWrite(dir->get(), s.name, path);
  if (!fd) return common::Wrap(failure, fd.error());
  // The creation mode affects new files only, so an existing 0644 file has to be narrowed here,
  // before the secret is written into it.
  if (mode == FileMode::kSecret && ::fchmod(fd->get(), kFileMode) != 0) {
    return common::Wrap(failure, common::PathError("chmod", path, errno));
  }
  if (auto st = WriteAll(fd->get(), path, data); !st) return common::Wrap(failure, st.error());
  auto o = LookupUser(users_, owner);
  if (!o) return o.error();
  return Chown(fd->get(), path, *o, owner);
}

}  // namespace bridgecli::config
