#pragma once

// A scripted stand-in for kx-adapter on the scripted HTTPS peer: it takes the
// bridge's POST /bridge/v1/event (202 unless the test scripts otherwise:
// refusals, held answers, dropped connections), records every request, and
// can post AdapterResponses back to a bridge's submit URL with a client
// certificate, either when the test asks or for every request it receives.
//
//   testsupport::FakeAdapterOptions options;
//   options.server_leaf = host.Shared();          // the bridge host's certificate
//   options.client_ca_pem = host.Ca().CertPem();
//   testsupport::FakeAdapter adapter(options);
//   adapter.Events().Then(testsupport::RefuseEvent(409, "duplicate event ID ..."));
//   adapter.AnswerEach(host.BaseUrl() + "/bridge/v1/submit",
//                      testsupport::SucceedWith(R"({"nodes":[]})"));
//   ASSERT_TRUE(adapter.WaitForRequests(1, 5s));

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/protocol.hpp"
#include "testsupport/https_client.hpp"
#include "testsupport/https_peer.hpp"
#include "testsupport/pki.hpp"

namespace testsupport {

struct FakeAdapterOptions {
  // Server certificate and key, which also serve as the client certificate
  // for posting results; unset: the peer's own PKI.
  std::optional<Leaf> server_leaf;
  // CA that verifies the bridge's client certificate; empty: the server
  // leaf's CA.
  std::string client_ca_pem;
  bool require_client_cert = true;
  // CA to trust when posting to a bridge; empty: the server leaf's CA.
  std::string bridge_ca_pem;
};

// The answer kx-adapter gives when it refuses an event: a JSON object with
// the single member error.
[[nodiscard]] Answer RefuseEvent(int status, const std::string& error);

// What to post for a received request; nullopt posts nothing.
using ResultFor = std::function<std::optional<common::protocol::AdapterResponse>(
    const common::protocol::AdapterRequest&)>;

// A final successful "response" with this data (JSON text) for every request.
[[nodiscard]] ResultFor SucceedWith(std::string data_json);
// A final failed "response" with an ErrorData of kind and message.
[[nodiscard]] ResultFor FailWith(std::string kind, std::string message);

class FakeAdapter {
 public:
  static constexpr const char* kEventPath = "/bridge/v1/event";

  // Throws std::runtime_error when it cannot listen.
  explicit FakeAdapter(FakeAdapterOptions options = {});
  ~FakeAdapter();
  FakeAdapter(const FakeAdapter&) = delete;
  FakeAdapter& operator=(const FakeAdapter&) = delete;

  [[nodiscard]] HttpsPeer& Peer() { return peer_; }
  [[nodiscard]] std::string EventUrl() const { return peer_.Url(kEventPath); }
  // Answers of the event endpoint in order, the last repeating; 202 until the
  // test adds one.
  HttpsPeer::Script& Events();

  // The requests received so far, in order, as the adapter reads them;
  // bodies that are not AdapterRequests are left out.
  [[nodiscard]] std::vector<common::protocol::AdapterRequest> Requests() const;
  [[nodiscard]] std::vector<RecordedRequest> Log() const;
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Posts one AdapterResponse to a bridge's submit URL, presenting the
  // adapter's certificate.
  FetchResult PostResult(const std::string& submit_url,
                         const common::protocol::AdapterResponse& response) const;
  // From now on, every received request (those already received included)
  // gets what result_for gives, posted from a thread of the adapter.
  void AnswerEach(std::string submit_url, ResultFor result_for);
  // Answers of the posts made by AnswerEach, in order.
  [[nodiscard]] std::vector<FetchResult> Posted() const;
  bool WaitForPosted(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void PostLoop();

  FakeAdapterOptions options_;
  HttpsPeer peer_;
  Leaf client_leaf_;
  std::string bridge_ca_pem_;
  bool scripted_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string submit_url_;
  ResultFor result_for_;
  std::size_t handled_ = 0;
  std::vector<FetchResult> posted_;
  bool stop_ = false;
  std::thread poster_;
};

}  // namespace testsupport
