// The header file whose entries go into every request to the cloud: what
// loads holds only valid headers and survives a write and a second load.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/httputil/headers_file.hpp"
#include "core/strings.hpp"
#include "fuzz/check.hpp"

namespace {

// One scratch file per process, rewritten for every input.
const std::string& ScratchPath() {
  static const std::string path = [] {
    std::string templ = "/tmp/fuzz-headers-XXXXXX";
    const int fd = ::mkstemp(templ.data());
    FUZZ_CHECK(fd >= 0);
    ::close(fd);
    std::atexit([] { ::unlink(ScratchPath().c_str()); });
    return templ;
  }();
  return path;
}

void WriteScratch(std::string_view text) {
  FILE* f = std::fopen(ScratchPath().c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(text.data(), 1, text.size(), f) == text.size());
  std::fclose(f);
}

bool Token(const std::string& s) {
  if (s.empty()) return false;
  constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || kSeparators.find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace common::httputil;
  WriteScratch(fuzz::AsText(data, size));
  auto headers = LoadHeadersFromPath(ScratchPath());
  if (!headers.ok()) return 0;
  for (const auto& [name, value] : *headers) {
    FUZZ_CHECK(Token(name));
    FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  auto written = MarshalHeadersYAML(*headers);
  if (!written.ok()) {
    // Only bytes that YAML cannot hold are refused.
    bool invalid_utf8 = false;
    for (const auto& [name, value] : *headers) invalid_utf8 |= !common::IsValidUTF8(value);
    FUZZ_CHECK(invalid_utf8);
    return 0;
  }
  WriteScratch(*written);
  auto again = LoadHeadersFromPath(ScratchPath());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *headers);
  return 0;
}
