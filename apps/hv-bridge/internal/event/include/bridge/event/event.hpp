#pragma once

// The cloud envelope that every command on the event stream carries, and its
// decoding.

#include <string>
#include <string_view>

#include "common/protocol/protocol.hpp"
#include "common/timeutil/timeutil.hpp"
#include "core/result.hpp"

namespace bridge::event {

// A command as it arrived on the stream: the queued item.
struct Event {
  std::string ID;
  std::string Data;
};

// The decoded JSON object inside an event's data.
struct Envelope {
  std::string Destination;
  std::string NotAfter;
  std::string Operation;
  common::protocol::RawJSON Payload;  // empty when the key is absent
};

struct ParsedEvent {
  std::string ID;
  std::string Destination;          // as received, not trimmed
  common::timeutil::Time NotAfter;  // keeps the offset the text gave
  std::string Operation;
  common::protocol::RawJSON Payload;      // as received; empty when absent
  common::protocol::RawJSON RawEnvelope;  // the whole decoded envelope, byte for byte
};

// Base64 with the standard alphabet and padding; line ends (CR, LF) are
// skipped, so data spread over several stream lines decodes as one text.
[[nodiscard]] common::Result<std::string> DecodeBase64(std::string_view text);

// Decodes and checks one command. Errors never carry the payload's text,
// since it may hold secrets: "event missing ID", "event missing data",
// "base64 decode failed: %w", "JSON unmarshal failed: %w", "envelope missing
// destination", "envelope missing not-after", "parse not-after time: %w".
[[nodiscard]] common::Result<ParsedEvent> ParseEvent(std::string_view id, std::string_view data);

}  // namespace bridge::event
