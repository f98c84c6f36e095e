#pragma once

#include <curl/curl.h>

#include <string>

#include "core/result.hpp"

// libcurl is opened on the first transfer rather than linked: its dependency
// tree (TLS stacks, Kerberos, LDAP, SSH, ...) costs tens of milliseconds to
// load, which every start of a short-lived tool would pay even when it sends
// nothing. Every curl call of the project goes through this table.
namespace platform::http {

#define CORVANE_LIBCURL_FUNCTIONS(X) \
  X(curl_global_init)                \
  X(curl_free)                       \
  X(curl_slist_append)               \
  X(curl_slist_free_all)             \
  X(curl_easy_init)                  \
  X(curl_easy_cleanup)               \
  X(curl_easy_reset)                 \
  X(curl_easy_setopt)                \
  X(curl_easy_getinfo)               \
  X(curl_easy_strerror)              \
  X(curl_multi_init)                 \
  X(curl_multi_cleanup)              \
  X(curl_multi_add_handle)           \
  X(curl_multi_remove_handle)        \
  X(curl_multi_perform)              \
  X(curl_multi_poll)                 \
  X(curl_multi_wakeup)               \
  X(curl_multi_info_read)            \
  X(curl_multi_strerror)             \
  X(curl_url)                        \
  X(curl_url_cleanup)                \
  X(curl_url_set)                    \
  X(curl_url_get)                    \
  X(curl_url_strerror)

// Each entry has the name and type of the curl function it points to.
struct CurlLibrary {
#define CORVANE_CURL_ENTRY(name) decltype(&::name) name = nullptr;
  CORVANE_LIBCURL_FUNCTIONS(CORVANE_CURL_ENTRY)
#undef CORVANE_CURL_ENTRY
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
