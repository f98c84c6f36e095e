// The command envelope on the cloud's event stream: the input is the decoded
// envelope. Sent as base64 it decodes to the same bytes, a decoded command
// keeps the envelope byte for byte and a deadline that reads back, and no
// error quotes the envelope (it may hold secrets); the envelope and payload a
// command carries leave, forwarded in a request, as JSON another reader
// takes. The input is also tried as the base64 text itself.
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/event/event.hpp"
#include "common/protocol/protocol.hpp"
#include "fuzz/check.hpp"

namespace {

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Seeds carry this word inside their payloads; no error may repeat it.
constexpr std::string_view kSecret = "s3cr3t";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bridge::event;
  const auto envelope = fuzz::AsText(data, size);
  const std::string encoded = Base64(envelope);

  auto decoded = DecodeBase64(encoded);
  FUZZ_CHECK(decoded.ok() && *decoded == envelope);
  // Spread over stream lines it is the same text.
  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); i += 7) wrapped += encoded.substr(i, 7) + "\r\n";
  auto unwrapped = DecodeBase64(wrapped);
  FUZZ_CHECK(unwrapped.ok() && *unwrapped == envelope);

  FUZZ_CHECK(!ParseEvent("", encoded).ok());
  auto event = ParseEvent("evt-1", encoded);
  if (event.ok()) {
    FUZZ_CHECK(event->ID == "evt-1");
    FUZZ_CHECK(event->RawEnvelope.Bytes() == envelope);
    for (const auto* data : {&event->RawEnvelope, &event->Payload}) {
      const std::string forwarded =
          common::protocol::Marshal(common::protocol::AdapterRequest{"evt-1", "t", "op", *data});
      FUZZ_CHECK(nlohmann::json::accept(forwarded));
    }
    FUZZ_CHECK(!event->Destination.empty());
    auto again =
        common::timeutil::ParseFlexible(common::timeutil::FormatRFC3339Nano(event->NotAfter));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(common::timeutil::FormatRFC3339Nano(*again) ==
               common::timeutil::FormatRFC3339Nano(event->NotAfter));
  } else {
    // The deadline's own text may be quoted, nothing else.
    const auto& text = event.error().Text();
    FUZZ_CHECK(text.starts_with("parse not-after time") || text.find(kSecret) == std::string::npos);
  }

  // The input as the stream's data line.
  if (auto raw = DecodeBase64(envelope); raw.ok()) {
    std::size_t chars = 0;
    std::size_t pads = 0;
    for (char c : envelope) {
      if (c == '\r' || c == '\n') continue;
      ++chars;
      pads += c == '=' ? 1 : 0;
    }
    FUZZ_CHECK(raw->size() == chars / 4 * 3 - pads);
  }
  return 0;
}
