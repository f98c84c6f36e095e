/*
 * Deletes listed certificate and key files while guarding one protected CA. Each path is compared
 * with the protected file first and with the allowed extensions second, and is unlinked only when
 * it passes both. A refusal or failure is logged and the loop moves on, so the log is the caller's
 * only account of the outcome.
 */
#include "common/utils/pki_cleanup.hpp"

#include "core/os_error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace common::utils {

namespace {

// Works on the text alone, so the file need not exist. If the working directory cannot be
// determined, the path is normalised as given.
std::filesystem::path Normal(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  return abs.lexically_normal();
}

// The same file as the protected CA: same text, same normalised path, or the
// same device and inode (a symlink or hard link to it).
bool IsProtected(const std::string& path, const std::string& protected_ca) {
  if (path == protected_ca) return true;
  if (Normal(path) == Normal(protected_ca)) return true;
  struct stat a {};
  struct stat b {};
  // stat follows symlinks, so a link shows its target's inode. If either file cannot be examined,
  // only the two comparisons above count.
  return ::stat(path.c_str(), &a) == 0 && ::stat(protected_ca.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool IsPKIFile(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kExtensions = {".pem", ".crt", ".cert", ".key",
                                                                  ".ca",  ".p12", ".pfx"};
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = path.substr(dot);
  // The last dot may belong to a directory: "/a/b.pem/file" gives ".pem/file", which is no
  // extension. A file named just ".pem" does count.
  if (ext.find('/') != std::string_view::npos) return false;
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto e : kExtensions) {
    if (lower == e) return true;
  }
  return false;
}

void CleanupPKIFiles(const std::vector<std::string>& paths, logger::Interface& log,
                     std::string_view module, const std::string& protected_ca) {
  for (const auto& path : paths) {
    if (path.empty()) continue;
    if (IsProtected(path, protected_ca)) {
      log.Warn("Refusing to delete Corvane CA - shared with KX infrastructure", module, "path",
               path);
      continue;
    }
    if (!IsPKIFile(path)) {
      log.Warn("Refusing to delete non-PKI file", module, "path", path, "reason",
               "file extension not in allowed PKI extensions");
      continue;
    }
    log.Info("Removing PKI file", module, "path", path);
    // unlink, not remove: a directory that happens to carry the extension
    // is not ours to delete.
    if (::unlink(path.c_str()) != 0) {
      // Saved at once, because later calls may change errno.
      int err = errno;
      // A file that is already gone is the wanted result, so no error is logged.
      if (err == ENOENT) continue;
      log.Error("Failed to remove PKI file", common::PathError("remove", path, err), module, "path",
                path);
    }
  }
}

}  // namespace common::utils
