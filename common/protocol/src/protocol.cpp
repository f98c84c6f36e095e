#include "common/protocol/protocol.hpp"

#include "common/protocol/json_object.hpp"
#include "core/json_depth.hpp"
#include "core/strings.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace common::protocol {

namespace {

using nlohmann::json;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void Advance() { ++pos_; }

  std::string_view String() {
    std::size_t start = pos_++;
    while (pos_ < s_.size() && s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2u : 1u;
    ++pos_;
    return s_.substr(start, pos_ - start);
  }

  std::string_view Value() {
    std::size_t start = pos_;
    char c = Peek();
    if (c == '"') {
      String();
    } else if (c == '{' || c == '[') {
      int depth = 0;
      do {
        char d = Peek();
        if (d == '"') {
          String();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++pos_;
      } while (depth > 0 && pos_ < s_.size());
    } else {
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

Error ParseError(std::string_view body) {
  try {
    json ignored = json::parse(body);
  } catch (const json::parse_error& e) {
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
  return Error("invalid JSON");
}

// Why the text is not one JSON value the records take, or nothing when it is.
// Raw values are handed on to readers that build trees of them, so the
// nesting is limited here too.
std::optional<Error> Invalid(std::string_view text) {
  if (JsonNestsDeeperThan(text)) return Error("invalid JSON: " + std::string(kJsonTooDeep));
  // The JSON reader takes a NUL byte for the end of the text and would accept
  // anything after it; JSON text never holds one, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return Error("invalid JSON: NUL byte in the text");
  if (!json::accept(text)) return ParseError(text);
  return std::nullopt;
}

void AppendString(std::string& out, std::string_view s) {
  out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

void AppendKey(std::string& out, std::string_view key) {
  AppendString(out, key);
  out += ':';
}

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
  out += r.Data.Text();
  out += '}';
  return out;
}

template <class R>
Result<R> UnmarshalResponse(std::string_view body, std::string_view record) {
  auto obj = JSONObject::Parse(body, record);
  if (!obj) return obj.error();
  R r;
  for (auto err :
       {obj->Text("id", r.ID), obj->Text("type", r.Type), obj->Text("operation", r.Operation),
        obj->Bool("complete", r.Complete), obj->Bool("success", r.Success)}) {
    if (err) return *err;
  }
  obj->Raw("data", r.Data);
  return r;
}

}  // namespace

namespace {

// A valid JSON value of the wrong kind for its target.
Error CannotUnmarshalInto(std::string_view body, std::string_view target) {
  return Error("cannot unmarshal " +
               std::string(JSONKind(body.substr(body.find_first_not_of(" \t\r\n")))) + " into " +
               std::string(target));
}

}  // namespace

Result<JSONObject> JSONObject::Parse(std::string_view body, std::string_view record) {
  if (auto invalid = Invalid(body)) return *invalid;
  Scanner sc(body);
  sc.SkipSpace();
  JSONObject obj(record);
  if (sc.Peek() == 'n') return obj;
  if (sc.Peek() != '{') {
    return CannotUnmarshalInto(body, record);
  }
  sc.Advance();
  for (;;) {
    sc.SkipSpace();
    if (sc.Peek() == '}') break;
    std::string key = json::parse(sc.String()).get<std::string>();
    sc.SkipSpace();
    sc.Advance();  // ':'
    sc.SkipSpace();
    obj.members_.push_back({std::move(key), sc.Value()});
    sc.SkipSpace();
    if (sc.Peek() == ',') sc.Advance();
  }
  return obj;
}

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
  if (!v || *v == "null") return std::nullopt;
  if ((*v)[0] != '"') return Mismatch(key, *v, "string");
  out = json::parse(*v).get<std::string>();
  return std::nullopt;
}

std::optional<Error> JSONObject::Bool(std::string_view key, bool& out) const {
  auto v = Find(key);
  if (!v || *v == "null") return std::nullopt;
  if (*v != "true" && *v != "false") return Mismatch(key, *v, "bool");
  out = *v == "true";
  return std::nullopt;
}

void JSONObject::Raw(std::string_view key, RawJSON& out) const {
  if (auto v = Find(key)) out = RawJSON::From(std::string(*v)).value();
}

Error JSONObject::Mismatch(std::string_view key, std::string_view value,
                           std::string_view want) const {
  return Error("cannot unmarshal " + std::string(JSONKind(value)) + " into field " + record_ + "." +
               std::string(key) + " of type " + std::string(want));
}

Result<std::vector<RawJSON>> ArrayElements(std::string_view body, std::string_view what) {
  if (auto invalid = Invalid(body)) return *invalid;
  Scanner sc(body);
  sc.SkipSpace();
  std::vector<RawJSON> out;
  if (sc.Peek() == 'n') return out;
  if (sc.Peek() != '[') {
    return CannotUnmarshalInto(body, what);
  }
  sc.Advance();
  for (;;) {
    sc.SkipSpace();
    if (sc.Peek() == ']') break;
    out.push_back(RawJSON::From(std::string(sc.Value())).value());
    sc.SkipSpace();
    if (sc.Peek() == ',') sc.Advance();
  }
  return out;
}

Result<RawJSON> RawJSON::From(std::string text) {
  if (auto invalid = Invalid(text)) return *invalid;
  RawJSON r;
  r.bytes_ = std::move(text);
  return r;
}

std::string_view RawJSON::Text() const {
  if (bytes_.empty()) return "null";
  return bytes_;
}

CloudResponse AdapterResponse::ToCloudResponse() const {
  return CloudResponse{ID, Type, Operation, Complete, Success, Data};
}

std::string Marshal(const AdapterRequest& r) {
  std::string out = "{";
  AppendKey(out, "id");
  AppendString(out, r.ID);
  out += ',';
  AppendKey(out, "not-after");
  AppendString(out, r.NotAfter);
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
  return RawJSON::From(Marshal(ErrorData{ErrorInfo{std::string(kind), std::string(message)}}))
      .value();
}

Result<AdapterRequest> UnmarshalAdapterRequest(std::string_view body) {
  auto obj = JSONObject::Parse(body, "AdapterRequest");
  if (!obj) return obj.error();
  AdapterRequest r;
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
  if (!inner || *inner == "null") return d;
  auto info = JSONObject::Parse(*inner, "ErrorInfo");
  if (!info) return info.error();
  for (auto err : {info->Text("type", d.Error.Type), info->Text("message", d.Error.Message)}) {
    if (err) return *err;
  }
  return d;
}

}  // namespace common::protocol
