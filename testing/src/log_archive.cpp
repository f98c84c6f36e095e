/*
 * Collects what a test run leaves behind under the directory named by an environment variable, and
 * does nothing when that is unset or empty. Log files go below logs, captured program output below
 * output, and key lines, passwords and tokens below secrets, one value per line. File names carry
 * the process tag, so parallel test processes can share one root. The archiving entry points
 * swallow every exception, so a failure to archive does not fail a test.
 */
#include "testsupport/log_archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Files larger than this are neither logs of a test nor keys.
constexpr std::uintmax_t kMaxReadBytes = std::uintmax_t{4} << 20;

std::optional<fs::path> Root() {
  const char* dir = std::getenv(kLogArchiveVariable);
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return fs::path(dir);
}

// This test process, in the names of what it archives.
const std::string& ProcessTag() {
  // Computed once per process; the pid keeps parallel runs of the same binary apart.
  static const std::string tag = [] {
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/self/exe", ec).filename().string();
    if (exe.empty()) exe = "test";
    return exe + "." + std::to_string(::getpid());
  }();
  return tag;
}

// One counter serves both ArchiveLogs and ArchiveOutput: if the first call gets road_test.4711.0,
// the next gets road_test.4711.1, on whichever thread it runs.
std::string NextTag() {
  static std::atomic<unsigned> next{0};
  return ProcessTag() + "." + std::to_string(next++);
}

std::string_view Trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Best effort: a directory that could not be created shows up as a failed open, and the text is
// dropped.
void Append(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per call: lines of parallel writers do not interleave.
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void NoteSecrets(const std::vector<std::string>& values) {
  const auto root = Root();
  if (!root) return;
  std::string lines;
  for (const auto& v : values) {
    const std::string_view value = Trimmed(v);
    // The size is measured after trimming. A value with an inner newline would break the
    // one-value-per-line layout, so callers split keys into lines first.
    if (value.size() < kMinSecretSize || value.find('\n') != std::string_view::npos) continue;
    lines.append(value);
    lines += '\n';
  }
  if (!lines.empty()) Append(*root / "secrets" / (ProcessTag() + ".txt"), lines);
}

// Also matches rotated logs such as bridge.log.1.
bool IsLogName(const std::string& name) {
  return name.ends_with(".log") || name.find(".log.") != std::string::npos;
}

bool IsTokenName(const std::string& name) {
  return name == "token" || name.ends_with("-token") || name.ends_with("_token");
}

// A token file counts as one value; NoteSecrets trims its trailing newline.
void NoteFileSecrets(const std::string& name, std::string_view content) {
  std::vector<std::string> values = PrivateKeyLines(content);
  if (IsTokenName(name)) values.emplace_back(content);
  NoteSecrets(values);
}

// Gives nullopt if the size is unknown or above the limit, or the file cannot be opened; an empty
// file gives an empty string.
std::optional<std::string> ReadSmallFile(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxReadBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

// Accepts every PEM label that ends in PRIVATE KEY, such as RSA PRIVATE KEY, and passes over
// certificates. A key cut off before its END line still yields the lines it has.
std::vector<std::string> PrivateKeyLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = text.find("-----BEGIN ", pos)) != std::string_view::npos) {
    const auto eol = text.find('\n', pos);
    if (eol == std::string_view::npos) break;
    const std::string_view head = Trimmed(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (!head.ends_with("PRIVATE KEY-----")) continue;
    while (pos < text.size()) {
      auto next = text.find('\n', pos);
      if (next == std::string_view::npos) next = text.size();
      const std::string_view line = Trimmed(text.substr(pos, next - pos));
      pos = next + 1;
      if (line.starts_with("-----END ")) break;
      // Headers of an encrypted key ("Proc-Type: ...") are not key material.
      if (line.find(':') == std::string_view::npos && line.size() >= 16) out.emplace_back(line);
    }
  }
  return out;
}

void DeclareSecret(std::string_view value) noexcept {
  try {
    NoteSecrets({std::string(value)});
  } catch (...) {
  }
}

void NoteWrittenFile(const fs::path& path, std::string_view content) noexcept {
  try {
    if (Root()) NoteFileSecrets(path.filename().string(), content);
  } catch (...) {
  }
}

void ArchiveLogs(const fs::path& dir) noexcept {
  try {
    const auto root = Root();
    if (!root || dir.empty()) return;
    // A new tag per call, so archiving the same directory twice keeps both copies.
    const fs::path target = *root / "logs" / NextTag();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      // is_regular_file follows links, so symlinks need their own test to be left out.
      if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      const std::string name = it->path().filename().string();
      if (IsLogName(name)) {
        // Keeps the subdirectories: a/x.log under dir becomes a/x.log under target.
        const fs::path copy = target / it->path().lexically_relative(dir);
        std::error_code copy_ec;
        fs::create_directories(copy.parent_path(), copy_ec);
        fs::copy_file(it->path(), copy, fs::copy_options::overwrite_existing, copy_ec);
      } else if (auto content = ReadSmallFile(it->path())) {
        NoteFileSecrets(name, *content);
      }
    }
  } catch (...) {
  }
}

void ArchiveOutput(std::string_view program, std::string_view text) noexcept {
  try {
    const auto root = Root();
    if (!root || text.empty()) return;
    std::string name = fs::path(program).filename().string();
    if (name.empty()) name = "program";
    Append(*root / "output" / (NextTag() + "." + name + ".stderr"), text);
  } catch (...) {
  }
}

}  // namespace testsupport
