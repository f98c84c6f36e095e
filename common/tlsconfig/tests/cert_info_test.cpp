/*
 * Checks that ParseCertFile reads names and validity from the first PEM block of a file, and that
 * DaysUntilExpiry counts whole days from its result. A test CA issues the certificates on the
 * spot, and they are written to a temporary directory that each file-based test owns. The current
 * time is passed in as an argument, so the expected day counts hold whenever the tests run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/tlsconfig/tlsconfig.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/temp_dir.hpp"

namespace common::tlsconfig {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(ParseCertFileTest, Summary) {
  testsupport::TempDir dir;
  const auto ca = testsupport::CertificateAuthority::Create("Halvern Test CA");
  testsupport::CertOptions o;
  o.common_name = "bridge.example";
  // Certificate times carry whole seconds, so a start on a full second can be compared for exact
  // equality below.
  const auto notBefore = system_clock::time_point(seconds(1'700'000'000));
  o.not_before = notBefore;
  o.not_after = notBefore + hours(24 * 90);
  const auto leaf = ca.Issue(o);
  // Blocks after the first do not matter.
  const auto path = dir.Write("server.crt", leaf.cert_pem + leaf.key_pem);
  // The blanks around the path must be trimmed before the file is opened.
  const auto info = ParseCertFile(" " + path.string() + " ");
  ASSERT_THAT(info, testsupport::IsOk());
  EXPECT_EQ(info->Subject, "bridge.example");
  EXPECT_EQ(info->Issuer, "Halvern Test CA");
  EXPECT_EQ(info->NotBefore, notBefore);
  EXPECT_EQ(info->NotAfter, notBefore + hours(24 * 90));
}

// 9999-12-31 is the usual "no expiry" date; the clock ends in 2262 and
// begins in 1677, so the validity is held at its limits, never wrapped round.
TEST(ParseCertFileTest, ValidityBeyondTheClockIsHeldAtItsLimits) {
  testsupport::TempDir dir;
  testsupport::CertOptions o;
  o.not_before_text = "16000101000000Z";
  o.not_after_text = "99991231235959Z";
  const auto leaf = testsupport::CertificateAuthority::Create().Issue(o);
  const auto info = ParseCertFile(dir.Write("forever.crt", leaf.cert_pem).string());
  ASSERT_THAT(info, testsupport::IsOk());
  EXPECT_EQ(info->NotBefore, system_clock::time_point::min());
  EXPECT_EQ(info->NotAfter, system_clock::time_point::max());
  const auto now = system_clock::time_point(seconds(1'800'000'000));
  // From 2027-01-15 to the end of the clock (2262-04-11).
  EXPECT_EQ(info->DaysUntilExpiry(now), 85'918);

  // From now back to the start of the clock is about 11,023,372,037 seconds, or 127,585.3 days.
  // That span does not fit a 64-bit count of nanoseconds, so a plain subtraction of the two time
  // points would overflow.
  CertInfo expired;
  expired.NotAfter = system_clock::time_point::min();
  EXPECT_EQ(expired.DaysUntilExpiry(now), -127'585);
}

TEST(ParseCertFileTest, Errors) {
  testsupport::TempDir dir;
  const auto leaf = testsupport::CertificateAuthority::Create().Issue();
  const std::string missing = (dir / "missing.crt").string();
  // A valid certificate follows the key here, yet parsing must fail, because the first block alone
  // decides.
  const std::string keyFirst = dir.Write("key-first.pem", leaf.key_pem + leaf.cert_pem).string();
  const std::string text = dir.Write("text.pem", "no blocks here\n").string();
  auto r = ParseCertFile(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "read cert file: open " + missing + ": no such file or directory");
  r = ParseCertFile(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "no PEM data found in " + text);
  r = ParseCertFile(keyFirst);
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the library's reason open.
  EXPECT_EQ(r.error().Text().rfind("parse certificate: ", 0), 0u) << r.error().Text();
}

TEST(CertInfoTest, DaysUntilExpiry) {
  const auto now = system_clock::time_point(seconds(1'800'000'000));
  struct Case {
    system_clock::duration left;
    long want;
  };
  // Days are cut toward zero, not rounded down: 23 hours past expiry still gives 0, and 73 hours
  // past (-3.04 days) gives -3.
  const std::vector<Case> cases = {
      {hours(23), 0},   {-hours(23), 0},
      {hours(24), 1},   {hours(24 * 30) + hours(21) + minutes(36), 30},  // 30.9 days
      {-hours(24), -1}, {-hours(24 * 3) - hours(1), -3},
  };
  for (const auto& c : cases) {
    CertInfo info;
    info.NotAfter = now + c.left;
    EXPECT_EQ(info.DaysUntilExpiry(now), c.want)
        << std::chrono::duration_cast<minutes>(c.left).count() << " min";
  }
}

}  // namespace
}  // namespace common::tlsconfig
