/*
 * Writes the protocol records as JSON text and reads them back, cutting values out of the text
 * instead of building a tree. Text from callers first passes Invalid, where a quick single pass
 * accepts the common case and slower checks decide the rest. Scanner then slices keys and values
 * by quotes and brackets alone, which works only because the text was checked before. JSONObject
 * holds decoded keys with views of the values, and the Unmarshal functions copy those into records
 * that no longer depend on the body. Marshal goes the other way, putting raw data into the output
 * as it stands.
 */
#include "common/protocol/protocol.hpp"

#include "common/protocol/json_object.hpp"
#include "core/json_depth.hpp"
#include "core/strings.hpp"
#include "core/wrong_kind.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace common::protocol {

namespace {

using nlohmann::json;

// The four characters JSON allows between tokens; std::isspace would take more and depend on the
// locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over JSON that has been checked already. It reports no errors, and on malformed text
// its slices would be meaningless.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  // '\0' stands for the end; it cannot be confused with content because checked text holds no NUL.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void Advance() { ++pos_; }

  // Must be called on the opening quote. The slice keeps both quotes and leaves escapes undecoded.
  // A backslash skips two bytes, so in "a\"b" the inner quote is passed over and all six bytes are
  // returned.
  std::string_view String() {
    std::size_t start = pos_++;
    while (pos_ < s_.size() && s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2u : 1u;
    ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // Must be called on the first byte of a value, with spaces skipped. The slice ends at the
  // value's last byte, so later comparisons with "null" or "true" can be exact.
  std::string_view Value() {
    std::size_t start = pos_;
    char c = Peek();
    if (c == '"') {
      String();
    } else if (c == '{' || c == '[') {
      // One counter serves both kinds of bracket, since the earlier check has already matched them
      // in pairs.
      int depth = 0;
      do {
        char d = Peek();
        if (d == '"') {
          // Strings are skipped whole, so the brace inside {"a":"}"} does not lower the depth. The
          // continue goes to the loop condition, where depth is still above zero.
          String();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++pos_;
      } while (depth > 0 && pos_ < s_.size());
    } else {
      // Numbers and literals have no closing mark; they run to a space, comma or closing bracket,
      // so "12,5" gives 12.
      while (pos_ < s_.size() && !IsSpace(s_[pos_]) && s_[pos_] != ',' && s_[pos_] != '}' &&
             s_[pos_] != ']') {
        ++pos_;
      }
    }
    return s_.substr(start, pos_ - start);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// Decides by the first byte, so value must not start with a space. Whatever has no case of its
// own, empty text included, counts as a number.
std::string_view JSONKind(std::string_view value) {
  switch (value.empty() ? '\0' : value[0]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

namespace {

// Parses the text again, after it was refused, only to get the parser's description of the
// problem.
Error ParseError(std::string_view body) {
  try {
    json ignored = json::parse(body);
  } catch (const json::parse_error& e) {
    // The parser's message starts with a bracketed exception name; cutting through "] " keeps the
    // readable part.
    std::string what = e.what();
    auto cut = what.find("] ");
    if (cut != std::string::npos) what.erase(0, cut + 2);
    // The reader quotes the text it stopped at; bodies and payloads may hold
    // secrets, and these errors end up in logs.
    if (auto read = what.find("; last read:"); read != std::string::npos) what.erase(read);
    return Error("invalid JSON: " + what);
  } catch (const json::exception&) {
    // A number beyond a double's range (1e400) fails as out_of_range, not as
    // a syntax error; it must come back as an error like any other.
    return Error("invalid JSON: number out of range");
  }
  // Reached only when the parse does not throw, so that the caller still gets an error.
  return Error("invalid JSON");
}

// True when text is surely one JSON value as the parser accepts it: a strict
// single pass for what peers send every time. Anything rarer (numbers with
// exponents or hundreds of digits, escaped surrogates) and every error is
// left to the checks after it and the parser.
class FastCheck {
 public:
  explicit FastCheck(std::string_view s) : s_(s) {}

  // False means undecided, not invalid. For [1,{"a":2}], Value opens the array and reads 1; after
  // the comma it opens the object and reads the key and 2; then } and ] empty the stack, and the
  // end of the text gives true.
  bool SurelyValid() {
    SkipSpace();
    // Containers open: '{' or '['; `expect_key` after '{' or ',' in an object.
    std::vector<char> open;
    for (;;) {
      if (!Value(open)) return false;
      // After a value: close containers, or a comma leads to the next value.
      for (;;) {
        SkipSpace();
        // With no container open the document is complete, so anything left but spaces makes the
        // answer false.
        if (open.empty()) return pos_ == s_.size();
        const char c = Next();
        if (c == ',') {
          SkipSpace();
          // An object needs a key after a comma, which refuses {"a":1,}. In an array the outer
          // loop asks for a value instead, and a closing bracket is none.
          if (open.back() == '{' && !Key()) return false;
          break;
        }
        // The closing bracket must fit the innermost open one, so [1} falls through to false. So
        // does the '\0' that Next gives at the end.
        if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
          open.pop_back();
          continue;
        }
        return false;
      }
    }
  }

 private:
  char Next() { return pos_ < s_.size() ? s_[pos_++] : '\0'; }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  // A member's key and its colon.
  bool Key() {
    // String steps over its first byte without looking, so the quote is tested here first.
    if (Peek() != '"' || !String()) return false;
    SkipSpace();
    if (Next() != ':') return false;
    SkipSpace();
    return true;
  }

  // One value; an opening bracket only opens its container (and reads the
  // first key), the caller's loop reads the rest.
  bool Value(std::vector<char>& open) {
    // Loops on nested openings instead of recursing: [[[1 pushes three brackets and then reads the
    // 1, so deep input does not use up the call stack.
    for (;;) {
      const char c = Peek();
      if (c == '{' || c == '[') {
        // Deep documents are the depth check's to refuse.
        if (open.size() + 1 > kMaxJsonDepth) return false;
        ++pos_;
        SkipSpace();
        const char close = c == '{' ? '}' : ']';
        // An empty container is a finished value and is not pushed; going on would demand a value
        // or a key inside it.
        if (Peek() == close) {
          ++pos_;
          return true;
        }
        open.push_back(c);
        if (c == '{' && !Key()) return false;
        continue;
      }
      if (c == '"') return String();
      if (c == '-' || (c >= '0' && c <= '9')) return Number();
      return Word("true") || Word("false") || Word("null");
    }
  }

  // Moves only on a full match, so the attempts for true, false and null can be chained. Trailing
  // letters, as in truex, are caught by the caller, which expects a comma, a bracket or the end.
  bool Word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // Takes the strict JSON form: -0.5 passes, while .5 and 1. fail. False for 1e5 just sends the
  // text on to the parser. The limit of 300 counts the sign and the point too.
  bool Number() {
    const std::size_t start = pos_;
    if (Peek() == '-') ++pos_;
    // A leading zero ends the whole part. In 012 the number stops after 0, and the caller then
    // refuses the 1.
    if (Peek() == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (Peek() == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    // An exponent, or so many digits, may leave a double's range.
    return Peek() != 'e' && Peek() != 'E' && pos_ - start <= 300;
  }

  static bool Between(unsigned char c, unsigned char lo, unsigned char hi) {
    return c >= lo && c <= hi;
  }

  // A string with its quotes: no control characters, simple escapes, \u
  // escapes outside the surrogates, well-formed UTF-8.
  bool String() {
    // Skips the opening quote, which the callers have already seen.
    ++pos_;
    for (;;) {
      if (pos_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        // Next gives '\0' at the end of the text, which the test for simple escapes below refuses.
        const char e = Next();
        if (e == 'u') {
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            const char h = Next();
            unsigned digit = 0;
            if (h >= '0' && h <= '9') {
              digit = static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
              digit = static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
              digit = static_cast<unsigned>(h - 'A' + 10);
            } else {
              return false;
            }
            code = code * 16 + digit;
          }
          // Half of a surrogate pair is valid only with its partner, which this pass does not
          // match up, so the parser decides.
          if (code >= 0xD800 && code <= 0xDFFF) return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || e == '\0') {
          return false;
        }
        continue;
      }
      if (c < 0x80) continue;
      // The ranges of RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF.
      std::size_t more = 0;
      // lo and hi bound only the first byte after the lead byte. E0 80 80 fails because 80 is
      // below A0, an overlong form; ED A0 80 fails because A0 is above 9F, a surrogate.
      unsigned char lo = 0x80;
      unsigned char hi = 0xBF;
      if (Between(c, 0xC2, 0xDF)) {
        more = 1;
      } else if (c == 0xE0) {
        more = 2;
        lo = 0xA0;
      } else if (Between(c, 0xE1, 0xEC) || Between(c, 0xEE, 0xEF)) {
        more = 2;
      } else if (c == 0xED) {
        more = 2;
        hi = 0x9F;
      } else if (c == 0xF0) {
        more = 3;
        lo = 0x90;
      } else if (Between(c, 0xF1, 0xF3)) {
        more = 3;
      } else if (c == 0xF4) {
        more = 3;
        hi = 0x8F;
      } else {
        // Bytes that cannot start a character: 80 to C1 and F5 to FF.
        return false;
      }
      // The step resets the bounds to 80..BF, as the narrower range applies to the second byte
      // alone.
      for (std::size_t i = 0; i < more; ++i, lo = 0x80, hi = 0xBF) {
        if (pos_ >= s_.size()) return false;
        if (!Between(static_cast<unsigned char>(s_[pos_++]), lo, hi)) return false;
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Why the text is not one JSON value the records take, or nothing when it is.
// Raw values are handed on to readers that build trees of them, so the
// nesting is limited here too.
std::optional<Error> Invalid(std::string_view text) {
  // What passes the quick check nests no deeper than the limit and holds no NUL.
  if (FastCheck(text).SurelyValid()) return std::nullopt;
  // The first check that objects determines the message when a text has several problems.
  if (JsonNestsDeeperThan(text)) return Error("invalid JSON: " + std::string(kJsonTooDeep));
  if (JsonHoldsNul(text)) return Error("invalid JSON: " + std::string(kJsonNulByte));
  // The parser skips a byte order mark and would accept the text, but Scanner would meet its first
  // byte where a value should start.
  if (JsonStartsWithBom(text)) return Error("invalid JSON: " + std::string(kJsonByteOrderMark));
  if (!json::accept(text)) return ParseError(text);
  return std::nullopt;
}

void AppendString(std::string& out, std::string_view s) { AppendJSONString(out, s); }

void AppendKey(std::string& out, std::string_view key) {
  AppendString(out, key);
  out += ':';
}

// Works for both response types, which have the same field names. With ID "1", Type "t" and the
// rest unset it gives {"id":"1","type":"t","complete":false,"success":false,"data":null}.
template <class R>
std::string MarshalResponse(const R& r) {
  std::string out = "{";
  AppendKey(out, "id");
  AppendString(out, r.ID);
  out += ',';
  AppendKey(out, "type");
  AppendString(out, r.Type);
  if (!r.Operation.empty()) {
    out += ',';
    AppendKey(out, "operation");
    AppendString(out, r.Operation);
  }
  out += r.Complete ? ",\"complete\":true" : ",\"complete\":false";
  out += r.Success ? ",\"success\":true" : ",\"success\":false";
  out += ",\"data\":";
  // Inserted without quoting or checking, because a RawJSON is already one JSON value.
  out += r.Data.Text();
  out += '}';
  return out;
}

template <class R>
Result<R> UnmarshalResponse(std::string_view body, std::string_view record) {
  auto obj = JSONObject::Parse(body, record);
  if (!obj) return obj.error();
  R r;
  // The list is built in full before the loop starts, so all five readers run; the first error in
  // list order is returned and r is dropped.
  for (auto err :
       {obj->Text("id", r.ID), obj->Text("type", r.Type), obj->Text("operation", r.Operation),
        obj->Bool("complete", r.Complete), obj->Bool("success", r.Success)}) {
    if (err) return *err;
  }
  // Copies the bytes, so the record stays valid after body is gone.
  obj->Raw("data", r.Data);
  return r;
}

}  // namespace

namespace {

// A valid JSON value of another kind than the target takes; the value itself
// is not quoted, bodies may hold secrets.
Error WrongKindFor(std::string_view body, std::string_view target, std::string_view want) {
  // The kind is read from the first byte, so leading spaces are cut here. Checked text holds at
  // least one other byte, which keeps the position valid for substr.
  return WrongKind(target, want,
                   JsonKindInWords(JSONKind(body.substr(body.find_first_not_of(" \t\r\n")))));
}

// Hands each element of an array in body, as written, to take; null holds
// none. Stops at the first error take returns.
template <class F>
std::optional<Error> EachElement(std::string_view body, std::string_view what, F&& take) {
  // One check of the whole body covers the elements as well, so take receives values that need no
  // further check.
  if (auto invalid = Invalid(body)) return invalid;
  Scanner sc(body);
  sc.SkipSpace();
  // In checked JSON only null can start with n.
  if (sc.Peek() == 'n') return std::nullopt;
  if (sc.Peek() != '[') return WrongKindFor(body, what, "an array");
  sc.Advance();
  for (;;) {
    sc.SkipSpace();
    if (sc.Peek() == ']') break;
    // For [1, 2] take gets "1" and then "2", without the surrounding spaces. An error ends the
    // walk, and later elements are not visited.
    if (auto err = take(sc.Value())) return err;
    sc.SkipSpace();
    if (sc.Peek() == ',') sc.Advance();
  }
  return std::nullopt;
}

}  // namespace

std::string JSONString(std::string_view text) {
  std::string out;
  AppendJSONString(out, text);
  return out;
}

std::string DecodeJSONString(std::string_view quoted) {
  // A checked string without escapes holds its text as it is.
  if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"' &&
      quoted.find('\\') == std::string_view::npos) {
    // Drops the quotes: "ab" is four bytes long, and two are taken from position 1.
    return std::string(quoted.substr(1, quoted.size() - 2));
  }
  // Escapes need the real parser. It throws on text that is no JSON string, hence the need for a
  // checked document.
  return json::parse(quoted).get<std::string>();
}

Result<JSONObject> JSONObject::Parse(std::string_view body, std::string_view record) {
  if (auto invalid = Invalid(body)) return *invalid;
  JSONObject obj(record);
  if (auto wrong = obj.Scan(body)) return *wrong;
  return obj;
}

// No check here, since a RawJSON was checked when it was made. An empty one reads as null and so
// gives no members.
Result<JSONObject> JSONObject::Parse(const RawJSON& value, std::string_view record) {
  JSONObject obj(record);
  if (auto wrong = obj.Scan(value.Text())) return *wrong;
  return obj;
}

std::optional<Error> JSONObject::Scan(std::string_view body) {
  Scanner sc(body);
  sc.SkipSpace();
  if (sc.Peek() == 'n') return std::nullopt;
  if (sc.Peek() != '{') return WrongKindFor(body, record_, "an object");
  sc.Advance();
  for (;;) {
    sc.SkipSpace();
    if (sc.Peek() == '}') break;
    std::string key = DecodeJSONString(sc.String());
    sc.SkipSpace();
    sc.Advance();  // ':'
    sc.SkipSpace();
    // Duplicates are kept in written order; Find relies on that order to return the last.
    members_.push_back({std::move(key), sc.Value()});
    sc.SkipSpace();
    if (sc.Peek() == ',') sc.Advance();
  }
  return std::nullopt;
}

// Goes through all members without stopping early, so later matches replace earlier ones. With
// {"ID":1,"id":2,"Id":3}, "id" finds 2 by exact match and "iD" finds 3 by folding.
std::optional<std::string_view> JSONObject::Find(std::string_view key) const {
  std::optional<std::string_view> folded;
  std::optional<std::string_view> exact;
  for (const auto& m : members_) {
    if (m.key == key) {
      exact = m.value;
    } else if (common::EqualFold(m.key, key)) {
      folded = m.value;
    }
  }
  return exact ? exact : folded;
}

std::optional<Error> JSONObject::Text(std::string_view key, std::string& out) const {
  auto v = Find(key);
  // A string with the text null is not mistaken for null, as its view still includes the quotes.
  if (!v || *v == "null") return std::nullopt;
  if ((*v)[0] != '"') return Mismatch(key, *v, "a string");
  out = DecodeJSONString(*v);
  return std::nullopt;
}

std::optional<Error> JSONObject::Bool(std::string_view key, bool& out) const {
  auto v = Find(key);
  if (!v || *v == "null") return std::nullopt;
  // Only the two literals count; 1 or "true" in quotes is a mismatch.
  if (*v != "true" && *v != "false") return Mismatch(key, *v, "true or false");
  out = *v == "true";
  return std::nullopt;
}

void JSONObject::Raw(std::string_view key, RawJSON& out) const {
  // Takes any kind of value. An absent member leaves out alone, while a null one is stored as the
  // bytes null, so Empty() is then false.
  if (auto v = Find(key)) out = RawJSON(std::string(*v), RawJSON::Checked{});
}

Error JSONObject::Mismatch(std::string_view key, std::string_view value,
                           std::string_view want) const {
  return WrongKind("field " + record_ + "." + std::string(key), want,
                   JsonKindInWords(JSONKind(value)));
}

Result<std::vector<RawJSON>> ArrayElements(std::string_view body, std::string_view what) {
  std::vector<RawJSON> out;
  auto err = EachElement(body, what, [&out](std::string_view value) -> std::optional<Error> {
    // Copied, so these elements may outlive body, unlike the objects of ParseArray.
    out.push_back(RawJSON(std::string(value), RawJSON::Checked{}));
    return std::nullopt;
  });
  if (err) return *err;
  return out;
}

Result<std::vector<JSONObject>> JSONObject::ParseArray(std::string_view body, std::string_view what,
                                                       std::string_view record) {
  std::vector<JSONObject> out;
  auto err = EachElement(body, what, [&](std::string_view value) -> std::optional<Error> {
    JSONObject obj(record);
    // One element of the wrong kind fails the whole call, and the objects gathered so far are
    // dropped.
    if (auto wrong = obj.Scan(value)) return wrong;
    out.push_back(std::move(obj));
    return std::nullopt;
  });
  if (err) return *err;
  return out;
}

// Errors about the text or the outer type come before the first call on out. A wrong element comes
// to light only when reached, so out may already have received the elements before it and must
// cope with a partial result.
std::optional<Error> ReadArrayOfObjects(std::string_view body, std::string_view what,
                                        std::string_view record, ObjectMembers& out) {
  return EachElement(body, what, [&](std::string_view value) -> std::optional<Error> {
    Scanner sc(value);
    // No spaces to skip first: the value was cut starting at its first byte.
    if (sc.Peek() == 'n') {
      out.End();
      return std::nullopt;
    }
    if (sc.Peek() != '{') return WrongKindFor(value, record, "an object");
    sc.Advance();
    for (;;) {
      sc.SkipSpace();
      if (sc.Peek() == '}') break;
      // Left undecoded to avoid a copy; a receiver that compares keys must allow for quotes and
      // escapes.
      const std::string_view key = sc.String();
      sc.SkipSpace();
      sc.Advance();  // ':'
      sc.SkipSpace();
      out.Member(key, sc.Value());
      sc.SkipSpace();
      if (sc.Peek() == ',') sc.Advance();
    }
    out.End();
    return std::nullopt;
  });
}

Result<RawJSON> RawJSON::From(std::string text) {
  // Checked before the move, while text still owns its bytes. Spaces around the value are kept as
  // part of it.
  if (auto invalid = Invalid(text)) return *invalid;
  RawJSON r;
  r.bytes_ = std::move(text);
  return r;
}

// The view refers to bytes_, so it lasts only as long as this object stays unchanged.
std::string_view RawJSON::Text() const {
  if (bytes_.empty()) return "null";
  return bytes_;
}

CloudResponse AdapterResponse::ToCloudResponse() const {
  // Filled by position: the order must follow the fields of CloudResponse. Swapping Complete and
  // Success would still compile, as both are bool.
  return CloudResponse{ID, Type, Operation, Complete, Success, Data};
}

std::string Marshal(const AdapterRequest& r) {
  std::string out = "{";
  AppendKey(out, "id");
  AppendString(out, r.ID);
  out += ',';
  AppendKey(out, "not-after");
  AppendString(out, r.NotAfter);
  // An empty operation is left out with its comma, so reading the text back gives the empty string
  // again.
  if (!r.Operation.empty()) {
    out += ',';
    AppendKey(out, "operation");
    AppendString(out, r.Operation);
  }
  out += ",\"data\":";
  out += r.Data.Text();
  out += '}';
  return out;
}

std::string Marshal(const AdapterResponse& r) { return MarshalResponse(r); }
std::string Marshal(const CloudResponse& r) { return MarshalResponse(r); }

std::string Marshal(const ErrorData& d) {
  std::string out = "{\"error\":{";
  AppendKey(out, "type");
  AppendString(out, d.Error.Type);
  out += ',';
  AppendKey(out, "message");
  AppendString(out, d.Error.Message);
  out += "}}";
  return out;
}

RawJSON ErrorDataJSON(std::string_view kind, std::string_view message) {
  // value() counts on From succeeding: Marshal writes two nested objects whose strings went
  // through AppendJSONString, whatever bytes kind and message hold.
  return RawJSON::From(Marshal(ErrorData{ErrorInfo{std::string(kind), std::string(message)}}))
      .value();
}

Result<AdapterRequest> UnmarshalAdapterRequest(std::string_view body) {
  auto obj = JSONObject::Parse(body, "AdapterRequest");
  if (!obj) return obj.error();
  AdapterRequest r;
  // As in UnmarshalResponse, all readers run first and the first error in this order is returned.
  for (auto err : {obj->Text("id", r.ID), obj->Text("not-after", r.NotAfter),
                   obj->Text("operation", r.Operation)}) {
    if (err) return *err;
  }
  obj->Raw("data", r.Data);
  return r;
}

Result<AdapterResponse> UnmarshalAdapterResponse(std::string_view body) {
  return UnmarshalResponse<AdapterResponse>(body, "AdapterResponse");
}

Result<CloudResponse> UnmarshalCloudResponse(std::string_view body) {
  return UnmarshalResponse<CloudResponse>(body, "CloudResponse");
}

Result<ErrorData> UnmarshalErrorData(std::string_view body) {
  auto obj = JSONObject::Parse(body, "ErrorData");
  if (!obj) return obj.error();
  ErrorData d;
  auto inner = obj->Find("error");
  // A missing or null "error" is no failure; the result has an empty type and message.
  if (!inner || *inner == "null") return d;
  // inner is a view into body, so info must not outlive body either. Errors from here on name
  // ErrorInfo, not ErrorData.
  auto info = JSONObject::Parse(*inner, "ErrorInfo");
  if (!info) return info.error();
  for (auto err : {info->Text("type", d.Error.Type), info->Text("message", d.Error.Message)}) {
    if (err) return *err;
  }
  return d;
}

}  // namespace common::protocol
