/*
 * Converts between nanosecond counts and texts such as 1m30.5s. FormatDuration builds its text
 * from right to left, smallest unit first, by prepending to what is already written. ParseDuration
 * reads pairs of number and unit from left to right and adds them up. Both work on an unsigned
 * magnitude and treat the sign apart, because the magnitude of the most negative count does not
 * fit a signed 64-bit value.
 */
#include "core/duration.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace common {

namespace {

constexpr std::uint64_t kNs = 1;
constexpr std::uint64_t kUs = 1000 * kNs;
constexpr std::uint64_t kMs = 1000 * kUs;
constexpr std::uint64_t kS = 1000 * kMs;
constexpr std::uint64_t kMin = 60 * kS;
constexpr std::uint64_t kHour = 60 * kMin;
// 2^63 is the magnitude of the most negative count, one more than the largest positive count.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

// Quotes a duration text for error messages: bytes outside printable ASCII as \xNN.
std::string QuoteBytes(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < 0x20) {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::optional<std::uint64_t> UnitOf(std::string_view u) {
  if (u == "ns") return kNs;
  // The micro sign and the Greek letter mu look alike but differ in UTF-8; both are taken.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kUs;
  if (u == "ms") return kMs;
  if (u == "s") return kS;
  if (u == "m") return kMin;
  if (u == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Writes v's fraction of `prec` digits into the front of `out` (built right to
// left), dropping trailing zeros; returns v without those digits.
std::uint64_t PrependFraction(std::string& out, std::uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  // For v = 1500 and prec = 3 the digits come as 0, 0, 5: the zeros are skipped, .5 is prepended
  // and 1 is returned.
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, std::uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(Duration d) {
  const auto count = d.count();
  const bool neg = count < 0;
  // Negated in unsigned arithmetic, where the smallest count gives 2^63; negating it as a signed
  // value would overflow.
  std::uint64_t u =
      neg ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  std::string out;
  if (u < kS) {
    if (u == 0) return "0s";
    int prec;
    if (u < kUs) {
      prec = 0;
      out = "ns";
    } else if (u < kMs) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    // For 90.5 s the fraction leaves 90, then 90 % 60 makes 30.5s and the remaining 1 makes
    // 1m30.5s.
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error("time: invalid duration " + QuoteBytes(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();

    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before the multiplication, so that v * 10 plus a digit cannot wrap round.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t k = 0;
      for (; k < s.size() && IsDigit(s[k]); ++k) {
        // Digits beyond what f can hold are consumed but ignored. scale stops growing together
        // with f, so the two still match.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return invalid();

    // The unit runs up to the next digit or point, so 1h30m yields h here and leaves 30m for the
    // next round.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Error("time: missing unit in duration " + QuoteBytes(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    auto unit = UnitOf(unit_text);
    if (!unit) {
      return Error("time: unknown unit " + QuoteBytes(unit_text) + " in duration " +
                   QuoteBytes(orig));
    }
    if (v > kLimit / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // For 1.5h, f is 5 and scale is 10, so 5 * 3.6e11 ns are added to the 3.6e12 of the whole
      // hour.
      v +=
          static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return invalid();
    }
    // Each part is at most 2^63, so the sum is checked before it is made:
    // two of them would wrap round to a small total.
    if (v > kLimit - total) return invalid();
    total += v;
  }
  // A negative total may be as large as 2^63, which becomes the smallest count; a positive one has
  // to stay below that.
  if (neg) return Duration{static_cast<std::int64_t>(~total + 1)};
  if (total > kLimit - 1) return invalid();
  return Duration{static_cast<std::int64_t>(total)};
}

}  // namespace common
