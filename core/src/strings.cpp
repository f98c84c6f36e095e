/*
 * Text helpers that work on single bytes or on UTF-8 code points. DecodeRune carries the
 * code-point side: the one-argument Trim, IsValidUTF8 and Quote step through text by the lengths
 * it returns, and each deals with malformed input in its own way. The cutset trims, ToLower and
 * EqualFold compare bytes. The trims return views into the caller's text, which must outlive them.
 */
#include "core/strings.hpp"

#include <cstdint>
#include <optional>

namespace common {

// Returns the code point at s[i] with its byte length, or nullopt when the sequence is malformed
// or cut short. The caller must keep i below s.size(), as the first byte is read unchecked. For E2
// 82 AC the lead gives 2, the next byte makes it 0x82, and the last makes it 0x20AC, with length
// 3.
std::optional<std::pair<char32_t, std::size_t>> DecodeRune(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // min refuses overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and belongs in one
  // byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Printable in Go's sense, close enough for log and message texts: controls,
// the C1 range, line/paragraph separators and the byte-order mark are not.
bool IsPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c < 0xA0) return false;
  if (c == 0xAD || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  const std::size_t i = s.find_first_not_of(cutset);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  const std::size_t i = s.find_last_not_of(cutset);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimLeft(TrimRight(s, cutset), cutset);
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte sequences pass
// through unchanged.
char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding byte by byte keeps the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto r = DecodeRune(s, begin);
    if (!r || !IsSpace(r->first)) break;
    begin += r->second;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, the longest tail a sequence can have, and
    // not past begin.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    auto r = DecodeRune(s, start);
    // The decoded sequence must finish exactly at end. For "a" followed by a space and a stray 80
    // byte, start lands on the space, whose length 1 stops short of end, so the tail stays as it
    // is.
    if (!r || start + r->second != end || !IsSpace(r->first)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    if (!r) return false;
    i += r->second;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    // A byte that does not decode is written as two hex digits and skipped alone, so decoding
    // resumes at the very next byte.
    if (!r) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    auto [c, len] = *r;
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\a':
        out += "\\a";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(c)) {
          out.append(s.substr(i, len));
        } else if (c < 0x80) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          const bool wide = c > 0xFFFF;
          out += wide ? "\\U" : "\\u";
          for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) {
            out += kHex[(c >> shift) & 0xF];
          }
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace common
