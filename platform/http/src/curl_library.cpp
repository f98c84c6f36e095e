#include "platform/http/curl_library.hpp"

#include "dynamic_library.hpp"
#include "platform/http/openssl_library.hpp"

namespace platform::http {

common::Result<CurlLibrary> OpenCurlLibrary(const std::string& name) {
  DynamicLibrary library(name);
  CurlLibrary lib;
#define CORVANE_CURL_RESOLVE(member, symbol) library.Resolve(lib.member, #symbol)
  CORVANE_CURL_RESOLVE(global_init, curl_global_init);
  CORVANE_CURL_RESOLVE(free, curl_free);
  CORVANE_CURL_RESOLVE(slist_append, curl_slist_append);
  CORVANE_CURL_RESOLVE(slist_free_all, curl_slist_free_all);
  CORVANE_CURL_RESOLVE(easy_init, curl_easy_init);
  CORVANE_CURL_RESOLVE(easy_cleanup, curl_easy_cleanup);
  CORVANE_CURL_RESOLVE(easy_reset, curl_easy_reset);
  CORVANE_CURL_RESOLVE(easy_setopt, curl_easy_setopt);
  CORVANE_CURL_RESOLVE(easy_getinfo, curl_easy_getinfo);
  CORVANE_CURL_RESOLVE(easy_strerror, curl_easy_strerror);
  CORVANE_CURL_RESOLVE(multi_init, curl_multi_init);
  CORVANE_CURL_RESOLVE(multi_cleanup, curl_multi_cleanup);
  CORVANE_CURL_RESOLVE(multi_add_handle, curl_multi_add_handle);
  CORVANE_CURL_RESOLVE(multi_remove_handle, curl_multi_remove_handle);
  CORVANE_CURL_RESOLVE(multi_perform, curl_multi_perform);
  CORVANE_CURL_RESOLVE(multi_poll, curl_multi_poll);
  CORVANE_CURL_RESOLVE(multi_wakeup, curl_multi_wakeup);
  CORVANE_CURL_RESOLVE(multi_info_read, curl_multi_info_read);
  CORVANE_CURL_RESOLVE(multi_strerror, curl_multi_strerror);
  CORVANE_CURL_RESOLVE(url, curl_url);
  CORVANE_CURL_RESOLVE(url_cleanup, curl_url_cleanup);
  CORVANE_CURL_RESOLVE(url_set, curl_url_set);
  CORVANE_CURL_RESOLVE(url_get, curl_url_get);
  CORVANE_CURL_RESOLVE(url_strerror, curl_url_strerror);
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
    if (CURLcode rc = lib->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return common::Error(std::string("cannot initialise ") + kCurlLibraryName + ": " +
                           lib->easy_strerror(rc));
    }
    return lib;
  }();
  if (!loaded) return loaded.error();
  return &loaded.value();
}

}  // namespace platform::http
