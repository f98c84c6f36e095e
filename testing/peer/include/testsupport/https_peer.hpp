#pragma once

// A scripted HTTPS peer for client tests, served by the project's own server
// (HTTP/1.1 and HTTP/2) on 127.0.0.1 and a free port.
//
//   testsupport::HttpsPeer peer;                      // own CA, mTLS required
//   peer.Route("POST", "/v1/submit")
//       .Then(testsupport::Respond(503))
//       .Then(testsupport::RespondJSON(200, {{"ok", true}}));
//   ... point the client at peer.Url("/v1/submit"), trusting peer.CaPem() and
//   presenting peer.ClientLeaf() ...
//   ASSERT_TRUE(peer.WaitForRequests(HttpsPeer::Match("POST", "/v1/submit"), 2, 5s));
//   auto log = peer.Log();  // method, path, query, headers, body, client subject
//
// Each request to a route takes the route's next answer; the last one repeats.
// A request to a route without answers gets 404 "404 page not found". Every
// request is logged when it arrives, before it is answered, so held requests
// are visible. Answers can also hold until a Gate opens, drop the connection,
// stream bytes the test pushes (server-sent events), or run any handler.
//
// Every member is safe to call from any thread. The destructor opens every
// gate, ends every stream and stops the server.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/server/router.hpp"
#include "common/server/server.hpp"
#include "platform/http/tls.hpp"
#include "testsupport/pki.hpp"

namespace testsupport {

using common::server::HeaderList;

// Holds answers until Release; requests that end (server stop, client gone)
// stop waiting too.
class Gate {
 public:
  void Release();
  [[nodiscard]] bool Released() const;
  // Requests waiting at this gate now.
  [[nodiscard]] int Waiting() const;
  // True once at least n requests wait at the gate.
  bool WaitForWaiting(int n, std::chrono::milliseconds timeout) const;

  // Used by the peer: waits until released or ctx ends; true when released.
  bool Pass(const common::Context& ctx);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
  int waiting_ = 0;
};

// The body of one streamed answer: the test pushes raw bytes (for example
// "event: x\ndata: y\n\n") and ends the stream. Serve one request per object.
class EventStream {
 public:
  void Push(std::string bytes);
  // Ends the response normally (final chunk on HTTP/1.1).
  void End();
  // Drops the connection instead of ending the response cleanly.
  void Abort();
  // True once a request is being served by this stream.
  bool WaitForClient(std::chrono::milliseconds timeout) const;
  // True when the client went away while streaming.
  [[nodiscard]] bool ClientGone() const;

  // Used by the peer: sends what is pushed until End, Abort, a dead client
  // or the end of ctx.
  void Serve(common::server::RequestContext& c);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool ended_ = false;
  bool aborted_ = false;
  bool connected_ = false;
  bool gone_ = false;
};

// One scripted answer. Build it with the functions below.
struct Answer {
  enum class Kind { kRespond, kCloseConnection, kStream, kHandler };
  Kind kind = Kind::kRespond;
  int status = 200;
  HeaderList headers;
  std::string body;
  std::shared_ptr<Gate> gate;           // wait here first, when set
  std::shared_ptr<EventStream> stream;  // kStream
  common::server::Handler handler;      // kHandler
};

// A plain answer; a non-empty body without a Content-Type header goes out as
// text/plain.
[[nodiscard]] Answer Respond(int status, std::string body = {}, HeaderList headers = {});
// A compact JSON body with Content-Type application/json.
[[nodiscard]] Answer RespondJSON(int status, const nlohmann::ordered_json& body,
                                 HeaderList headers = {});
// Drops the connection without answering.
[[nodiscard]] Answer CloseConnection();
// Status and headers at once (text/event-stream unless given), then the
// bytes pushed on stream.
[[nodiscard]] Answer Stream(std::shared_ptr<EventStream> stream, int status = 200,
                            HeaderList headers = {});
// Any handler of the routing layer.
[[nodiscard]] Answer Handle(common::server::Handler handler);
// The same answer, held until gate opens.
[[nodiscard]] Answer HeldBy(std::shared_ptr<Gate> gate, Answer answer);

// Answers one request as scripted; for fakes that pick answers themselves.
void ServeAnswer(const Answer& answer, common::server::RequestContext& c);

// A request as the peer received it.
struct RecordedRequest {
  std::string method;
  std::string path;       // decoded, without query
  std::string raw_query;  // as sent, without '?'
  std::string proto;      // "HTTP/1.1" or "HTTP/2.0"
  HeaderList headers;
  std::string body;
  std::string client_cert_subject;  // "CN=..." of the client certificate; empty without
  std::string remote_addr;

