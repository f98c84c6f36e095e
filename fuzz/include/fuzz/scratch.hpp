#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"

namespace fuzz {

// A directory of this process for the files a target writes, removed at exit.
inline const std::string& ScratchDir() {
  static const std::string path = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(templ.data()) != nullptr);
    return templ;
  }();
  // Registered after the path exists, so it runs before the path is destroyed.
  [[maybe_unused]] static const int removal = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(ScratchDir(), ignored);
  });
  return path;
}

// ScratchDir()/name.
inline std::string ScratchPath(std::string_view name) {
  return ScratchDir() + "/" + std::string(name);
}

// A new file each time: a truncated one is flushed to disk when it is closed
// again, which would make a target wait on the disk at every input.
inline void WriteFile(const std::string& path, std::string_view bytes) {
  ::unlink(path.c_str());
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  std::fclose(f);
}

}  // namespace fuzz
