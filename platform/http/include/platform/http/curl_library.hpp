#pragma once

#include <curl/curl.h>

#include <string>

#include "common/result.hpp"

// libcurl is opened on the first transfer rather than linked: its dependency
// tree (TLS stacks, Kerberos, LDAP, SSH, ...) costs tens of milliseconds to
// load, which every start of a short-lived tool would pay even when it sends
// nothing. Every curl call of the project goes through this table.
namespace platform::http {

struct CurlLibrary {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_strerror) multi_strerror = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
  // SSL_CTX_new of the OpenSSL that curl runs on (null when none): the
  // SSL_CTX curl hands to CURLOPT_SSL_CTX_FUNCTION is that library's.
  const void* tls_ctx_new = nullptr;
};

// The library this system runs with.
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// libcurl, opened and globally initialised once for the whole process (safe
// from any thread); later calls return the first outcome. Errors: "cannot load
// libcurl.so.4: <reason>", "libcurl.so.4 does not use libssl.so.3" (its TLS is
// not the OpenSSL that OpenSsl() opens).
[[nodiscard]] common::Result<const CurlLibrary*> Curl();

// Opens the named library and resolves the table from it, without global
// initialisation; each call opens it anew. Errors: "cannot load <name>:
// <reason>", "<name> lacks <function>".
[[nodiscard]] common::Result<CurlLibrary> OpenCurlLibrary(const std::string& name);

}  // namespace platform::http
