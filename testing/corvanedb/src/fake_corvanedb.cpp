/*
 * Answers inventory queries and status requests over HTTPS from data held in memory. StartPeer
 * launches the peer for both fakes, and each installs a route script that ends in a call back into
 * the object, with injected answers ahead of it. A query is parsed, checked for its token and
 * evaluated against the node table, and its answer text is kept until SetNodes replaces the table.
 * Requests are recorded by the peer, while each fake's mu_ guards the data its handler reads.
 */
#include "testsupport/fake_corvanedb.hpp"

#include <random>
#include <utility>

#include "testsupport/log_archive.hpp"

namespace testsupport {
namespace {

using common::server::RequestContext;
using Json = nlohmann::ordered_json;

// Expects a bare host without a port, since any colon is taken as a sign of an IPv6 literal.
bool IsIpv6(const std::string& host) { return host.find(':') != std::string::npos; }

std::string HostPort(const std::string& host, std::uint16_t port) {
  return (IsIpv6(host) ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Also sets host, which callers keep for BaseUrl(). Port 0 may be passed on as it is, because the
// URL later takes the real port from the peer.
std::unique_ptr<HttpsPeer> StartPeer(const FakeServiceOptions& options, std::string& host) {
  PeerOptions peer;
  peer.require_client_cert = false;
  host = "127.0.0.1";
  if (options.pki != nullptr) {
    host = options.pki->Host();
    peer.server_leaf = options.pki->ServerLeaf();
  }
  peer.address = HostPort(host, options.port);
  return std::make_unique<HttpsPeer>(peer);
}

}  // namespace

// ---- PlatformPki

PlatformPki::PlatformPki(std::string host)
    : host_(std::move(host)), ca_(CertificateAuthority::Create("Platform Test CA")) {}

Leaf PlatformPki::ServerLeaf() const {
  CertOptions o;
  o.common_name = host_;
  o.dns_names = {"localhost"};
  o.ip_addresses = {"127.0.0.1"};
  if (host_ == "localhost") {
    // already named
  } else if (host_ != "127.0.0.1") {
    o.ip_addresses.push_back(host_);
  }
  return ca_.Issue(o);
}

std::string RandomLoopbackHost() {
  std::random_device rd;
  std::uniform_int_distribution<int> octet(0, 255);
  std::uniform_int_distribution<int> last(2, 254);
  return "127." + std::to_string(octet(rd)) + "." + std::to_string(octet(rd)) + "." +
         std::to_string(last(rd));
}

// ---- FakeCorvaneDB

FakeCorvaneDB::FakeCorvaneDB(FakeServiceOptions options) {
  // Must come first: it fills host_ and peer_, and the two calls after it install routes on that
  // peer.
  peer_ = StartPeer(options, host_);
  Reset();
  SetStatusAnswer(RespondJSON(
      200,
      Json{{"corvanedb-status",
            {{"service_version", "8.1.0"}, {"state", "running"}, {"detail", Json::object()}}}}));
}

// Stops the peer explicitly because peer_ is declared before mu_ and the table. Members are
// destroyed in reverse order, so a handler still running could otherwise use a mutex that is gone.
FakeCorvaneDB::~FakeCorvaneDB() { peer_->Stop(); }

std::string FakeCorvaneDB::BaseUrl() const { return "https://" + HostPort(host_, peer_->Port()); }
std::uint16_t FakeCorvaneDB::Port() const { return peer_->Port(); }
const std::string& FakeCorvaneDB::CaPem() const { return peer_->CaPem(); }

// The table is built before the lock is taken. A query already running keeps its own pointer to
// the old table and finishes on that.
void FakeCorvaneDB::SetNodes(std::vector<InventoryNode> nodes) {
  auto table = std::make_shared<const std::vector<InventoryNode>>(std::move(nodes));
  std::lock_guard lock(mu_);
  nodes_ = std::move(table);
  // Cleared under the same lock as the swap, so no query can pair the new table with an old
  // answer.
  answers_.clear();
}

void FakeCorvaneDB::RequireToken(std::string token) {
  DeclareSecret(token);
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

// Clear drops unused answers, and the handler goes last so that it takes over once the injected
// ones are used up. Inject({Respond(500)}) fails one query, and the next is answered from the
// table.
void FakeCorvaneDB::Inject(std::vector<Answer> answers) {
  auto& script = peer_->Route("POST", kQueryPath).Clear();
  for (auto& a : answers) script.Then(std::move(a));
  script.Then(Handle([this](RequestContext& c) { ServeQuery(c); }));
}

// ServeQuery is not in this script, so the token is not checked either.
void FakeCorvaneDB::AnswerEveryQuery(Answer answer) {
  peer_->Route("POST", kQueryPath).Clear().Then(std::move(answer));
}

Answer FakeCorvaneDB::Held(std::shared_ptr<Gate> gate) {
  return HeldBy(std::move(gate), Handle([this](RequestContext& c) { ServeQuery(c); }));
}

// With nothing injected, the handler is the whole script. The node table and the required token
// stay as they are.
void FakeCorvaneDB::Reset() { Inject({}); }

void FakeCorvaneDB::SetStatusAnswer(Answer answer) {
  peer_->Route("GET", kStatusPath).Clear().Then(std::move(answer));
}

void FakeCorvaneDB::ServeQuery(RequestContext& c) {
  std::string text = c.Body();
  try {
    auto body = Json::parse(c.Body());
    if (body.is_object() && body.contains("query") && body["query"].is_string()) {
      text = body["query"].get<std::string>();
    } else {
      c.JSON(400, Json{{"error", "the body has no query text"}});
      return;
    }
  } catch (const Json::exception&) {
    c.JSON(400, Json{{"error", "the body is not JSON"}});
    return;
  }
  std::shared_ptr<const std::vector<InventoryNode>> nodes;
  std::string token;
  std::shared_ptr<const std::string> known;
  {
    // Copies what the query needs and lets go of the lock, so a slow evaluation holds up neither
    // SetNodes nor other queries.
    std::lock_guard lock(mu_);
    nodes = nodes_;
    token = token_;
    if (auto it = answers_.find(text); it != answers_.end()) known = it->second;
  }
  // Whatever token the adapter sends must stay out of its logs.
  DeclareSecret(c.GetHeader("X-Authentication"));
  // Checked before the kept answer is used, so a query seen earlier still needs the right token. A
  // malformed body has already been answered 400 by now, whatever its token.
  if (!token.empty() && c.GetHeader("X-Authentication") != token) {
    c.JSON(401, Json{{"error", "invalid token"}});
    return;
  }
  if (known) {
    c.Data(200, "application/json; charset=utf-8", *known);
    return;
  }
  // An error returns before anything is stored, so just successful answers are kept. When the rows
  // are written out, invalid UTF-8 in a fact is replaced instead of throwing.
  auto result = EvaluateQuery(*nodes, text);
  if (!result.error.empty()) {
    c.JSON(400, Json{{"error", result.error}});
    return;
  }
  // The table changes only through SetNodes: the same query has the same
  // answer, which a long benchmark need not work out again.
  auto answer = std::make_shared<const std::string>(
      result.rows.dump(-1, ' ', false, Json::error_handler_t::replace));
  {
    std::lock_guard lock(mu_);
    // SetNodes may have swapped the table during the evaluation. Comparing the pointers keeps an
    // answer from the old table out of the new table's map, though this client still gets it. If
    // another thread stored the same query first, emplace leaves that entry alone.
    if (nodes == nodes_) answers_.emplace(text, answer);
  }
  c.Data(200, "application/json; charset=utf-8", *answer);
}

std::vector<RecordedQuery> FakeCorvaneDB::Queries() const {
  std::vector<RecordedQuery> out;
  for (const auto& r : peer_->Log()) {
    // Goes by method and path only, so queries that were refused or got an injected answer are
    // listed too.
    if (r.method != "POST" || r.path != kQueryPath) continue;
    RecordedQuery q;
    q.body = r.body;
    // Stands when the body is not JSON or has no string "query"; the parse error is swallowed for
    // that reason.
    q.text = r.body;
    try {
      auto body = Json::parse(r.body);
      if (body.is_object() && body.contains("query") && body["query"].is_string()) {
        q.text = body["query"].get<std::string>();
      }
    } catch (const Json::exception&) {
    }
    // Walks the headers itself so that an empty token that was sent can be told from none at all.
    // The first match wins.
    for (const auto& h : r.headers) {
      if (common::server::HeaderNameEquals(h.name, "X-Authentication")) {
        q.has_token = true;
        q.token = h.value;
        break;
      }
    }
    q.content_type = r.Header("Content-Type");
    q.accept = r.Header("Accept");
    out.push_back(std::move(q));
  }
  return out;
}

std::size_t FakeCorvaneDB::QueryCount() const {
  return peer_->Count(HttpsPeer::Match("POST", kQueryPath));
}

std::size_t FakeCorvaneDB::StatusCount() const {
  return peer_->Count(HttpsPeer::Match("GET", kStatusPath));
}

bool FakeCorvaneDB::WaitForQueries(std::size_t n, std::chrono::milliseconds timeout) const {
  return peer_->WaitForRequests(HttpsPeer::Match("POST", kQueryPath), n, timeout);
}

// The peer has one log, so recorded status requests are forgotten along with the queries.
void FakeCorvaneDB::ClearLog() { peer_->ClearLog(); }

// ---- FakePlatformStatus

FakePlatformStatus::FakePlatformStatus(FakeServiceOptions options) {
  peer_ = StartPeer(options, host_);
  Inject({});
}

// Stops the peer while mu_ and version_ still exist, since both are declared after peer_ and so
// destroyed before it.
FakePlatformStatus::~FakePlatformStatus() { peer_->Stop(); }

std::string FakePlatformStatus::BaseUrl() const {
  return "https://" + HostPort(host_, peer_->Port());
}
std::uint16_t FakePlatformStatus::Port() const { return peer_->Port(); }
const std::string& FakePlatformStatus::CaPem() const { return peer_->CaPem(); }

void FakePlatformStatus::SetVersion(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

void FakePlatformStatus::Inject(std::vector<Answer> answers) {
  auto& script = peer_->Route("GET", kStatusPath).Clear();
  for (auto& a : answers) script.Then(std::move(a));
  // Placed after the injected answers, so the normal document returns when they run out.
  script.Then(Handle([this](RequestContext& c) { Serve(c); }));
}

Answer FakePlatformStatus::Held(std::shared_ptr<Gate> gate) {
  return HeldBy(std::move(gate), Handle([this](RequestContext& c) { Serve(c); }));
}

void FakePlatformStatus::Serve(RequestContext& c) {
  // Held while the document is built because version_ is read there; a SetVersion call from
  // another thread waits and shows in the next answer.
  std::lock_guard lock(mu_);
  c.JSON(
      200,
      Json{{"kx-master",
            {{"service_version", version_}, {"service_status_version", 1}, {"state", "running"}}},
           {"status-service", {{"service_version", "1.1.0"}, {"state", "running"}}}});
}

// Returns the whole log, whatever the path, whereas Count() takes in just GET requests for the
// status path.
std::vector<RecordedRequest> FakePlatformStatus::Requests() const { return peer_->Log(); }

std::size_t FakePlatformStatus::Count() const {
  return peer_->Count(HttpsPeer::Match("GET", kStatusPath));
}

}  // namespace testsupport
