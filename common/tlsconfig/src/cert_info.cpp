#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>

#include "common/tlsconfig/tlsconfig.hpp"
#include "core/os_error.hpp"
#include "core/strings.hpp"
#include "openssl_util.hpp"
#include "platform/http/tls.hpp"

namespace common::tlsconfig {
namespace {

void FreeChars(char* p) { OPENSSL_free(p); }
void FreeBytes(unsigned char* p) { OPENSSL_free(p); }

struct FirstBlock {
  bool found = false;
  std::string der;
};

// The first PEM block of the text, whatever its type.
FirstBlock FirstPemBlock(std::string_view text) {
  FirstBlock first;
  std::unique_ptr<BIO, FreeWith<BIO_free_all>> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    first.found = true;
    first.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  }
  ERR_clear_error();
  const std::unique_ptr<char, FreeWith<FreeChars>> n(name), h(header);
  const std::unique_ptr<unsigned char, FreeWith<FreeBytes>> d(data);
  return first;
}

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
  const FirstBlock block = FirstPemBlock(*text);
  if (!block.found) return Error("no PEM data found in " + p);
  const auto* der = reinterpret_cast<const unsigned char*>(block.der.data());
  const std::unique_ptr<X509, FreeWith<X509_free>> cert(
      d2i_X509(nullptr, &der, static_cast<long>(block.der.size())));
  if (!cert) return Error("parse certificate: " + TakeOpenSSLError("malformed certificate"));
  CertInfo info;
  info.Subject = platform::http::CommonName(X509_get_subject_name(cert.get()));
  info.Issuer = platform::http::CommonName(X509_get_issuer_name(cert.get()));
  info.NotBefore = TimePoint(X509_get0_notBefore(cert.get()));
  info.NotAfter = TimePoint(X509_get0_notAfter(cert.get()));
  return info;
}

}  // namespace common::tlsconfig
