#include "core/json_string.hpp"

#include <cstddef>

namespace common {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char kHex[] = "0123456789abcdef";

// The UTF-8 sequence that starts at text[i] (a byte of 0x80 or more): its
// length when well formed; else how many bytes to replace, so that a byte
// that breaks a sequence is read again as the start of the next.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence AtLead(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t follow = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
  } else if (lead == 0xE0) {
    follow = 2;
    lo = 0xA0;  // no overlong forms
  } else if (lead == 0xED) {
    follow = 2;
    hi = 0x9F;  // no surrogates
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    follow = 2;
  } else if (lead == 0xF0) {
    follow = 3;
    lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    follow = 3;
  } else if (lead == 0xF4) {
    follow = 3;
    hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= follow; ++k) {
    if (i + k >= text.size()) return {k, false};
    const auto c = static_cast<unsigned char>(text[i + k]);
    if (c < lo || c > hi) return {k, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {follow + 1, true};
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t written = 0;  // text before this is in out
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const Sequence seq = AtLead(text, i);
      if (seq.valid) {
        i += seq.length;
        continue;
      }
      out.append(text.substr(written, i - written));
      out += kReplacement;
      i += seq.length;
      written = i;
      continue;
    }
    out.append(text.substr(written, i - written));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    written = i;
  }
  out.append(text.substr(written));
  out += '"';
}

}  // namespace common
