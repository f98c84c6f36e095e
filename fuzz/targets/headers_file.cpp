// The header file whose entries go into every request to the cloud: what
// loads holds only valid headers and survives a write and a second load. Any
// text a header value may hold, control characters included, is written and
// read back byte for byte, or refused when YAML cannot carry it.

#include <cstdint>
#include <string>

#include "common/httputil/headers_file.hpp"
#include "core/strings.hpp"
#include "fuzz/check.hpp"
#include "fuzz/scratch.hpp"
#include "fuzz/yaml_text.hpp"

namespace {

constexpr std::string_view kLineBreaksAndNUL("\r\n\0", 3);

bool Token(const std::string& s) {
  if (s.empty()) return false;
  constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || kSeparators.find(c) != std::string_view::npos) return false;
  }
  return true;
}

void ValueRoundTrip(std::string_view value) {
  using namespace common::httputil;
  const HeaderMap headers = {{"X-Fuzz", std::string(value)}};
  auto written = MarshalHeadersYAML(headers);
  if (!written.ok()) {
    FUZZ_CHECK(value.find_first_of(kLineBreaksAndNUL) != std::string_view::npos ||
               fuzz::YAMLMayRefuse(value));
    return;
  }
  auto again = ParseHeadersYAML(*written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == headers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace common::httputil;
  ValueRoundTrip(fuzz::AsText(data, size));
  const std::string file = fuzz::ScratchPath("headers.yaml");
  fuzz::WriteFile(file, fuzz::AsText(data, size));
  auto headers = LoadHeadersFromPath(file);
  if (!headers.ok()) return 0;
  for (const auto& [name, value] : *headers) {
    FUZZ_CHECK(Token(name));
    FUZZ_CHECK(value.find_first_of(kLineBreaksAndNUL) == std::string::npos);
  }
  auto written = MarshalHeadersYAML(*headers);
  if (!written.ok()) {
    // Only what YAML cannot carry is refused.
    bool refusable = false;
    for (const auto& [name, value] : *headers) refusable |= fuzz::YAMLMayRefuse(value);
    FUZZ_CHECK(refusable);
    return 0;
  }
  fuzz::WriteFile(file, *written);
  auto again = LoadHeadersFromPath(file);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *headers);
  return 0;
}
