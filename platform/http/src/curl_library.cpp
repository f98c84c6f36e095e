#include "curl_library.hpp"

#include "dynamic_library.hpp"
#include "openssl_library.hpp"

namespace platform::http {

common::Result<CurlLibrary> OpenCurlLibrary(const std::string& name) {
  DynamicLibrary library(name);
  CurlLibrary lib;
#define CORVANE_CURL_RESOLVE(name) library.Resolve(lib.name, #name);
  CORVANE_LIBCURL_FUNCTIONS(CORVANE_CURL_RESOLVE)
#undef CORVANE_CURL_RESOLVE
  // Not a curl function: found through curl's dependencies when its TLS is OpenSSL.
  lib.tls_ctx_new = library.Find("SSL_CTX_new");
  if (auto loaded = library.Loaded(); !loaded) return loaded.error();
  library.Keep();
  return lib;
}

common::Result<const CurlLibrary*> Curl() {
  static const common::Result<CurlLibrary> loaded = []() -> common::Result<CurlLibrary> {
    auto lib = OpenCurlLibrary(kCurlLibraryName);
    if (!lib) return lib;
    // curl hands its SSL_CTX to our set-up callback, which works on it through
    // the OpenSSL table: both must be the one OpenSSL of the process.
    auto ssl = OpenSsl();
    if (!ssl) return ssl.error();
    if (lib->tls_ctx_new == nullptr ||
        lib->tls_ctx_new != reinterpret_cast<const void*>((*ssl)->SSL_CTX_new)) {
      return common::Error(std::string(kCurlLibraryName) + " does not use " + kLibSslName);
    }
    if (CURLcode rc = lib->curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return common::Error(std::string("cannot initialise ") + kCurlLibraryName + ": " +
                           lib->curl_easy_strerror(rc));
    }
    return lib;
  }();
  if (!loaded) return loaded.error();
  return &loaded.value();
}

}  // namespace platform::http
