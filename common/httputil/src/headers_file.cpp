/*
 * Turns YAML text into a map of header names to values, writes such a map back as YAML, and puts
 * its entries on a request. Both readers go through Decode, which passes each entry to CheckHeader
 * before it enters the map; the writer makes the same check. Loading by path also keeps the last
 * text decoded without error, and its map, in statics that callers on all threads share behind a
 * mutex. Reserved names are dropped at the moment of applying, so a file that holds one still
 * loads.
 */
#include "common/httputil/headers_file.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "common/config/yaml.hpp"
#include "core/os_error.hpp"
#include "core/strings.hpp"
#include "core/wrong_kind.hpp"
#include "platform/http/headers.hpp"

namespace common::httputil {

namespace {

// The kind of a node; a scalar's text is not shown, values are secrets.
std::string_view KindOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "a string";
  }
}

Error WrongNode(const YAML::Node& n, std::string_view where, std::string_view want) {
  return Error("line " + std::to_string(n.Mark().line + 1) + ": " +
               common::WrongKind(where, want, KindOf(n)).Text());
}

// Scalars as their text, null as empty.
Result<std::string> ScalarText(const YAML::Node& n, std::string_view where) {
  // Null comes first because yaml-cpp gives it a node type of its own: "~" turns into an empty
  // string, while a quoted "null" is a scalar and keeps its four letters.
  if (n.IsNull()) return std::string();
  if (!n.IsScalar()) return WrongNode(n, where, "a string");
  return n.Scalar();
}

Result<HeaderMap> Decode(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  HeaderMap headers;
  // Empty text and text with nothing but comments load as null, which counts as no headers and not
  // as an error.
  if (!root.IsDefined() || root.IsNull()) return headers;
  if (!root.IsMap()) return WrongNode(root, "", "a mapping of header names to values");
  for (const auto& kv : root) {
    auto name = ScalarText(kv.first, "header name");
    if (!name) return name.error();
    auto value = ScalarText(kv.second, "header " + common::Quote(*name));
    if (!value) return value.error();
    // The check sees the decoded text, so an escaped "\r\n" inside double quotes is already a real
    // line break here and is refused.
    if (auto ok = platform::http::CheckHeader(*name, *value); !ok) return ok.error();
    headers[*name] = std::move(*value);
  }
  return headers;
}

}  // namespace

Result<HeaderMap> LoadHeadersFromPath(const std::string& path) {
  if (path.empty()) return HeaderMap{};
  auto text = common::ReadWholeFile(path);
  if (!text) {
    if (common::IsNotExist(text.error())) return HeaderMap{};
    return Wrap("read headers file", text.error());
  }
  // The file is read on every call, so that a change counts at the next
  // request; its YAML is parsed again only when its bytes differ from the
  // last file read, which nearly every request finds unchanged.
  static std::mutex mu;
  // An empty last_path means nothing is kept yet; it cannot match a real call, since an empty path
  // has returned above.
  static std::string last_path, last_text;
  static HeaderMap last_headers;
  {
    std::lock_guard lock(mu);
    if (!last_path.empty() && last_path == path && last_text == *text) return last_headers;
  }
  // Decoding runs without the lock, so two threads may parse the same text and the later one
  // stores its result. A failed decode returns before the store, which leaves the last good entry
  // in place.
  auto headers = Decode(*text);
  if (!headers) return Wrap("parse headers yaml", headers.error());
  std::lock_guard lock(mu);
  last_path = path;
  last_text = std::move(*text);
  last_headers = *headers;
  return headers;
}

Result<HeaderMap> ParseHeadersYAML(const std::string& text) { return Decode(text); }

Result<std::string> MarshalHeadersYAML(const HeaderMap& headers) {
  if (headers.empty()) return std::string("{}\n");
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [name, value] : headers) {
    if (auto ok = platform::http::CheckHeader(name, value); !ok) return ok.error();
    if (auto ok = config::WriteYAMLKey(out, name); !ok) return ok.error();
    out << YAML::Value;
    // The replacement error names the header but leaves its value out.
    if (auto ok = config::WriteYAMLText(out, value); !ok) {
      return Error("invalid value for header " + Quote(name));
    }
  }
  out << YAML::EndMap;
  if (!out.good()) return Error(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

bool IsReservedHeaderName(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kReserved = {
      "host", "content-length", "transfer-encoding", "connection", "keep-alive",
      "te",   "trailer",        "upgrade",           "expect"};
  const std::string lower = [&] {
    // Plain ASCII ranges keep the result independent of the locale.
    std::string s(name);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return s;
  }();
  if (lower.starts_with("proxy-")) return true;
  return std::find(kReserved.begin(), kReserved.end(), lower) != kReserved.end();
}

std::string CanonicalHeaderName(std::string_view name) {
  if (!platform::http::IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A capital is due at the start and after each hyphen: "x-TENANT" becomes "X-Tenant".
    upper = c == '-';
  }
  return out;
}

void ApplyHeaderFile(platform::http::Headers& headers, const HeaderMap& file) {
  for (const auto& [name, value] : file) {
    if (IsReservedHeaderName(name)) continue;
    const std::string canonical = CanonicalHeaderName(name);
    // Both sides are made canonical, so "content-type" matches "Content-Type". Every match goes
    // before the new header is appended, so a replaced header moves to the end.
    std::erase_if(headers, [&](const platform::http::Header& h) {
      return CanonicalHeaderName(h.name) == canonical;
    });
    headers.push_back({canonical, value});
  }
}

}  // namespace common::httputil
