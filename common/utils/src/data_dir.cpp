/*
 * Deletes a service's data directory and writes the marker that a deregistration leaves in it.
 * Both operations begin with the same path check, so a refused path leaves the disk untouched.
 * Failures of the removal and of the calls on the marker file are returned with the call's name,
 * the path and the error number.
 */
#include "common/utils/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/timeutil/timeutil.hpp"
#include "core/os_error.hpp"
#include "core/strings.hpp"

namespace common::utils {

namespace {

// The path is normalised first, so "/srv/.." becomes "/" and is refused. An empty setting is
// refused as not absolute.
Status CheckRemovable(const std::string& data_dir) {
  const std::filesystem::path p = std::filesystem::path(data_dir).lexically_normal();
  if (!p.is_absolute() || p == p.root_path()) {
    return Error("refusing data dir " + Quote(data_dir) + ": not an absolute path below /");
  }
  return {};
}

// mkdir -p with `mode` on the directories it creates (umask aside).
void CreateDirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // mkdir fails on a directory that exists, so only new ones get the chmod. It restores bits the
    // umask removed: 0775 under umask 022 is created as 0755.
    if (::mkdir(partial.c_str(), mode) == 0) ::chmod(partial.c_str(), mode);
  }
}

}  // namespace

std::string DeregisterMarkerPath(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / kDeregisterMarkerName).string();
}

Status RemoveDataDir(const std::string& data_dir) {
  if (auto ok = CheckRemovable(data_dir); !ok) return ok;
  std::error_code ec;
  // With an error code this overload reports failures without throwing a filesystem_error, and a
  // path that does not exist is no error.
  std::filesystem::remove_all(data_dir, ec);
  if (ec) return PathError("unlinkat", data_dir, ec.value());
  return {};
}

Status WriteDeregisterMarker(const std::string& data_dir, mode_t dir_mode,
                             std::chrono::system_clock::time_point now) {
  if (auto ok = CheckRemovable(data_dir); !ok) return ok;
  CreateDirs(std::filesystem::path(data_dir).lexically_normal(), dir_mode);
  const std::string path = DeregisterMarkerPath(data_dir);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) return PathError("open", path, errno);
  const std::string content = timeutil::FormatRFC3339(timeutil::Local(now));
  Status result;
  // The mode given to open applies only to a new file, so a marker left from before is brought to
  // 0600 here.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    result = PathError("chmod", path, errno);
  } else if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    result = PathError("write", path, errno);
  }
  // The descriptor is closed after a failure too, but the earlier error is the one kept.
  if (::close(fd) != 0 && result.ok()) result = PathError("close", path, errno);
  return result;
}

}  // namespace common::utils
