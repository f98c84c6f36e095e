/*
 * Answers suite lookups in both directions from one compile-time table, scanned from the top, so a
 * name and its identifier cannot disagree.
 */
#include "common/config/cipher_suites.hpp"

#include <array>

namespace common::config {
namespace {

// Names and identifiers are each unique here, so the first match is the sole match. The names are
// string literals, so a view handed out by a lookup stays valid for the life of the program.
constexpr std::array<CipherSuite, 13> kSuites{{
    {"TLS_AES_128_GCM_SHA256", 0x1301, true},
    {"TLS_AES_256_GCM_SHA384", 0x1302, true},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, true},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009, false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a, false},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013, false},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014, false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b, false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c, false},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f, false},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030, false},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca8, false},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca9, false},
}};

}  // namespace

std::span<const CipherSuite> CipherSuites() { return kSuites; }

std::optional<std::uint16_t> CipherSuiteID(std::string_view name) {
  for (const auto& s : kSuites) {
    if (s.name == name) return s.id;
  }
  return std::nullopt;
}

// An identifier outside the table, such as 0x0005, gives nullopt, which callers must handle before
// using the name.
std::optional<std::string_view> CipherSuiteName(std::uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return s.name;
  }
  return std::nullopt;
}

}  // namespace common::config
