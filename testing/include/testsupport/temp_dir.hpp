#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when
// the object goes away.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "corvane-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view relative) const {
    return path_ / relative;
  }

  // Writes a file below the directory (parents created) and returns its path.
  std::filesystem::path Write(std::string_view relative, std::string_view content,
                              mode_t mode = 0644) const;

 private:
  void Remove() noexcept;

  std::filesystem::path path_;
};

// Creates or truncates path and gives it exactly mode (the umask does not apply).
void WriteFile(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// Whole file content; throws std::runtime_error when it cannot be read.
[[nodiscard]] std::string ReadFile(const std::filesystem::path& path);

}  // namespace testsupport
