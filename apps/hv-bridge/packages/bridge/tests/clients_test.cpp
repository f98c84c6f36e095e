/*
 * Checks that the three builders accept a full set of certificate files, and that a missing one
 * gives an error naming the TLS configuration it belongs to.
 */
#include "bridge/clients.hpp"

#include <gtest/gtest.h>

#include "testsupport/matchers.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/temp_dir.hpp"

namespace bridge {
namespace {

TEST(ClientBuildersTest, NameTheFailingTLSConfiguration) {
  testsupport::TempDir dir;
  const auto files = testsupport::CertificateAuthority::Create().Issue().WritePemFiles(dir.Path());
  common::config::HvBridgeConfig cfg;
  // One authority serves as both pki.ca and cloud_certs, so each copy below takes away a single
  // input.
  cfg.PKI = {files.ca.string(), files.cert.string(), files.key.string()};
  cfg.CloudCerts = files.ca.string();
  EXPECT_THAT(BuildSSEHTTPClient(cfg), testsupport::IsOk());
  EXPECT_THAT(BuildSubmissionHTTPClient(cfg), testsupport::IsOk());
  EXPECT_THAT(BuildAdapterHTTPClient(cfg), testsupport::IsOk());

  auto noRoots = cfg;
  // A blank path counts as missing. The adapter client doesn't read cloud_certs and is still
  // built.
  noRoots.CloudCerts = " ";
  EXPECT_EQ(BuildSSEHTTPClient(noRoots).error().Text(), "client TLS config: missing root CA path");
  EXPECT_EQ(BuildSubmissionHTTPClient(noRoots).error().Text(),
            "client TLS config: missing root CA path");
  EXPECT_THAT(BuildAdapterHTTPClient(noRoots), testsupport::IsOk());

  auto noCA = cfg;
  noCA.PKI.CA = "";
  EXPECT_EQ(BuildAdapterHTTPClient(noCA).error().Text(),
            "adapter TLS config: missing PKI CA (pki.ca)");
  auto noKey = cfg;
  // The message names both pki.cert and pki.key, though only the key is missing.
  noKey.PKI.Key = "";
  EXPECT_EQ(BuildAdapterHTTPClient(noKey).error().Text(),
            "adapter TLS config: mTLS client requires pki.cert and pki.key");
}

}  // namespace
}  // namespace bridge
