// PEM bundles and key pairs from files an operator or the cloud supplies:
// any bytes give certificates, a key pair or an error, never a crash.
#include <cstdint>

#include "fuzz/check.hpp"
#include "platform/http/tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::AsText(data, size);
  for (const auto& cert : platform::http::ParseCertificates(text)) {
    FUZZ_CHECK(cert != nullptr);
    (void)platform::http::SubjectCommonName(cert.get());
    (void)platform::http::HasSubjectAltName(cert.get());
  }
  (void)platform::http::ParseKeyPair(text, text);
  return 0;
}
