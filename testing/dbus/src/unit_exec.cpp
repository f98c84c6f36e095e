// The child side of the stand-in manager: the unit's file-system protections
// in a private mount namespace, then its user, then its program.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "testsupport/unit_file.hpp"

extern char** environ;

namespace testsupport {
namespace {

namespace fs = std::filesystem;

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// True when path is dir or lies below it.
bool Under(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

bool UnderAny(const std::string& path, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    if (Under(path, d)) return true;
  }
  return false;
}

// Mount points of this namespace, as /proc/self/mountinfo lists them (octal
// escapes such as \040 decoded).
std::vector<std::string> MountPoints() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    std::string decoded;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    out.push_back(decoded);
  }
  return out;
}

// Makes the mount at path read-only, keeping its other per-mount flags (a
// bind remount sets them all at once). A mount that an earlier mount hides
// is left alone.
std::string RemountReadOnly(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) {
    return errno == ENOENT || errno == EACCES ? "" : Errno("statvfs", path);
  }
  unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
  const std::pair<unsigned long, unsigned long> kept[] = {
      {ST_NOSUID, MS_NOSUID},   {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
      {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
  for (const auto& [st, ms] : kept) {
    if ((vfs.f_flag & st) != 0) flags |= ms;
  }
  if (::mount(nullptr, path.c_str(), nullptr, flags, nullptr) != 0 && errno != ENOENT) {
    return Errno("remount read-only", path);
  }
  return {};
}

// ProtectSystem=, ReadWritePaths=, PrivateTmp= and ProtectHome= as mounts of
// a namespace of this process's own.
std::string EnterSandbox(const UnitFile& unit) {
  if (unit.protect_system.empty() && !unit.private_tmp && unit.protect_home.empty() &&
      unit.read_write_paths.empty()) {
    return {};
  }
  if (::unshare(CLONE_NEWNS) != 0) return Errno("unshare", "mount namespace");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errno("make private", "/");
  }
  // Mounts that keep their flags when the system turns read-only.
  std::vector<std::string> kept = {"/dev", "/proc", "/sys"};
  std::vector<std::string> read_only;

  // Each writable path becomes a mount of its own, which the remount of the
  // mounts around it leaves writable.
  for (const auto& entry : unit.read_write_paths) {
    const bool optional = entry[0] == '-';
    const std::string path = optional ? entry.substr(1) : entry;
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      if (optional && errno == ENOENT) continue;
      return Errno("bind", path);
    }
    kept.push_back(path);
  }
  if (unit.private_tmp) {
    for (const char* dir : {"/tmp", "/var/tmp"}) {
      if (!Exists(dir)) continue;
      if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        return Errno("mount private", dir);
      }
      kept.push_back(dir);
    }
  }
  if (!unit.protect_home.empty()) {
    for (const char* dir : {"/home", "/root", "/run/user"}) {
      if (!Exists(dir)) continue;
      int r = 0;
      if (unit.protect_home == "read-only") {
        r = ::mount(dir, dir, nullptr, MS_BIND | MS_REC, nullptr);
        read_only.push_back(dir);
      } else {
        // "yes": empty and closed to everyone but root; "tmpfs": empty.
        const char* mode = unit.protect_home == "yes" ? "mode=000" : "mode=755";
        r = ::mount("tmpfs", dir, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, mode);
        kept.push_back(dir);
      }
      if (r != 0) return Errno("protect", dir);
    }
  }
  if (unit.protect_system == "strict") {
    read_only.push_back("/");
  } else if (!unit.protect_system.empty()) {
    std::vector<std::string> dirs = {"/usr", "/boot", "/efi"};
    if (unit.protect_system == "full") dirs.push_back("/etc");
    for (const auto& dir : dirs) {
      if (!Exists(dir)) continue;
      // A mount of its own, so that only it turns read-only.
      if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return Errno("bind", dir);
      }
      read_only.push_back(dir);
    }
  }
  for (const auto& point : MountPoints()) {
    if (!UnderAny(point, read_only) || UnderAny(point, kept)) continue;
    if (auto err = RemountReadOnly(point); !err.empty()) return err;
  }
  return {};
}

}  // namespace

int ExecUnit(const UnitFile& unit, const fs::path& root) {
  const auto fail = [&unit](int status, const std::string& what) {
    std::cerr << unit.name << ": " << what << std::endl;
    return status;
  };
  const std::string program = (root / fs::path(unit.argv[0]).relative_path()).string();
  // Opened before the mounts: a staged program may lie below a hidden /tmp.
  const int fd = ::open(program.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return fail(203, Errno("failed to locate executable", program));

  const passwd* pw = nullptr;
  gid_t gid = 0;
  if (!unit.user.empty()) {
    pw = ::getpwnam(unit.user.c_str());
    if (pw == nullptr) return fail(217, "failed to determine user credentials: " + unit.user);
    gid = pw->pw_gid;
  }
  if (!unit.group.empty()) {
    const group* gr = ::getgrnam(unit.group.c_str());
    if (gr == nullptr) return fail(216, "failed to determine group credentials: " + unit.group);
    gid = gr->gr_gid;
  }
  // Copied now: the lookups' buffers are reused by later calls.
  const std::string user = pw != nullptr ? pw->pw_name : "root";
  const std::string home = pw != nullptr ? pw->pw_dir : "/root";
  const std::string shell = pw != nullptr ? pw->pw_shell : "/bin/sh";
  const uid_t uid = pw != nullptr ? pw->pw_uid : 0;

  if (auto err = EnterSandbox(unit); !err.empty()) {
    return fail(226, "failed to set up mount namespacing: " + err);
  }
  if (pw != nullptr || !unit.group.empty()) {
    if (::initgroups(user.c_str(), gid) != 0 || ::setresgid(gid, gid, gid) != 0) {
      return fail(216, Errno("failed to change group", unit.group));
    }
    if (::setresuid(uid, uid, uid) != 0) return fail(217, Errno("failed to change user", user));
  }
  if (unit.no_new_privileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return fail(226, Errno("failed to set", "NoNewPrivileges"));
  }
  if (::chdir("/") != 0) return fail(200, Errno("failed to change directory", "/"));
  ::umask(022);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (key != "HOME" && key != "USER" && key != "LOGNAME" && key != "SHELL") {
      env_text.push_back(entry);
    }
  }
  env_text.insert(env_text.end(),
                  {"HOME=" + home, "USER=" + user, "LOGNAME=" + user, "SHELL=" + shell});
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = unit.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  ::execve(program.c_str(), argv.data(), envp.data());
  // Hidden by the sandbox: the descriptor opened before still reaches it.
  if (errno == ENOENT) ::execveat(fd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
  return fail(203, Errno("failed to execute", program));
}

}  // namespace testsupport
