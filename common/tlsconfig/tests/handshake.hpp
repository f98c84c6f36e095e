#pragma once

// One TLS handshake between two contexts over a local socket pair, each side
// on its own thread, so tests see what a real peer would accept or refuse.

#include <openssl/ssl.h>

#include <string>

namespace common::tlsconfig::testing {

struct HandshakeResult {
  bool ok = false;           // both sides finished and the client read the greeting
  std::string server_error;  // first TLS error the server saw
  std::string client_error;
  bool server_saw_client_cert = false;
  std::string version;  // "TLSv1.2" / "TLSv1.3" on success
  std::string cipher;   // the library's name of the agreed suite
};

// host is the name the client checks against the server certificate.
HandshakeResult Handshake(SSL_CTX* server, SSL_CTX* client, const std::string& host = "localhost");

}  // namespace common::tlsconfig::testing
