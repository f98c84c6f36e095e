#include "core/token_format.hpp"

#include <algorithm>
#include <cstddef>

namespace common::token {
namespace {

constexpr std::size_t kMinDottedRun = 4;

bool UrlSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The end of the run of URL-safe characters that starts at from.
std::size_t RunEnd(std::string_view text, std::size_t from) {
  while (from < text.size() && UrlSafe(text[from])) ++from;
  return from;
}

// The end of a dotted token starting exactly at from, or npos. The first run
// ends where its URL-safe characters end, so a longer run never hides a match
// of a later start.
std::size_t DottedEnd(std::string_view text, std::size_t from) {
  std::size_t at = from;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::string_view::npos;
      ++at;
    }
    const std::size_t end = RunEnd(text, at);
    if (end - at < kMinDottedRun) return std::string_view::npos;
    at = end;
  }
  return at;
}

}  // namespace

bool ContainsDotted(std::string_view text) {
  // Every match can be widened to start where its first run starts, so only
  // run starts need trying; each is tried once and the scan stays linear.
  for (std::size_t i = 0; i < text.size();) {
    if (!UrlSafe(text[i])) {
      ++i;
      continue;
    }
    if (DottedEnd(text, i) != std::string_view::npos) return true;
    i = RunEnd(text, i);
  }
  return false;
}

bool IsDotted(std::string_view text) { return DottedEnd(text, 0) == text.size(); }

bool IsPlain(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), UrlSafe);
}

}  // namespace common::token
