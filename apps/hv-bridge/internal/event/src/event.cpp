/*
 * Turns the id and data of one stream event into a checked ParsedEvent. Data goes through base64,
 * then JSON, then the checks on destination and deadline, and the first step that fails ends the
 * work with its own error. The deadline is only parsed here, not compared with the clock, and an
 * empty operation passes.
 */
#include "bridge/event/event.hpp"

#include <openssl/evp.h>

#include <string>

#include "common/protocol/json_object.hpp"

namespace bridge::event {

namespace {

using common::Error;
using common::Result;

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

Error IllegalAt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

Result<Envelope> UnmarshalEnvelope(std::string_view body) {
  auto obj = common::protocol::JSONObject::Parse(body, "Envelope");
  if (!obj) return obj.error();
  Envelope e;
  // All three reads run before the loop looks at a result; when several fields are wrong, the
  // error of the first in this list is returned.
  for (auto err : {obj->Text("destination", e.Destination), obj->Text("not-after", e.NotAfter),
                   obj->Text("operation", e.Operation)}) {
    if (err) return *err;
  }
  obj->Raw("payload", e.Payload);
  return e;
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  // Keep the positions of the input for the error, without the line ends.
  std::string clean;
  clean.reserve(text.size());
  std::size_t padding = 0;
  std::size_t first_pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (padding == 0) first_pad = i;
      ++padding;
    } else if (!IsBase64Char(c) || padding > 0) {
      // Once padding has begun, the first '=' is blamed, not the character after it: "aG=sbG8="
      // fails at 's' (3) but reports 2.
      return IllegalAt(padding > 0 ? first_pad : i);
    }
    clean.push_back(c);
  }
  // "aGVsbG8" has 7 characters and no padding, so it reports 7, the input's length; "a===" has
  // three pads and reports 1.
  if (clean.size() % 4 != 0 || padding > 2) {
    return IllegalAt(padding > 0 ? first_pad : text.size());
  }
  std::string out(clean.size() / 4 * 3, '\0');
  if (clean.empty()) return out;
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return IllegalAt(0);
  // EVP_DecodeBlock counts padding as zero bytes: "aGk=" gives n = 3, and taking off one pad
  // leaves "hi".
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

Result<ParsedEvent> ParseEvent(std::string_view id, std::string_view data) {
  if (id.empty()) return Error("event missing ID");
  if (data.empty()) return Error("event missing data");
  auto decoded = DecodeBase64(data);
  if (!decoded) return Wrap("base64 decode failed", decoded.error());
  auto envelope = UnmarshalEnvelope(*decoded);
  if (!envelope) return Wrap("JSON unmarshal failed", envelope.error());
  if (envelope->Destination.empty()) return Error("envelope missing destination");
  if (envelope->NotAfter.empty()) return Error("envelope missing not-after");
  auto not_after = common::timeutil::ParseFlexible(envelope->NotAfter);
  if (!not_after) return Wrap("parse not-after time", not_after.error());

  ParsedEvent ev;
  ev.ID = std::string(id);
  ev.Destination = std::move(envelope->Destination);
  ev.NotAfter = *not_after;
  ev.Operation = std::move(envelope->Operation);
  ev.Payload = std::move(envelope->Payload);
  // Moves the decoded text away, so this must stay after the last use of it. UnmarshalEnvelope has
  // already accepted the same text.
  ev.RawEnvelope = common::protocol::RawJSON::From(std::move(*decoded)).value();
  return ev;
}

}  // namespace bridge::event
