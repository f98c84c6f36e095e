/*
 * Reads JSON files into one tree with lower-cased keys and answers lookups from that tree and the
 * bound flags. Load checks and parses a file; ReadFile then replaces the tree, while MergeFile
 * lays the new document over it. Lookups lower-case their key to match, and consult flag state at
 * that moment, so flags may be bound before the command line is parsed.
 */
#include "platform/cmdline/config.hpp"

#include <cctype>

#include "core/json_depth.hpp"
#include "core/os_error.hpp"
#include "core/strings.hpp"

namespace platform::cmdline {

namespace {

using nlohmann::json;

// Recurses through objects only; arrays are copied as they are, so keys inside them keep their
// case. Keys that differ only in case collapse into one, the last visited winning.
json LowerKeys(const json& in) {
  if (!in.is_object()) return in;
  json out = json::object();
  for (const auto& [k, v] : in.items()) out[common::ToLower(k)] = LowerKeys(v);
  return out;
}

// Objects merge key by key; anything else, arrays and null included, replaces the old value.
// Merging {"db":{"port":2}} over {"db":{"host":"h","port":1}} keeps the host and sets the port to
// 2.
void MergeInto(json& dst, const json& src) {
  for (const auto& [k, v] : src.items()) {
    if (v.is_object() && dst.contains(k) && dst[k].is_object()) {
      MergeInto(dst[k], v);
    } else {
      dst[k] = v;
    }
  }
}

void CollectKeys(const json& obj, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [k, v] : obj.items()) {
    std::string path = prefix.empty() ? k : prefix + "." + k;
    // An empty object has no leaves to stand for it, so it is listed under its own path.
    if (v.is_object() && !v.empty()) {
      CollectKeys(v, path, out);
    } else {
      out.push_back(path);
    }
  }
}

// The parser's message without the library's exception tag.
std::string ParserMessage(const std::string& what) {
  if (!what.empty() && what[0] == '[') {
    if (auto end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

}  // namespace

// The pointer is kept, so the flag must outlive its use here. Binding a key again replaces the
// earlier flag.
void LayeredConfig::Bind(std::string_view key, const Flag* flag) {
  bound_[common::ToLower(key)] = flag;
}

common::Result<json> LayeredConfig::Load(const std::string& path) {
  auto data = common::ReadWholeFile(path);
  if (!data) return data.error();
  // Depth is bounded on the raw text, before parsing, because LowerKeys and the later walks
  // recurse once per level.
  if (common::JsonNestsDeeperThan(*data)) {
    return common::Error("While parsing config: " + std::string(common::kJsonTooDeep));
  }
  if (common::JsonHoldsNul(*data)) {
    return common::Error("While parsing config: " + std::string(common::kJsonNulByte));
  }
  if (common::JsonStartsWithBom(*data)) {
    return common::Error("While parsing config: " + std::string(common::kJsonByteOrderMark));
  }
  json doc;
  try {
    doc = json::parse(*data);
  } catch (const json::exception& e) {
    return common::Error("While parsing config: " + ParserMessage(e.what()));
  }
  if (!doc.is_object()) {
    return common::Error("While parsing config: the configuration is not a JSON object");
  }
  return LowerKeys(doc);
}

common::Status LayeredConfig::ReadFile(const std::string& path) {
  auto doc = Load(path);
  // Returning before the assignment leaves the earlier settings intact when a file fails to load.
  if (!doc) return doc.error();
  values_ = std::move(*doc);
  return {};
}

common::Status LayeredConfig::MergeFile(const std::string& path) {
  auto doc = Load(path);
  if (!doc) return doc.error();
  MergeInto(values_, *doc);
  return {};
}

std::vector<std::string> LayeredConfig::FileKeys() const {
  std::vector<std::string> out;
  CollectKeys(values_, "", out);
  return out;
}

bool LayeredConfig::InFiles(std::string_view key) const {
  auto it = values_.find(common::ToLower(key));
  // A null in a file counts as not set, here and in GetString, so merging one hides an earlier
  // value.
  return it != values_.end() && !it->is_null();
}

std::string LayeredConfig::GetString(std::string_view key) const {
  const std::string k = common::ToLower(key);
  auto bound = bound_.find(k);
  const Flag* flag = bound == bound_.end() ? nullptr : bound->second;
  if (flag != nullptr && flag->changed) return flag->ValueText();
  if (auto it = values_.find(k); it != values_.end() && !it->is_null()) {
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number() || it->is_boolean()) return it->dump();
    // An object or array has no text form here and gives an empty string, without falling back to
    // the flag's default.
    return {};
  }
  return flag != nullptr ? flag->default_text : std::string();
}

}  // namespace platform::cmdline
