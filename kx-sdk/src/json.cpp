/*
 * Reads JSON text into a tree of Value nodes, writes such trees back in several styles, and masks
 * chosen members in raw text. Parse screens the text, then lets Builder collect the parser's
 * events into a tree that keeps member order, repeated keys and the digits of numbers. The writers
 * share one recursive encoder driven by options, while PlainText has its own walk. MaskMembers
 * works on text and not on a tree, and calls Parse only to decode single key strings.
 */
#include "kxsdk/json.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "core/json_depth.hpp"
#include "kxsdk/log.hpp"

namespace kxsdk::json {

namespace {

using nlohmann::json;

// Builds a Value tree; floats keep the text the parser read.
class Builder : public nlohmann::json_sax<json> {
 public:
  Value root;
  std::string error;

  bool null() override { return Put(Value{}); }
  bool boolean(bool b) override { return Put(Value::Bool(b)); }
  bool number_integer(number_integer_t v) override { return PutNumber(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return PutNumber(std::to_string(v)); }
  // The raw text is kept, so 1.50 is written back as 1.50 and not as 1.5. An integer too large for
  // 64 bits also arrives here and keeps its digits.
  bool number_float(number_float_t, const string_t& raw) override { return PutNumber(raw); }
  bool string(string_t& s) override { return Put(Value::String(s)); }
  // JSON text has no binary values; only the library's binary formats raise this event.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value v;
    v.kind = Value::Kind::kObject;
    stack_.push_back(std::move(v));
    return true;
  }
  bool key(string_t& k) override {
    // Keys wait on their own stack until their value is complete. In {"a":{"b":1}} both "a" and
    // "b" wait; "b" is taken when 1 arrives, "a" only when the inner object closes.
    keys_.push_back(k);
    return true;
  }
  bool end_object() override { return Pop(); }
  bool start_array(std::size_t) override {
    Value v;
    v.kind = Value::Kind::kArray;
    stack_.push_back(std::move(v));
    return true;
  }
  bool end_array() override { return Pop(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // The library starts its messages with a bracketed id, as in "[json.exception.parse_error.101]
    // parse error at ..."; only the part after "] " is kept.
    if (!what.empty() && what[0] == '[') {
      if (auto end = what.find("] "); end != std::string::npos) what = what.substr(end + 2);
    }
    error = what;
    // Returning false stops the parser, so sax_parse gives false and Parse reports the stored
    // text.
    return false;
  }

 private:
  bool PutNumber(std::string raw) {
    Value v;
    v.kind = Value::Kind::kNumber;
    v.text = std::move(raw);
    return Put(std::move(v));
  }
  bool Put(Value v) {
    // With no open container the value is the whole document. Otherwise it goes into the innermost
    // one, and an object also uses up the newest waiting key.
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.kind == Value::Kind::kArray) {
      top.items.push_back(std::move(v));
    } else {
      top.members.emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }
  bool Pop() {
    // The finished container is taken off the stack before Put runs, so Put sees its parent on
    // top, or an empty stack for the outermost one.
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return Put(std::move(v));
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

// The members to write: in order, or sorted with the last of a repeated key.
std::vector<const std::pair<std::string, Value>*> Members(const Value& v, bool sorted) {
  // The pointers refer to members inside v, so the result must not outlive v or a change to its
  // members.
  std::vector<const std::pair<std::string, Value>*> out;
  if (!sorted) {
    for (const auto& m : v.members) out.push_back(&m);
    return out;
  }
  std::map<std::string_view, const std::pair<std::string, Value>*> last;
  for (const auto& m : v.members) last[m.first] = &m;
  for (const auto& [k, m] : last) out.push_back(m);
  return out;
}

void EncodeTo(std::string& out, const Value& v, const EncodeOptions& o, std::size_t depth) {
  // Starts a line with the prefix once and the indent d times: prefix ">" and indent "  " at depth
  // 2 give a line break, ">" and four spaces.
  auto newline = [&](std::size_t d) {
    out += '\n';
    out += o.prefix;
    for (std::size_t i = 0; i < d; ++i) out += o.indent;
  };
  // A prefix alone is enough to spread the output over lines, even with an empty indent.
  const bool pretty = !o.indent.empty() || !o.prefix.empty();
  switch (v.kind) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case Value::Kind::kNumber:
      out += v.text;
      return;
    case Value::Kind::kString:
      out += EncodeString(v.text, o.escape_html);
      return;
    case Value::Kind::kArray: {
      out += '[';
      // Empty arrays, like empty objects below, stay on one line as "[]" in the indented style
      // too.
      if (v.items.empty()) {
        out += ']';
        return;
      }
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        if (pretty) newline(depth + 1);
        EncodeTo(out, v.items[i], o, depth + 1);
      }
      if (pretty) newline(depth);
      out += ']';
      return;
    }
    case Value::Kind::kObject: {
      out += '{';
      auto members = Members(v, o.sort_keys);
      if (members.empty()) {
        out += '}';
        return;
      }
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        if (pretty) newline(depth + 1);
        out += EncodeString(members[i]->first, o.escape_html);
        out += pretty ? ": " : ":";
        EncodeTo(out, members[i]->second, o, depth + 1);
      }
      // The closing bracket goes back to the depth of the line that opened the object.
      if (pretty) newline(depth);
      out += '}';
      return;
    }
  }
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  char32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1Fu;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0Fu;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07u;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; the test also keeps the loop below
  // inside s.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  // Smallest code point for each length, indexed by len. C0 80 decodes to 0, below 0x80, and is
  // refused as overlong; ED A0 80 decodes to 0xD800 and is refused as a surrogate.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

Value::Value() = default;

Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::kString;
  v.text = std::move(s);
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::kArray;
  v.items = std::move(items);
  return v;
}

Value Value::Object(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind = Kind::kObject;
  v.members = std::move(members);
  return v;
}

const Value* Value::Find(std::string_view key) const {
  // The loop runs to the end so that the last of a repeated key wins, the same choice Members
  // makes when sorting. The result is null when the key is absent and otherwise points into this
  // value.
  const Value* found = nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) found = &v;
  }
  return found;
}

