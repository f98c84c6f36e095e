/*
 * Sends API operations over a transport and turns the answers into JSON values, text or error
 * records. A Runtime built by FromUrl carries the address, transport and debug settings; Submit
 * uses it to send an Operation and returns an Answer. ChooseConsumer then picks a format from the
 * answer's Content-Type, and DecodeRecord or DecodeText reads the body by that choice.
 * ToErrorRecord builds on a decoded value, looking up members leniently by name. Failures travel
 * back as error results along this path.
 */
#include "kxsdk/runtime.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "core/strings.hpp"
#include "core/wrong_kind.hpp"
#include "platform/http/headers.hpp"

namespace kxsdk::runtime {

namespace {

namespace http = platform::http;
using common::Error;

// A MIME token (RFC 2045), which unlike an HTTP token may hold braces.
bool IsTokenChar(char c) {
  static const std::string_view kSpecials = "()<>@,;:\\\"/[]?= \t";
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && kSpecials.find(c) == std::string_view::npos;
}

std::size_t TokenLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  return n;
}

std::string_view TrimSpace(std::string_view s) { return common::Trim(s, " \t"); }

// The media type of a Content-Type value, lower-cased, with its parameters
// checked as MIME wants them.
common::Result<std::string> ParseMediaType(std::string_view value) {
  std::string_view rest = value;
  std::size_t semi = rest.find(';');
  // Without a semicolon the position is npos, and substr then yields the whole value.
  std::string_view type = TrimSpace(rest.substr(0, semi));
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi);
  if (type.empty()) return Error("mime: no media type");
  std::size_t major = TokenLength(type);
  // A token that fills the whole text has no slash after it: for "json" major is 4, equal to the
  // size, and the value is refused.
  if (major == 0 || major == type.size() || type[major] != '/') {
    return Error("mime: expected slash after first token");
  }
  std::size_t minor = TokenLength(type.substr(major + 1));
  if (minor == 0) return Error("mime: expected token after slash");
  // In "text/plain x" the tokens cover 4 + 1 + 5 = 10 of 12 characters, so the leftover " x" is an
  // error.
  if (major + 1 + minor != type.size())
    return Error("mime: unexpected content after media subtype");
  while (!rest.empty()) {
    // The remaining text starts with a semicolon on each pass: the first cut was made there, and
    // the check at the loop's end lets nothing else through.
    rest.remove_prefix(1);  // ';'
    rest = TrimSpace(rest);
    // A trailing semicolon with no parameter after it is accepted.
    if (rest.empty()) break;
    std::size_t key = TokenLength(rest);
    if (key == 0 || key >= rest.size() || rest[key] != '=')
      return Error("mime: invalid media parameter");
    rest.remove_prefix(key + 1);
    if (!rest.empty() && rest[0] == '"') {
      // The scan starts after the opening quote. A backslash skips the character it escapes, so an
      // escaped quote does not end the string; reaching the end means the closing quote is absent.
      std::size_t i = 1;
      while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2u : 1u;
      if (i >= rest.size()) return Error("mime: invalid media parameter");
      rest.remove_prefix(i + 1);
    } else {
      std::size_t v = TokenLength(rest);
      if (v == 0) return Error("mime: invalid media parameter");
      rest.remove_prefix(v);
    }
    rest = TrimSpace(rest);
    if (!rest.empty() && rest[0] != ';') return Error("mime: invalid media parameter");
  }
  return common::ToLower(type);
}

// Header names are compared without regard to case. Only the returned text is masked, so the
// headers that are sent or handed to the caller keep their values.
std::string MaskedHeaderValue(const Runtime& rt, const std::string& name,
                              const std::string& value) {
  for (const auto& m : rt.masked_headers) {
    if (common::EqualFold(m, name)) return std::string(json::kMask);
  }
  return value;
}

}  // namespace

Runtime FromUrl(const http::Url& url, std::shared_ptr<tls::Transport> transport) {
  Runtime rt;
  rt.scheme = url.scheme;
  rt.host = url.host;
  // The version segment goes after the URL's own path, so "/kx" becomes "/kx/v1".
  rt.base_path = url.path + "/v1";
  rt.transport = std::move(transport);
  return rt;
}

