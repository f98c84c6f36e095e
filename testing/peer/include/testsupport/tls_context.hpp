#pragma once

// Server TLS contexts built in memory from PEM text, for test servers that do
// not go through the services' configuration files.

#include <openssl/ssl.h>

#include <memory>
#include <string_view>

#include "testsupport/pki.hpp"

namespace testsupport {

// TLS 1.2 or later with the given chain and key; client certificates are
// verified against client_ca_pem and, with require_client_cert, demanded.
// Throws std::runtime_error on bad PEM.
[[nodiscard]] std::shared_ptr<SSL_CTX> MakeServerTlsContext(std::string_view cert_pem,
                                                            std::string_view key_pem,
                                                            std::string_view client_ca_pem,
                                                            bool require_client_cert);

// The leaf as server certificate; its own CA verifies client certificates.
[[nodiscard]] std::shared_ptr<SSL_CTX> MakeServerTlsContext(const Leaf& server,
                                                            bool require_client_cert);

}  // namespace testsupport
