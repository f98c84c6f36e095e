/*
 * Turns TLS library errors, PEM files and cipher suite numbers into the forms that the server and
 * client settings need. Key pairs are read from disk here and parsed by the HTTP platform code.
 * Suite names are joined into one colon-separated string, the form OpenSSL takes as a cipher list.
 */
#include "openssl_util.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>

#include "common/config/cipher_suites.hpp"
#include "core/os_error.hpp"

namespace common::tlsconfig {
namespace {

// Preference among the TLS 1.2 suites of the configuration table: AEAD with
// ECDSA and RSA first, CBC last. Configured order does not matter.
constexpr std::array<std::uint16_t, 10> kTLS12Preference = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                                            0xcca8, 0xc009, 0xc013, 0xc00a, 0xc014};

}  // namespace

std::string TakeOpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  // Drops the younger errors too, so that a later failure on this thread is not explained by a
  // stale entry.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

Result<platform::http::KeyPair> LoadKeyPair(const std::string& certPath,
                                            const std::string& keyPath) {
  auto certText = ReadWholeFile(certPath);
  if (!certText) return certText.error();
  auto keyText = ReadWholeFile(keyPath);
  if (!keyText) return keyText.error();
  return platform::http::ParseKeyPair(*certText, *keyText);
}

std::string TLS12CipherNames(const std::vector<std::uint16_t>& list) {
  std::string names;
  for (const auto id : kTLS12Preference) {
    // Walking the preference table makes {0xc014, 0xc02b} come out with 0xc02b first. Ids outside
    // the table are ignored, so a non-empty list can still yield no names.
    if (!list.empty() && std::find(list.begin(), list.end(), id) == list.end()) continue;
    const auto iana = config::CipherSuiteName(id);
    if (!iana) continue;
    const char* name = OPENSSL_cipher_name(std::string(*iana).c_str());
    if (name == nullptr || std::string_view(name) == "(NONE)") continue;
    if (!names.empty()) names += ':';
    names += name;
  }
  return names;
}

}  // namespace common::tlsconfig