// Gives an error only when the transport fails. An answer with an HTTP error status is still a
// successful result, so callers must look at the status themselves.
common::Result<Answer> Submit(const Runtime& rt, const Operation& op) {
  http::Request req;
  req.method = op.method;
  std::string path = http::JoinPath(rt.base_path, op.path);
  req.url = rt.scheme + "://" + rt.host + path;
  req.headers.push_back({"Accept", op.accept});
  if (!op.content_type.empty()) req.headers.push_back({"Content-Type", op.content_type});
  for (const auto& [name, value] : op.headers) req.headers.push_back({name, value});
  req.body = op.body;

  std::ostream& dump = rt.dump != nullptr ? *rt.dump : std::cerr;
  if (rt.debug) {
    // Host and Content-Length are written into the dump by hand because they are not among the
    // request's own headers here.
    std::string text = op.method + " " + path + " HTTP/1.1\r\nHost: " + rt.host + "\r\n";
    for (const auto& h : req.headers) {
      text += h.name + ": " + MaskedHeaderValue(rt, h.name, h.value) + "\r\n";
    }
    if (!op.body.empty()) text += "Content-Length: " + std::to_string(op.body.size()) + "\r\n";
    // Masking works on a copy made for the dump; the request keeps the original body.
    text += "\r\n" + json::MaskMembers(op.body, rt.masked_members);
    dump << text << "\n" << std::flush;
  }

  auto resp = rt.transport->Do(req);
  // With debug on, the request has already been dumped by now, so a failed exchange still leaves a
  // trace of what was tried.
  if (!resp) return resp.error();

  Answer answer;
  answer.status = resp->status;
  answer.reason = resp->reason;
  for (const auto& h : resp->headers) answer.headers.emplace_back(h.name, h.value);
  // Only the body is moved out. The response's headers were copied and stay intact for the
  // Content-Type lookup below.
  answer.body = std::move(resp->body);

  if (rt.debug) {
    std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
    for (const auto& [name, value] : answer.headers) {
      text += name + ": " + MaskedHeaderValue(rt, name, value) + "\r\n";
    }
    text += "\r\n";
    auto ct = http::FindHeader(resp->headers, "Content-Type");
    auto mt = ct ? ParseMediaType(*ct) : common::Result<std::string>(std::string());
    // The body is left out of the dump only for a well-formed octet-stream type. A missing header
    // counts as an empty type and an unparsable one as unknown, and both still print the body.
    if (!mt.ok() || *mt != "application/octet-stream") {
      text += json::MaskMembers(answer.body, rt.masked_members);
    }
    dump << text << "\n" << std::flush;
  }
  return answer;
}

common::Result<Consumer> ChooseConsumer(const Answer& answer) {
  // JSON is assumed when no Content-Type header is present. If there are several, the first one
  // decides.
  std::string ct = "application/json";
  for (const auto& [name, value] : answer.headers) {
    if (common::EqualFold(name, "content-type")) {
      ct = value;
      break;
    }
  }
  auto mt = ParseMediaType(ct);
  if (!mt) return Error("parse content type: " + mt.error().Text());
  const std::string& m = *mt;
  // text/json and structured +json types carry JSON as well.
  if (m == "application/json" || m == "text/json" ||
      (m.size() > 5 && m.substr(m.size() - 5) == "+json")) {
    return Consumer::kJson;
  }
  if (m == "application/x-yaml") return Consumer::kYaml;
  if (m == "application/xml") return Consumer::kXml;
  if (m == "text/plain" || m == "text/html") return Consumer::kText;
  if (m == "text/csv") return Consumer::kCsv;
  if (m == "application/octet-stream") return Consumer::kBytes;
  // Quotes the header value as received, with its case and parameters, not the lower-cased media
  // type.
  return Error("no consumer: " + common::Quote(ct));
}

common::Result<json::Value> DecodeRecord(Consumer consumer, const Answer& answer,
                                         std::string_view record) {
  // This comes before the switch so that a blank body gives a null value for every consumer, even
  // those that would otherwise be refused as text.
  if (common::Trim(answer.body).empty()) return json::Value{};
  switch (consumer) {
    case Consumer::kJson:
    // YAML and byte answers go through the JSON parser too, so their bodies must be JSON text to
    // be read as a record.
    case Consumer::kYaml:
    case Consumer::kBytes:
      return json::Parse(answer.body);
    case Consumer::kXml:
    case Consumer::kText:
    case Consumer::kCsv:
      break;
  }
  return Error(std::string(record) + " cannot be read from a text answer");
}

