#include "platform/http/curl_library.hpp"

#include <dlfcn.h>

namespace platform::http {

namespace {

// Resolves one entry; the cast is the one way from dlsym's pointer to a
// function pointer.
template <class Fn>
bool Resolve(void* handle, const char* symbol, Fn& out) {
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr) return false;
  out = reinterpret_cast<Fn>(address);
  return true;
}

}  // namespace

common::Result<CurlLibrary> OpenCurlLibrary(const std::string& name) {
  // Local: curl's symbols stay out of the global namespace of the process.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return common::Error("cannot load " + name + ": " +
                         (reason != nullptr ? reason : "unknown reason"));
  }
  CurlLibrary lib;
  const std::string missing = [&]() -> std::string {
#define CORVANE_CURL_RESOLVE(member, symbol) \
  if (!Resolve(handle, #symbol, lib.member)) return #symbol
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
    return {};
  }();
  if (!missing.empty()) {
    ::dlclose(handle);
    return common::Error(name + " lacks " + missing);
  }
  // The handle stays open: the table points into the library for good.
  return lib;
}

common::Result<const CurlLibrary*> Curl() {
  static const common::Result<CurlLibrary> loaded = []() -> common::Result<CurlLibrary> {
    auto lib = OpenCurlLibrary(kCurlLibraryName);
    if (!lib) return lib;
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
