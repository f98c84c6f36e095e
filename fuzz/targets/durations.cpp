// Duration texts: what reads back is written as a text that reads back to the
// same duration, and a text of whole numbers reads as the sum of its parts
// exactly when that sum fits the 64-bit duration.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/duration.hpp"
#include "fuzz/check.hpp"

namespace {

__extension__ typedef __int128 Wide;

std::optional<Wide> UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return Wide{60} * 1'000'000'000;
  if (unit == "h") return Wide{3600} * 1'000'000'000;
  return std::nullopt;
}

// The signed sum of a text made of whole numbers with units ("12h3ns"), in
// 128 bits; nothing for any other text. Numbers and the sum stop growing far
// above 64 bits, so that neither leaves 128 bits however long the text.
std::optional<Wide> WideSum(std::string_view s) {
  constexpr Wide kCap = Wide{1} << 70;
  constexpr Wide kSumCap = Wide{1} << 100;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  Wide sum = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    Wide number = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (number < kCap) number = number * 10 + (s[i] - '0');
    }
    if (i == 0) return std::nullopt;
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    auto unit = UnitNanos(s.substr(0, u));
    if (!unit) return std::nullopt;
    s.remove_prefix(u);
    if (sum < kSumCap) sum += (number < kCap ? number : kCap) * *unit;
  }
  return negative ? -sum : sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto d = common::ParseDuration(text);
  if (auto sum = WideSum(text)) {
    const bool fits = *sum >= INT64_MIN && *sum <= INT64_MAX;
    FUZZ_CHECK(d.ok() == fits);
    if (fits) FUZZ_CHECK(d->count() == static_cast<std::int64_t>(*sum));
  }
  if (!d.ok()) return 0;
  auto again = common::ParseDuration(common::FormatDuration(*d));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *d);
  return 0;
}
