#pragma once

// Stand-ins for the platform's services that the adapter calls, on the
// scripted HTTPS peer: the inventory database (its query and status
// endpoints) and the platform server's status API.
//
//   testsupport::PlatformPki pki("127.0.0.1");    // one CA for both, as corvane_ca
//   testsupport::FakeCorvaneDB db({.pki = &pki});
//   db.SetNodes(testsupport::GenerateInventory(300));
//   db.Inject({testsupport::Respond(500)});      // the next query fails, then normal
//   ... point the adapter at db.BaseUrl(), corvane_ca at a file holding pki.CaPem() ...
//   db.Queries();                                 // every query text and its headers
//
// The database answers each query from its node table (see inventory.hpp),
// at once, unless answers were injected. Neither service asks for a client
// certificate. Every member is safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/https_peer.hpp"
#include "testsupport/inventory.hpp"
#include "testsupport/pki.hpp"

namespace testsupport {

// The platform's CA and server certificates for one loopback host (an
// address of 127.0.0.0/8, or localhost). Both fakes of one test take their
// certificates from one PlatformPki, so that one CA file trusts both.
class PlatformPki {
 public:
  explicit PlatformPki(std::string host = "127.0.0.1");

  [[nodiscard]] const std::string& Host() const { return host_; }
  [[nodiscard]] const std::string& CaPem() const { return ca_.CertPem(); }
  // A server certificate for the host, localhost and 127.0.0.1.
  [[nodiscard]] Leaf ServerLeaf() const;

 private:
  std::string host_;
  CertificateAuthority ca_;
};

// A loopback address 127.x.y.z picked at random (never 127.0.0.1), so that a
// test can put a fake on a fixed port such as 8140 without meeting another
// test's listener.
[[nodiscard]] std::string RandomLoopbackHost();

struct FakeServiceOptions {
  // Certificates; without one the fake makes its own for 127.0.0.1.
  const PlatformPki* pki = nullptr;
  // Port on the PKI's host; 0 picks a free one.
  std::uint16_t port = 0;
};

// One query as the database received it.
struct RecordedQuery {
  std::string text;        // the body's "query" member; the whole body when it has none
  std::string body;        // as sent
  bool has_token = false;  // an X-Authentication header was sent
  std::string token;       // its value
  std::string content_type;
  std::string accept;
};

class FakeCorvaneDB {
 public:
  static constexpr const char* kQueryPath = "/cvdb/query/v4";
  static constexpr const char* kStatusPath = "/status/v1/services";

  explicit FakeCorvaneDB(FakeServiceOptions options = {});
  ~FakeCorvaneDB();
  FakeCorvaneDB(const FakeCorvaneDB&) = delete;
  FakeCorvaneDB& operator=(const FakeCorvaneDB&) = delete;

  // "https://<host>:<port>", the adapter's corvanedb value.
  [[nodiscard]] std::string BaseUrl() const;
  [[nodiscard]] std::uint16_t Port() const;
  // The CA that the adapter must trust (its corvane_ca file).
  [[nodiscard]] const std::string& CaPem() const;
  [[nodiscard]] HttpsPeer& Peer() { return *peer_; }

  // The table the queries are answered from (empty at first).
  void SetNodes(std::vector<InventoryNode> nodes);
  // Queries without this X-Authentication value are answered 401; empty (the
  // default) accepts any token and none.
  void RequireToken(std::string token);

  // The next queries get these answers, in order, before the normal answers
  // return. Replaces answers injected earlier and not yet used.
  void Inject(std::vector<Answer> answers);
  // Every query gets this answer from now on (e.g. canned rows that go out at
  // once, whatever the table holds); Inject or Reset end it.
  void AnswerEveryQuery(Answer answer);
  // The normal answer of a query, held until the gate opens (slow database).
  [[nodiscard]] Answer Held(std::shared_ptr<Gate> gate);
  // Back to answering from the table.
  void Reset();

  // The status endpoint's answer (200 with a small document by default).
  void SetStatusAnswer(Answer answer);

  [[nodiscard]] std::vector<RecordedQuery> Queries() const;
  [[nodiscard]] std::size_t QueryCount() const;
  [[nodiscard]] std::size_t StatusCount() const;
  bool WaitForQueries(std::size_t n, std::chrono::milliseconds timeout) const;
  // Forgets the requests recorded so far (long benchmarks).
  void ClearLog();

 private:
  void ServeQuery(common::server::RequestContext& c);

  std::string host_;
  std::unique_ptr<HttpsPeer> peer_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<InventoryNode>> nodes_ =
      std::make_shared<const std::vector<InventoryNode>>();
  std::string token_;
  // Answers of the current table by query text.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> answers_;
};

// The platform server's status API: GET /status/v1/services answers a
// document whose "kx-master" member holds "service_version".
class FakePlatformStatus {
 public:
  static constexpr const char* kStatusPath = "/status/v1/services";
  // The port the adapter asks the platform server on.
  static constexpr std::uint16_t kDefaultPort = 8140;

  // Listens on options.port of the PKI's host; 0 picks a free port.
  explicit FakePlatformStatus(FakeServiceOptions options = {});
  ~FakePlatformStatus();
  FakePlatformStatus(const FakePlatformStatus&) = delete;
  FakePlatformStatus& operator=(const FakePlatformStatus&) = delete;

  [[nodiscard]] std::string BaseUrl() const;
  [[nodiscard]] std::uint16_t Port() const;
  [[nodiscard]] const std::string& CaPem() const;
  [[nodiscard]] HttpsPeer& Peer() { return *peer_; }

  // The version in the normal answer ("2023.8.1.12" at first).
  void SetVersion(std::string version);
  // The next requests get these answers, in order, before the normal one.
  void Inject(std::vector<Answer> answers);
  [[nodiscard]] Answer Held(std::shared_ptr<Gate> gate);

  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  [[nodiscard]] std::size_t Count() const;

 private:
  void Serve(common::server::RequestContext& c);

  std::string host_;
  std::unique_ptr<HttpsPeer> peer_;
  mutable std::mutex mu_;
  std::string version_ = "2023.8.1.12";
};

}  // namespace testsupport
