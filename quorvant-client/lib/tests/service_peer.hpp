#pragma once

#include <string>

#include "testsupport/https_peer.hpp"
#include "testsupport/temp_dir.hpp"

namespace DeployerClient::testing {

// The orchestration service's stand-in with what a client needs to reach it:
// the CA that signed its certificate and a token file.
struct ServicePeer {
  static testsupport::PeerOptions options() {
    testsupport::PeerOptions peer_options;
    peer_options.require_client_cert = false;
    return peer_options;
  }

  testsupport::TempDir dir;
  testsupport::HttpsPeer peer{options()};
  std::string ca_file = dir.Write("ca.pem", peer.CaPem()).string();
  std::string token_file = dir.Write("token", "secret-token\n").string();
};

}  // namespace DeployerClient::testing
