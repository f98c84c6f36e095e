#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

// JSON values that keep numbers exactly as received, and the encodings the
// client tools print: compact without HTML escaping, indented, and the
// pretty form of error details.
namespace kxsdk::json {

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a number's digits as received, or a string's content
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // in received order

  // Declared here and defaulted in the source: a constructor defaulted in the
  // class would make some compilers complete the member pair while Value is
  // still incomplete.
  Value();

  static Value String(std::string s);
  static Value Bool(bool b);
  static Value Array(std::vector<Value> items);
  static Value Object(std::vector<std::pair<std::string, Value>> members);

  [[nodiscard]] bool IsNull() const { return kind == Kind::kNull; }
  // The member's value (the last one of that name), or nullptr.
  [[nodiscard]] const Value* Find(std::string_view key) const;
  // "null", "bool", "number", "string", "array" or "object".
  [[nodiscard]] std::string_view KindName() const;
};

// Strict JSON; the error carries the parser's message.
[[nodiscard]] common::Result<Value> Parse(std::string_view text);

struct EncodeOptions {
  bool escape_html = false;  // <, > and & as \u003c, \u003e, \u0026
  bool sort_keys = false;    // object members by key, the last of a repeated key
  std::string indent;        // empty: compact
  std::string prefix;        // starts every line after the first
};
[[nodiscard]] std::string Encode(const Value& value, const EncodeOptions& options = {});
// A JSON string literal as Go's encoder writes it.
[[nodiscard]] std::string EncodeString(std::string_view s, bool escape_html);

// Compact, without HTML escaping, with a final line end.
[[nodiscard]] std::string Marshal(const Value& value);
// Marshal's text indented; the final line end stays.
[[nodiscard]] std::string MarshalIndent(const Value& value, std::string_view prefix,
                                        std::string_view indent);
// Error details for a person: "" for no value, else indented by two spaces
// with HTML escaping and no final line end.
[[nodiscard]] std::string PrettyPrintPayload(const Value* value);

// The value as a plain rendering of its content: <nil>, true, digits, the
// text, [a b], map[k:v ...] with keys sorted.
[[nodiscard]] std::string PlainText(const Value& value);

// The text with the value of every member whose key is one of `keys`
// replaced by "********", at any depth; everything else stays byte for byte.
[[nodiscard]] std::string MaskMembers(std::string_view text, const std::vector<std::string>& keys);

inline constexpr std::string_view kMask = "********";

}  // namespace kxsdk::json
