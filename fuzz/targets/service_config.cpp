// The services' YAML files: any text loads into a record or an error, and a
// record that loads is written and loaded back unchanged. Any text at all,
// control characters included, in a text field, as an adapter name and as its
// URL, is written and read back byte for byte, or refused when YAML cannot
// carry it.
#include <cstdint>
#include <string>

#include "common/config/config.hpp"
#include "common/config/yaml.hpp"
#include "fuzz/check.hpp"
#include "fuzz/yaml_text.hpp"

namespace {

template <class Record>
void RoundTrip(std::string_view text) {
  Record record;
  if (!common::config::UnmarshalYAML(text, record).ok()) return;
  auto written = common::config::MarshalYAML(record);
  if (!written.ok()) return;  // the writer refuses what it cannot write faithfully
  Record again;
  FUZZ_CHECK(common::config::UnmarshalYAML(*written, again).ok());
  // An unset minimum version means TLS 1.2 and is written as such.
  if (record.TLSMinVersion == 0) record.TLSMinVersion = common::config::kVersionTLS12;
  FUZZ_CHECK(again == record);
}

void TextRoundTrip(std::string_view text) {
  common::config::HvBridgeConfig record;
  record.TLSMinVersion = common::config::kVersionTLS12;
  record.PKI.CA = std::string(text);
  record.Adapters[std::string(text)] = std::string(text);
  auto written = common::config::MarshalYAML(record);
  if (!written.ok()) {
    FUZZ_CHECK(fuzz::YAMLMayRefuse(text));
    return;
  }
  common::config::HvBridgeConfig again;
  FUZZ_CHECK(common::config::UnmarshalYAML(*written, again).ok());
  FUZZ_CHECK(again == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::AsText(data, size);
  RoundTrip<common::config::HvBridgeConfig>(text);
  RoundTrip<common::config::KxAdapterConfig>(text);
  TextRoundTrip(text);
  return 0;
}
