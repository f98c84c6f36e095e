// The header file whose entries go into every request to the cloud: what
// loads holds only valid headers and survives a write and a second load.

#include <cstdint>
#include <string>

#include "common/httputil/headers_file.hpp"
#include "core/strings.hpp"
#include "fuzz/check.hpp"
#include "fuzz/scratch.hpp"

namespace {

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
  const std::string file = fuzz::ScratchPath("headers.yaml");
  fuzz::WriteFile(file, fuzz::AsText(data, size));
  auto headers = LoadHeadersFromPath(file);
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
  fuzz::WriteFile(file, *written);
  auto again = LoadHeadersFromPath(file);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *headers);
  return 0;
}
