#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/free_with.hpp"
#include "core/result.hpp"
#include "platform/http/tls.hpp"

namespace common::tlsconfig {

using common::FreeWith;

// The oldest queued TLS-library error as text (the queue is emptied), or
// fallback when none is queued.
[[nodiscard]] std::string TakeOpenSSLError(std::string_view fallback);

// A certificate chain file and its private key (PKCS#1, PKCS#8 or SEC 1).
[[nodiscard]] Result<platform::http::KeyPair> LoadKeyPair(const std::string& certPath,
                                                          const std::string& keyPath);

// The library's names of the TLS 1.2 suites of list ("" when none), or of
// every TLS 1.2 suite of the configuration table when list is empty.
[[nodiscard]] std::string TLS12CipherNames(const std::vector<std::uint16_t>& list);

}  // namespace common::tlsconfig
