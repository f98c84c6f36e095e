#pragma once

// The bridge as an adapter sees it, on the scripted HTTPS peer: the submit
// endpoint that records every AdapterResponse, the CA and the one
// certificate that the setup tool installs for both services, and the
// client side that posts events to an adapter's event endpoint.
//
//   testsupport::FakeBridge bridge;
//   auto pki = bridge.WritePki(dir);                 // the adapter's pki.ca/cert/key
//   ... adapter with bridge.submit_url = bridge.SubmitUrl() ...
//   bridge.PostEvent(adapterUrl, bridge.EventBody("ev-1", "query_corvanedb", data));
//   bridge.WaitForResponses(1, 5s);
//   bridge.Responses()[0].Success;
//
// The submit endpoint answers 202 unless answers were scripted on
// Submits(). Every member is safe to call from any thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/protocol.hpp"
#include "testsupport/https_client.hpp"
#include "testsupport/https_peer.hpp"
#include "testsupport/pki.hpp"

namespace testsupport {

class FakeBridge {
 public:
  static constexpr const char* kSubmitPath = "/bridge/v1/submit";

  FakeBridge();

  // "https://127.0.0.1:<port>/bridge/v1/submit"
  [[nodiscard]] std::string SubmitUrl() const { return peer_->Url(kSubmitPath); }
  [[nodiscard]] HttpsPeer& Peer() { return *peer_; }
  // The script of the submit route (202 for every request until changed).
  HttpsPeer::Script& Submits() { return peer_->Route("POST", kSubmitPath); }

  [[nodiscard]] const CertificateAuthority& Ca() const { return ca_; }
  // The certificate both services present, as server and as client.
  [[nodiscard]] const Leaf& Shared() const { return shared_; }
  // Writes ca.pem, cert.pem and key.pem (0600) into dir.
  PemFiles WritePki(const std::filesystem::path& dir) const;

  // Every submission received, decoded, in arrival order.
  [[nodiscard]] std::vector<common::protocol::AdapterResponse> Responses() const;
  [[nodiscard]] std::size_t SubmitCount() const;
  bool WaitForResponses(std::size_t n, std::chrono::milliseconds timeout) const;

  // An AdapterRequest body as the bridge writes it; not-after defaults to a
  // minute from now in the bridge's numeric-offset form.
  [[nodiscard]] static std::string EventBody(std::string_view id, std::string_view operation,
                                             std::string_view data, std::string not_after = {});
  // A deadline as the bridge writes it.
  [[nodiscard]] static std::string NotAfter(std::chrono::system_clock::time_point t);
  // POSTs a body to an adapter's event endpoint with the shared certificate.
  [[nodiscard]] FetchResult PostEvent(const std::string& url, const std::string& body,
                                      std::chrono::milliseconds timeout =
                                          std::chrono::seconds(10)) const;

 private:
  CertificateAuthority ca_;
  Leaf shared_;
  std::unique_ptr<HttpsPeer> peer_;
};

}  // namespace testsupport
