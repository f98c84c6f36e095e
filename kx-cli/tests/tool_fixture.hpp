#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>

#include "fake_service.hpp"
#include "sandbox.hpp"
#include "testsupport/pki.hpp"

namespace kxcli::testing {

// A sandbox, a CA with a server certificate for localhost and 127.0.0.1, and
// a scripted service presenting it.
class ToolTest : public ::testing::Test {
 protected:
  testsupport::CertificateAuthority ca = testsupport::CertificateAuthority::Create();
  Sandbox box;
  std::string ca_file;
  std::unique_ptr<FakeService> service;

  void SetUp() override { ca_file = box.Dir().Write("ca.pem", ca.CertPem()).string(); }

  void Serve(FakeService::Handler handler, const testsupport::CertOptions& cert = {}) {
    testsupport::Leaf leaf = ca.Issue(cert);
    service = std::make_unique<FakeService>(leaf.cert_pem, leaf.key_pem, std::move(handler));
  }
  void Serve(Reply reply, const testsupport::CertOptions& cert = {}) {
    Serve([reply](const Exchange&) { return reply; }, cert);
  }

  [[nodiscard]] std::string Url(const std::string& path,
                                const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(service->Port()) + path;
  }

  void RequireSandbox() {
    if (!Sandbox::Unavailable().empty()) GTEST_SKIP() << Sandbox::Unavailable();
  }
};

// Log lines without their date and time.
inline std::string StripTimes(const std::string& text) {
  static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(text, kStamp, "");
}

inline std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

inline mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace kxcli::testing