// Under the JSON consumer the body must be a JSON string, which is returned unquoted: "\"ab\""
// gives ab. Null and blank bodies give an empty string, and other kinds are an error. The
// remaining consumers return the body unchanged.
common::Result<std::string> DecodeText(Consumer consumer, const Answer& answer) {
  switch (consumer) {
    case Consumer::kJson: {
      if (common::Trim(answer.body).empty()) return std::string();
      auto v = json::Parse(answer.body);
      if (!v) return v.error();
      if (v->kind == json::Value::Kind::kNull) return std::string();
      if (v->kind != json::Value::Kind::kString) {
        return common::WrongKind("response body", "a string",
                                 common::JsonKindInWords(v->KindName()));
      }
      return v->text;
    }
    case Consumer::kYaml:
    case Consumer::kXml:
    case Consumer::kText:
    case Consumer::kCsv:
    case Consumer::kBytes:
      break;
  }
  return answer.body;
}

common::Error TypeError(std::string_view field, std::string_view want, std::string_view found) {
  return common::WrongKind("field " + std::string(field), want, found);
}

// An exact name wins. Failing that, names are compared without case and the last match is taken:
// for "kind" in {"Kind":1,"KIND":2} the result is the value 2. The match found this way points
// into obj, so it is valid only while obj lives unchanged. Null means no match.
const json::Value* Member(const json::Value& obj, std::string_view key) {
  if (const json::Value* v = obj.Find(key)) return v;
  const json::Value* found = nullptr;
  for (const auto& [k, v] : obj.members) {
    if (common::EqualFold(k, key)) found = &v;
  }
  return found;
}

common::Result<std::string> StringMember(const json::Value& obj, std::string_view record,
                                         std::string_view key) {
  const json::Value* v = Member(obj, key);
  // An absent member and an explicit null both become an empty string, so callers cannot tell them
  // apart.
  if (v == nullptr || v->IsNull()) return std::string();
  if (v->kind != json::Value::Kind::kString) {
    return TypeError(std::string(record) + "." + std::string(key), "a string",
                     common::JsonKindInWords(v->KindName()));
  }
  return v->text;
}

// A null value, which is what DecodeRecord gives for a blank body, yields an empty record. Details
// may be of any JSON kind, while kind and msg must be strings or null.
common::Result<ErrorRecord> ToErrorRecord(const json::Value& value) {
  ErrorRecord rec;
  if (value.IsNull()) return rec;
  if (value.kind != json::Value::Kind::kObject) {
    return common::WrongKind("error body", "an object", common::JsonKindInWords(value.KindName()));
  }
  if (const json::Value* d = Member(value, "details"); d != nullptr && !d->IsNull()) {
    rec.details = *d;
  }
  auto kind = StringMember(value, "Error", "kind");
  if (!kind) return kind.error();
  auto msg = StringMember(value, "Error", "msg");
  if (!msg) return msg.error();
  rec.kind = *kind;
  rec.msg = *msg;
  return rec;
}

// With no details, kind "k" and msg "m" this gives "&{Details:<nil> Kind:k Msg:m}".
std::string ErrorRecord::Render() const {
  return "&{Details:" + (details ? json::PlainText(*details) : std::string("<nil>")) +
         " Kind:" + kind + " Msg:" + msg + "}";
}

// Unset members are left out, so an empty record becomes an object with no members.
json::Value ErrorRecord::ToJson() const {
  std::vector<std::pair<std::string, json::Value>> members;
  if (details) members.emplace_back("details", *details);
  if (!kind.empty()) members.emplace_back("kind", json::Value::String(kind));
  if (!msg.empty()) members.emplace_back("msg", json::Value::String(msg));
  return json::Value::Object(std::move(members));
}

common::Error UnexpectedSuccess(int status, const std::string& default_text) {
  return Error(std::string(kUnexpectedSuccess) + " (status " + std::to_string(status) + "): '" +
               default_text + "'");
}

}  // namespace kxsdk::runtime
