#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <memory>
#include <string>

#include "connect_proxy.hpp"
#include "strip_times.hpp"
#include "testsupport/https_peer.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/sandbox.hpp"

namespace kxcli::testing {

using testsupport::Sandbox;

// What the scripted service answers to every request of the tools.
struct Reply {
  Reply(int s, std::string type, std::string b, std::string loc = {})
      : status(s), content_type(std::move(type)), body(std::move(b)), location(std::move(loc)) {}

  int status;
  std::string content_type;  // empty: none
  std::string body;
  std::string location;  // a Location header, when set
};

// A sandbox, a CA with a server certificate for localhost and 127.0.0.1, and
// the scripted peer presenting it on the tools' three routes.
class ToolTest : public ::testing::Test {
 protected:
  testsupport::CertificateAuthority ca = testsupport::CertificateAuthority::Create();
  Sandbox box;
  std::string ca_file;
  std::unique_ptr<testsupport::HttpsPeer> peer;
  std::unique_ptr<ConnectProxy> proxy;  // the proxy between tool and peer, when set

  void SetUp() override { ca_file = box.Dir().Write("ca.pem", ca.CertPem()).string(); }
  void TearDown() override {
    proxy.reset();
    peer.reset();
  }

  void Serve(const Reply& reply, const testsupport::CertOptions& cert = {}) {
    proxy.reset();
    peer.reset();
    testsupport::PeerOptions options;
    options.require_client_cert = false;
    options.server_leaf = ca.Issue(cert);
    peer = std::make_unique<testsupport::HttpsPeer>(options);
    testsupport::HeaderList headers;
    if (!reply.content_type.empty()) headers.push_back({"Content-Type", reply.content_type});
    if (!reply.location.empty()) headers.push_back({"Location", reply.location});
    for (const auto& [method, path] :
         {std::pair{"POST", "/rbac-api/v1/auth/token"}, std::pair{"POST", "/deployra/v1/deploys"},
          std::pair{"GET", "/deployra/v1/status"}}) {
      peer->Route(method, path).Respond(reply.status, reply.body, headers);
    }
  }
  // A CONNECT proxy in front of the peer; the tools reach it through HTTPS_PROXY.
  void Proxy() { proxy = std::make_unique<ConnectProxy>(peer->Port()); }

  [[nodiscard]] std::vector<testsupport::RecordedRequest> Requests() const { return peer->Log(); }

  [[nodiscard]] std::string Url(const std::string& path,
                                const std::string& host = "localhost") const {
    const int port = proxy ? proxy->Port() : peer->Port();
    return "https://" + host + ":" + std::to_string(port) + path;
  }

  void RequireSandbox() {
    if (!Sandbox::Unavailable().empty()) GTEST_SKIP() << Sandbox::Unavailable();
  }
};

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
