#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace common::config {

struct CipherSuite {
  std::string_view name;  // IANA name
  std::uint16_t id;
  bool tls13;  // a TLS 1.3 suite, not configurable in the TLS library
};

// The accepted suites (secure TLS 1.3 and 1.2 suites) in lookup order.
[[nodiscard]] std::span<const CipherSuite> CipherSuites();

// Exact (case-sensitive) lookup of a name, and of an identifier.
[[nodiscard]] std::optional<std::uint16_t> CipherSuiteID(std::string_view name);
[[nodiscard]] std::optional<std::string_view> CipherSuiteName(std::uint16_t id);

}  // namespace common::config
