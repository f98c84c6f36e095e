#pragma once

// Owning OpenSSL handles and the few checks tests make on PKI material.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string_view>

#include "core/free_with.hpp"

namespace testsupport {

using X509Ptr = std::unique_ptr<X509, common::FreeWith<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, common::FreeWith<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, common::FreeWith<BIO_free_all>>;
using X509StorePtr = std::unique_ptr<X509_STORE, common::FreeWith<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, common::FreeWith<X509_STORE_CTX_free>>;

// Both throw std::runtime_error with the OpenSSL error text when pem does not
// parse (or the password is missing or wrong).
X509Ptr ParseCertificate(std::string_view pem);
PkeyPtr ParsePrivateKey(std::string_view pem,
                        std::optional<std::string_view> password = std::nullopt);

// X509_verify_cert of cert_pem with ca_pem as the only trust anchor: X509_V_OK
// or the verification error. purpose 0 checks no purpose, otherwise an
// X509_PURPOSE_* value such as X509_PURPOSE_SSL_SERVER.
int VerifyCertificate(std::string_view cert_pem, std::string_view ca_pem, int purpose = 0);

}  // namespace testsupport
