/*
 * Builds the outbound clients from the certificate paths and TLS settings of the configuration.
 * The stream and submission clients share one TLS set-up and differ only in their time limit,
 * while the adapter client takes its root from pki.ca. If the TLS configuration can't be made, no
 * client is built and the error is returned with a prefix.
 */
#include "bridge/clients.hpp"

#include "common/tlsconfig/tlsconfig.hpp"

namespace bridge {

namespace {

// The prefix is the same for both callers, so it is the caller's own wrapping that tells the
// stream client from the submission client.
common::Result<common::httpclient::Client> Cloud(const common::config::HvBridgeConfig& cfg,
                                                 const std::vector<common::httpclient::Option>& o) {
  auto tls = common::tlsconfig::ClientTLSWithRootCA(cfg.CloudCerts, cfg.PKI.Cert, cfg.PKI.Key, true,
                                                    cfg.TLSMinVersion, cfg.CipherSuites);
  if (!tls) return common::Wrap("client TLS config", tls.error());
  return common::httpclient::New(*tls, o);
}

}  // namespace

common::Result<common::httpclient::Client> BuildSSEHTTPClient(
    const common::config::HvBridgeConfig& cfg) {
  return Cloud(cfg, {common::httpclient::WithTLSHandshakeTimeout(kStreamConnectTimeout)});
}

common::Result<common::httpclient::Client> BuildSubmissionHTTPClient(
    const common::config::HvBridgeConfig& cfg) {
  return Cloud(cfg, {common::httpclient::WithTimeout(kRequestTimeout)});
}

common::Result<common::httpclient::Client> BuildAdapterHTTPClient(
    const common::config::HvBridgeConfig& cfg) {
  auto tls = common::tlsconfig::ClientTLS(cfg.PKI.CA, cfg.PKI.Cert, cfg.PKI.Key, true,
                                          cfg.TLSMinVersion, cfg.CipherSuites);
  if (!tls) return common::Wrap("adapter TLS config", tls.error());
  return common::httpclient::New(*tls, {common::httpclient::WithTimeout(kRequestTimeout)});
}

}  // namespace bridge
