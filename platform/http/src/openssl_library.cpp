/*
 * Fills one table of OpenSSL functions from two libraries, and serves a process-wide copy of it
 * that is built on the first call to OpenSsl.
 */
#include "openssl_library.hpp"

#include "dynamic_library.hpp"

namespace platform::http {

common::Result<OpenSslLibrary> OpenOpenSslLibrary(const std::string& crypto_name,
                                                  const std::string& ssl_name) {
  DynamicLibrary crypto(crypto_name);
  DynamicLibrary ssl(ssl_name);
  OpenSslLibrary lib;
#define CORVANE_OPENSSL_CRYPTO_ENTRY(name) crypto.Resolve(lib.name, #name);
#define CORVANE_OPENSSL_SSL_ENTRY(name) ssl.Resolve(lib.name, #name);
  CORVANE_LIBCRYPTO_FUNCTIONS(CORVANE_OPENSSL_CRYPTO_ENTRY)
  CORVANE_LIBSSL_FUNCTIONS(CORVANE_OPENSSL_SSL_ENTRY)
#undef CORVANE_OPENSSL_CRYPTO_ENTRY
#undef CORVANE_OPENSSL_SSL_ENTRY
  if (auto loaded = crypto.Loaded(); !loaded) return loaded.error();
  if (auto loaded = ssl.Loaded(); !loaded) return loaded.error();
  // Reached only when both libraries are complete. On the returns above neither is kept, so the
  // destructors close whatever was opened.
  crypto.Keep();
  ssl.Keep();
  return lib;
}

common::Result<const OpenSslLibrary*> OpenSsl() {
  static const common::Result<OpenSslLibrary> loaded =
      OpenOpenSslLibrary(kLibCryptoName, kLibSslName);
  if (!loaded) return loaded.error();
  return &loaded.value();
}

}  // namespace platform::http
