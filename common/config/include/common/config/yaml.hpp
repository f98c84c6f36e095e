#pragma once

// YAML forms of the configuration records. Reading is strict: a value of the
// wrong YAML type (a quoted number for an integer field, a list for a text)
// and a key given twice in one mapping are errors. Writing lists every key in
// field order and quotes texts that YAML would read as another type.

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "common/config/config.hpp"
#include "core/result.hpp"

namespace common::config {

// Writes a text as a scalar that reads back byte for byte: in double quotes,
// escaped, where a plain scalar would lose or change characters (control
// characters, line breaks, blanks at either end), and whenever quoted is set.
// Refuses, writing nothing, what the emitter cannot carry unchanged: invalid
// UTF-8 and noncharacters (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF), which it
// replaces in quoted scalars.
[[nodiscard]] Status WriteYAMLText(YAML::Emitter& out, std::string_view text, bool quoted = false);
// The same for a mapping key, YAML::Key included; a long one in the explicit
// "? " form.
[[nodiscard]] Status WriteYAMLKey(YAML::Emitter& out, std::string_view text, bool quoted = false);

// A null or undefined node gives 0; otherwise the scalar, trimmed, must be
// "1.2" or "1.3".
[[nodiscard]] Result<TLSVersion> ReadTLSVersion(const YAML::Node& node);
// Writes "1.2" (for 0 and TLS 1.2) or "1.3" as a quoted text.
[[nodiscard]] Status WriteTLSVersion(YAML::Emitter& out, TLSVersion version);

// A null or undefined node gives the empty list; otherwise a sequence of names.
[[nodiscard]] Result<CipherSuiteList> ReadCipherSuiteList(const YAML::Node& node);
// Writes null for the empty list, else the names as a sequence.
[[nodiscard]] Status WriteCipherSuiteList(YAML::Emitter& out, const CipherSuiteList& list);

// Decodes a YAML document onto record (absent keys keep their values; an
// empty document changes nothing).
[[nodiscard]] Status UnmarshalYAML(std::string_view text, HvBridgeConfig& record);
[[nodiscard]] Status UnmarshalYAML(std::string_view text, KxAdapterConfig& record);

// The whole record as a YAML document.
[[nodiscard]] Result<std::string> MarshalYAML(const HvBridgeConfig& record);
[[nodiscard]] Result<std::string> MarshalYAML(const KxAdapterConfig& record);

}  // namespace common::config