std::string_view Value::KindName() const {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

common::Result<Value> Parse(std::string_view text) {
  // These checks run on the raw text before a tree exists. The depth check matters beyond parsing,
  // because encoding, PlainText and even destroying a Value recurse once per level.
  if (common::JsonNestsDeeperThan(text)) return common::Error(std::string(common::kJsonTooDeep));
  if (common::JsonHoldsNul(text)) return common::Error(std::string(common::kJsonNulByte));
  if (common::JsonStartsWithBom(text)) {
    return common::Error(std::string(common::kJsonByteOrderMark));
  }
  Builder b;
  bool ok = false;
  try {
    // Text left over after the first value makes the parse fail, since the library's strict mode
    // is the default.
    ok = json::sax_parse(text.begin(), text.end(), &b);
  } catch (const json::exception& e) {
    return common::Error(e.what());
  }
  // Builder has no message when an event handler itself stopped the parse, so a general one is
  // used.
  if (!ok) return common::Error(b.error.empty() ? "invalid JSON" : b.error);
  return std::move(b.root);
}

std::string EncodeString(std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t len = Utf8Length(s, i);
    // One bad byte is replaced and skipped at a time, so the cut-off pair E2 82 gives two
    // replacement escapes and a valid character after it is still found. The output is therefore
    // valid UTF-8 for any input.
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, len);
    // U+2028 and U+2029 are escaped whatever escape_html says: JSON allows them raw, but
    // JavaScript treats them as line terminators.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += len;
  }
  return out + "\"";
}

std::string Encode(const Value& value, const EncodeOptions& options) {
  std::string out;
  EncodeTo(out, value, options, 0);
  return out;
}

std::string Marshal(const Value& value) { return Encode(value) + "\n"; }

std::string MarshalIndent(const Value& value, std::string_view prefix, std::string_view indent) {
  EncodeOptions o;
  // The prefix starts every line but the first, because the encoder writes it only after a line
  // break.
  o.prefix = std::string(prefix);
  o.indent = std::string(indent);
  return Encode(value, o) + "\n";
}

