#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "core/result.hpp"

// OpenSSL is opened on first use rather than linked, like libcurl (see
// curl_library.hpp): a start that makes no request skips loading it. Every
// OpenSSL call of the HTTP core goes through this table; its headers still
// give the types, constants and macros. Some of OpenSSL's "functions" are
// macros over the ones listed here (SSL_CTX_set_min_proto_version over
// SSL_CTX_ctrl, sk_X509_num over OPENSSL_sk_num, OPENSSL_free over
// CRYPTO_free, ...): call the underlying entry.
namespace platform::http {

#define CORVANE_LIBCRYPTO_FUNCTIONS(X) \
  X(ASN1_STRING_to_UTF8)               \
  X(BIO_free)                          \
  X(BIO_new_mem_buf)                   \
  X(CRYPTO_free)                       \
  X(CRYPTO_get_ex_new_index)           \
  X(ERR_clear_error)                   \
  X(EVP_PKEY_free)                     \
  X(OPENSSL_sk_free)                   \
  X(OPENSSL_sk_new_null)               \
  X(OPENSSL_sk_num)                    \
  X(OPENSSL_sk_push)                   \
  X(OPENSSL_sk_value)                  \
  X(PEM_read_bio)                      \
  X(PEM_read_bio_PrivateKey)           \
  X(X509_NAME_ENTRY_get_data)          \
  X(X509_NAME_cmp)                     \
  X(X509_NAME_get_entry)               \
  X(X509_NAME_get_index_by_NID)        \
  X(X509_LOOKUP_ctrl)                  \
  X(X509_LOOKUP_hash_dir)              \
  X(X509_OBJECT_get0_X509)             \
  X(X509_STORE_CTX_get0_cert)          \
  X(X509_STORE_CTX_get0_untrusted)     \
  X(X509_STORE_CTX_set_error)          \
  X(X509_STORE_add_cert)               \
  X(X509_STORE_add_lookup)             \
  X(X509_STORE_free)                   \
  X(X509_STORE_get0_objects)           \
  X(X509_STORE_new)                    \
  X(X509_STORE_set_default_paths)      \
  X(X509_VERIFY_PARAM_set1_host)       \
  X(X509_VERIFY_PARAM_set1_ip_asc)     \
  X(X509_VERIFY_PARAM_set_hostflags)   \
  X(X509_check_private_key)            \
  X(X509_free)                         \
  X(X509_get_ext_by_NID)               \
  X(X509_get_issuer_name)              \
  X(X509_get_subject_name)             \
  X(X509_up_ref)                       \
  X(X509_verify_cert)                  \
  X(d2i_X509)

#define CORVANE_LIBSSL_FUNCTIONS(X)   \
  X(SSL_CTX_ctrl)                     \
  X(SSL_CTX_free)                     \
  X(SSL_CTX_get0_param)               \
  X(SSL_CTX_new)                      \
  X(SSL_CTX_set1_cert_store)          \
  X(SSL_CTX_set_cert_cb)              \
  X(SSL_CTX_set_cert_verify_callback) \
  X(SSL_CTX_set_cipher_list)          \
  X(SSL_CTX_set_ex_data)              \
  X(SSL_CTX_set_options)              \
  X(SSL_CTX_set_verify)               \
  X(SSL_CTX_use_cert_and_key)         \
  X(SSL_get0_peer_CA_list)            \
  X(SSL_use_cert_and_key)             \
  X(TLS_client_method)

// Each entry has the name and type of the OpenSSL function it points to.
struct OpenSslLibrary {
#define CORVANE_OPENSSL_ENTRY(name) decltype(&::name) name = nullptr;
  CORVANE_LIBCRYPTO_FUNCTIONS(CORVANE_OPENSSL_ENTRY)
  CORVANE_LIBSSL_FUNCTIONS(CORVANE_OPENSSL_ENTRY)
#undef CORVANE_OPENSSL_ENTRY
};

// The libraries this system runs with.
inline constexpr const char* kLibCryptoName = "libcrypto.so.3";
inline constexpr const char* kLibSslName = "libssl.so.3";

// OpenSSL, opened once for the whole process (safe from any thread); later
// calls return the first outcome. Where the process already has it loaded
// (linked, or as libcurl's dependency) this is that same instance. Error:
// "cannot load libssl.so.3: <reason>" and the like.
[[nodiscard]] common::Result<const OpenSslLibrary*> OpenSsl();

// Opens the named libraries and resolves the table from them (the SSL
// functions from ssl_name, the others from crypto_name); each call opens them
// anew. Errors: "cannot load <name>: <reason>", "<name> lacks <function>".
[[nodiscard]] common::Result<OpenSslLibrary> OpenOpenSslLibrary(const std::string& crypto_name,
                                                                const std::string& ssl_name);

}  // namespace platform::http
