#include <openssl/asn1.h>

#include <ctime>

#include "common/tlsconfig/tlsconfig.hpp"
#include "core/os_error.hpp"
#include "core/strings.hpp"
#include "openssl_util.hpp"
#include "platform/http/tls.hpp"

namespace common::tlsconfig {
namespace {

// Certificates without a real end carry 9999-12-31, beyond the nanosecond
// clock (about 1678 to 2262): such times are held at the clock's limit
// instead of wrapping round.
std::chrono::system_clock::time_point TimePoint(const ASN1_TIME* t) {
  using Clock = std::chrono::system_clock;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  const std::chrono::seconds since_epoch(timegm(&tm));
  if (since_epoch >=
      std::chrono::floor<std::chrono::seconds>(Clock::time_point::max().time_since_epoch())) {
    return Clock::time_point::max();
  }
  if (since_epoch <=
      std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min().time_since_epoch())) {
    return Clock::time_point::min();
  }
  return Clock::time_point(since_epoch);
}

}  // namespace

long CertInfo::DaysUntilExpiry(std::chrono::system_clock::time_point now) const {
  // In floating point: the difference of two far-apart time points, one of
  // them at the clock's limit, does not fit the clock's own count.
  using Hours = std::chrono::duration<double, std::ratio<3600>>;
  const Hours hours = Hours(NotAfter.time_since_epoch()) - Hours(now.time_since_epoch());
  return static_cast<long>(hours.count() / 24);
}

Result<CertInfo> ParseCertFile(std::string_view path) {
  const std::string p(Trim(path));
  auto text = ReadWholeFile(p);
  if (!text) return Error("read cert file: " + text.error().Text(), text.error());
  const auto block = platform::http::FirstPemBlock(*text);
  if (!block) return Error("no PEM data found in " + p);
  const auto* der = reinterpret_cast<const unsigned char*>(block->der.data());
  const std::unique_ptr<X509, FreeWith<X509_free>> cert(
      d2i_X509(nullptr, &der, static_cast<long>(block->der.size())));
  if (!cert) return Error("parse certificate: " + TakeOpenSSLError("malformed certificate"));
  CertInfo info;
  info.Subject = platform::http::CommonName(X509_get_subject_name(cert.get()));
  info.Issuer = platform::http::CommonName(X509_get_issuer_name(cert.get()));
  info.NotBefore = TimePoint(X509_get0_notBefore(cert.get()));
  info.NotAfter = TimePoint(X509_get0_notAfter(cert.get()));
  return info;
}

}  // namespace common::tlsconfig