std::string PrettyPrintPayload(const Value* value) {
  // A null pointer means there is no value and prints nothing; a Value of kind null prints "null".
  if (value == nullptr) return {};
  EncodeOptions o;
  o.escape_html = true;
  o.sort_keys = true;
  o.indent = "  ";
  return Encode(*value, o);
}

// A display form that cannot be parsed back, since strings are neither quoted nor escaped.
// {"b":["x","y"],"a":1} becomes map[a:1 b:[x y]], with keys sorted and the last of a repeated key
// kept.
std::string PlainText(const Value& value) {
  switch (value.kind) {
    case Value::Kind::kNull:
      return "<nil>";
    case Value::Kind::kBool:
      return value.boolean ? "true" : "false";
    case Value::Kind::kNumber:
    case Value::Kind::kString:
      return value.text;
    case Value::Kind::kArray: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ' ';
        out += PlainText(value.items[i]);
      }
      return out + "]";
    }
    case Value::Kind::kObject: {
      std::string out = "map[";
      bool first = true;
      for (const auto* m : Members(value, true)) {
        if (!first) out += ' ';
        first = false;
        out += m->first + ":" + PlainText(m->second);
      }
      return out + "]";
    }
  }
  return {};
}

std::string MaskMembers(std::string_view text, const std::vector<std::string>& keys) {
  // A scanner, not a parser: it finds string tokens and the values that
  // follow "key":, so text that is not valid JSON is still masked.
  std::string out;
  std::size_t i = 0;
  auto skip_string = [&](std::size_t at) {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    // The result is the position after the closing quote, or the end of the text when there is
    // none; min covers a step past the end.
    std::size_t j = at + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2u : 1u;
    return std::min(j + 1, text.size());
  };
  auto skip_ws = [&](std::size_t at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
      ++at;
    }
    return at;
  };
  auto skip_value = [&](std::size_t at) {
    if (at >= text.size()) return at;
    if (text[at] == '"') return skip_string(at);
    if (text[at] == '{' || text[at] == '[') {
      int depth = 0;
      std::size_t j = at;
      while (j < text.size()) {
        char c = text[j];
        // Strings are skipped whole so that brackets inside them do not change the depth.
        if (c == '"') {
          j = skip_string(j);
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) return j + 1;
        }
        ++j;
      }
      // An unclosed object or array runs to the end of the text, so all that follows the key is
      // masked.
      return j;
    }
    // A number, a literal or malformed text runs to the next comma or closing bracket. Trailing
    // white space is given back, so in "12 }" the value is "12" and the space is copied as it
    // stands.
    std::size_t j = at;
    while (j < text.size() && text[j] != ',' && text[j] != '}' && text[j] != ']') ++j;
    while (j > at && (text[j - 1] == ' ' || text[j - 1] == '\n' || text[j - 1] == '\r' ||
                      text[j - 1] == '\t')) {
      --j;
    }
    return j;
  };
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    std::size_t end = skip_string(i);
    std::string_view token = text.substr(i, end - i);
    out += token;
    i = end;
    std::size_t colon = skip_ws(i);
    // A string without a colon after it is a value, already copied above, and the scan moves on.
    if (colon >= text.size() || text[colon] != ':') continue;
    auto decoded = Parse(token);
    // For a key not in the list the scan resumes right after the key and not after its value, so
    // listed keys nested inside that value are still found.
    if (!decoded || std::find(keys.begin(), keys.end(), decoded->text) == keys.end()) continue;
    std::size_t value_start = skip_ws(colon + 1);
    out += text.substr(i, value_start - i);
    std::size_t value_end = skip_value(value_start);
    // Any value, even a number or a whole object, is replaced by one quoted mask. With "token"
    // listed, {"token":[1,2],"id":3} keeps its id and shows only the mask for the array. A key
    // with nothing after its colon gets no mask.
    if (value_end > value_start) out += "\"" + std::string(kMask) + "\"";
    i = value_end;
  }
  return out;
}

}  // namespace kxsdk::json