  // First value of a header (name without regard to case); empty when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
  // First value of a query parameter, decoded.
  [[nodiscard]] std::string Query(std::string_view key) const;
  // The body parsed as JSON; throws nlohmann::json::exception when it is not.
  [[nodiscard]] nlohmann::ordered_json Json() const;
};

using RequestMatcher = std::function<bool(const RecordedRequest&)>;

struct PeerOptions {
  // Clients must present a certificate from the client CA.
  bool require_client_cert = true;
  // Server certificate and key; without one the peer makes its own CA and a
  // leaf for localhost and 127.0.0.1.
  std::optional<Leaf> server_leaf;
  // CA that verifies client certificates; empty: the CA of the server leaf.
  std::string client_ca_pem;
  std::string address = "127.0.0.1:0";
  std::chrono::nanoseconds read_header_timeout = common::server::kDefaultReadHeaderTimeout;
  // Last changes to the server's TLS context before it serves (version
  // limits, verify mode, the issuers named in certificate requests).
  std::function<void(SSL_CTX*)> tune_tls;
};

class HttpsPeer {
 public:
  // The answers of one route; appending is safe while requests arrive.
  class Script {
   public:
    Script& Then(Answer answer);
    Script& Respond(int status, std::string body = {}, HeaderList headers = {}) {
      return Then(testsupport::Respond(status, std::move(body), std::move(headers)));
    }
    Script& RespondJSON(int status, const nlohmann::ordered_json& body) {
      return Then(testsupport::RespondJSON(status, body));
    }
    // Forgets the answers given so far (requests already served stay logged).
    Script& Clear();

   private:
    friend class HttpsPeer;
    Script(std::mutex& mu) : mu_(mu) {}
    std::optional<Answer> Next();
    std::mutex& mu_;
    std::vector<Answer> answers_;
    std::size_t next_ = 0;
  };

  // Starts serving; throws std::runtime_error when it cannot listen.
  explicit HttpsPeer(PeerOptions options = {});
  ~HttpsPeer();
  HttpsPeer(const HttpsPeer&) = delete;
  HttpsPeer& operator=(const HttpsPeer&) = delete;

  // The script of method and exact path, made on first use.
  Script& Route(std::string method, std::string path);

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string BaseUrl() const;
  [[nodiscard]] std::string Url(std::string_view path) const {
    return BaseUrl() + std::string(path);
  }

  // The CA that signed the server certificate (what clients trust).
  [[nodiscard]] const std::string& CaPem() const { return server_leaf_.ca_pem; }
  // A client certificate from the peer's own CA (only when the peer made its
  // own PKI; throws otherwise).
  [[nodiscard]] Leaf ClientLeaf(const CertOptions& options = {}) const;
  // Client TLS settings that trust only the peer's CA and present a
  // ClientLeaf (same condition as ClientLeaf).
  [[nodiscard]] platform::http::TlsOptions ClientTls(const CertOptions& options = {}) const;

  // TLS handshakes begun so far, failed ones included: one per connection a
  // client opened.
  [[nodiscard]] int Handshakes() const { return handshakes_.load(); }

  [[nodiscard]] std::vector<RecordedRequest> Log() const;
  [[nodiscard]] std::size_t Count(const RequestMatcher& match) const;
  // True once at least n logged requests match.
  bool WaitForRequests(const RequestMatcher& match, std::size_t n,
                       std::chrono::milliseconds timeout) const;
  void ClearLog();

  // Matchers: by method and path; any request.
  [[nodiscard]] static RequestMatcher Match(std::string method, std::string path);
  [[nodiscard]] static RequestMatcher Any();

  // Stops serving now (clients then see connection refused); the destructor
  // does it otherwise. Gates open and streams end first.
  void Stop();

 private:
  void Serve(common::server::RequestContext& c);

  std::optional<CertificateAuthority> own_ca_;
  Leaf server_leaf_;

  mutable std::mutex mu_;
  mutable std::condition_variable log_cv_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Script>> routes_;
  std::vector<RecordedRequest> log_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::vector<std::shared_ptr<EventStream>> streams_;

  std::atomic<int> handshakes_{0};  // outlives the server that counts into it
  std::unique_ptr<common::server::HTTPServer> server_;
  std::uint16_t port_ = 0;
  common::Canceller cancel_;
  std::thread runner_;
  bool stopped_ = false;
};

}  // namespace testsupport
