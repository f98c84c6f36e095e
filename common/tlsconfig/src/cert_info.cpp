#include <openssl/asn1.h>
#include <openssl/err.h>

#include <ctime>

#include "common/config/files.hpp"
#include "common/strings.hpp"
#include "common/tlsconfig/tlsconfig.hpp"
#include "openssl_util.hpp"

namespace common::tlsconfig {
namespace {

// The last common name of the name, as a multi-valued subject reads.
std::string CommonName(const X509_NAME* name) {
  std::string cn;
  int i = -1;
  while ((i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len >= 0) {
      cn.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
      OPENSSL_free(utf8);
    }
  }
  return cn;
}

std::chrono::system_clock::time_point TimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

long CertInfo::DaysUntilExpiry(std::chrono::system_clock::time_point now) const {
  const std::chrono::duration<double, std::ratio<3600>> hours = NotAfter - now;
  return static_cast<long>(hours.count() / 24);
}

Result<CertInfo> ParseCertFile(std::string_view path) {
  const std::string p(Trim(path));
  auto text = config::ReadFileText(p);
  if (!text) return Error("read cert file: " + text.error().Text(), text.error());
  const auto blocks = PemBlocks(*text);
  if (blocks.empty()) return Error("no PEM data found in " + p);
  auto cert = ParseCertificateDER(blocks.front().der);
  if (!cert) return Error("parse certificate: " + cert.error().Text(), cert.error());
  CertInfo info;
  info.Subject = CommonName(X509_get_subject_name(cert->get()));
  info.Issuer = CommonName(X509_get_issuer_name(cert->get()));
  info.NotBefore = TimePoint(X509_get0_notBefore(cert->get()));
  info.NotAfter = TimePoint(X509_get0_notAfter(cert->get()));
  return info;
}

}  // namespace common::tlsconfig
