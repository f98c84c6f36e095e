#pragma once

// A scripted stand-in for the cloud that a bridge talks to, on the scripted
// HTTPS peer: the registration endpoint, the event stream and the submission
// endpoint.
//
//   testsupport::FakeCloud cloud({.client_ca_pem = bridge_ca_pem});
//   ... configure the bridge with cloud.RegistrationUrl(), SseUrl(),
//   SubmissionUrl() and a root bundle holding cloud.CaPem() ...
//   cloud.QueueConnection(testsupport::Respond(503));   // first attempt fails
//   ASSERT_TRUE(cloud.WaitForLiveStreams(1, 5s));       // then a stream opens
//   cloud.SendCommand("workload", "ev-1",
//                     testsupport::Envelope("adapter-1", "2030-01-02T03:04:05Z", "query", {}));
//   ASSERT_TRUE(cloud.WaitForSubmissions(1, 5s));
//   auto body = cloud.Submissions()[0].Json();
//
// Each GET of the event stream takes the next queued connection answer; with
// none queued it opens a live stream that the test writes to (events,
// heartbeat comments, raw bytes), stalls by writing nothing, ends or drops.
// Registration and submission answers are scripts of the peer (the last one
// repeats); by default both answer 200. Every member is safe to call from any
// thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/https_peer.hpp"

namespace testsupport {

// Standard base64 with padding.
[[nodiscard]] std::string Base64Encode(std::string_view bytes);

// The cloud's command envelope; a payload that is nullopt leaves the key out.
[[nodiscard]] nlohmann::ordered_json Envelope(
    const std::string& destination, const std::string& not_after, const std::string& operation,
    std::optional<nlohmann::ordered_json> payload = std::nullopt);

// A command deadline: now plus from_now, as RFC 3339 text in UTC.
[[nodiscard]] std::string NotAfter(std::chrono::seconds from_now);

// The bytes of one event: "event:", "id:" and "data:" lines (each left out
// when its text is empty; data with line feeds becomes several data lines)
// and the empty line that ends it.
[[nodiscard]] std::string SseEvent(std::string_view type, std::string_view id,
                                   std::string_view data);

struct FakeCloudOptions {
  // CA that issued the bridge's client certificate; empty: the cloud's own
  // (see ClientLeaf).
  std::string client_ca_pem;
  bool require_client_cert = true;
  std::string address = "127.0.0.1:0";
};

// What the cloud writes into one host's enrolment bundle beside its own URLs
// and root certificate.
struct EnrolmentOptions {
  std::string client_id = "client-1";
  std::string bridge_id = "bridge-1";
  std::string kx_id = "kx-1";
  // Empty: the bundle carries no token.
  std::string registration_token = "enrolment-token";
  std::string kx_url = "https://127.0.0.1:8140";
  std::map<std::string, std::string> headers = {{"X-Tenant", "tenant-1"}};
};

class FakeCloud {
 public:
  static constexpr const char* kRegistrationPath = "/skyvane/v1/bridges/register";
  static constexpr const char* kEventsPath = "/skyvane/v1/bridges/events";
  static constexpr const char* kSubmissionPath = "/skyvane/v1/bridges/submissions";

  // Throws std::runtime_error when it cannot listen.
  explicit FakeCloud(FakeCloudOptions options = {});
  // Ends every stream and opens every held answer, then stops serving.
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  [[nodiscard]] HttpsPeer& Peer() { return peer_; }
  [[nodiscard]] std::string RegistrationUrl() const { return peer_.Url(kRegistrationPath); }
  [[nodiscard]] std::string SseUrl() const { return peer_.Url(kEventsPath); }
  [[nodiscard]] std::string SubmissionUrl() const { return peer_.Url(kSubmissionPath); }
  // The root certificate of the cloud's servers (the bridge's root bundle).
  [[nodiscard]] const std::string& CaPem() const { return peer_.CaPem(); }
  // A client certificate the cloud accepts, when it was given no client CA.
  [[nodiscard]] Leaf ClientLeaf(const CertOptions& options = {}) const {
    return peer_.ClientLeaf(options);
  }

  // The JSON document of an enrolment bundle that points a host at this
  // cloud (the file is its gzip form, see testsupport/gzip.hpp).
  [[nodiscard]] nlohmann::ordered_json EnrolmentBundle(const EnrolmentOptions& options = {}) const;

  // ---- registration
  // Answers in order, the last repeating; replaces the default answer (200
  // {"status":"SUCCESS","message":"registered"}) once the test adds one.
  HttpsPeer::Script& Registration();
  [[nodiscard]] std::vector<RecordedRequest> Registrations() const;

  // ---- event stream
  // The answer for the next connection that finds no earlier one queued.
  // Held answers (HeldBy) stall the connection before its response head.
  void QueueConnection(Answer answer);
  // Connection attempts so far (every GET of the stream, whatever answered).
  [[nodiscard]] std::size_t Connections() const;
  bool WaitForConnections(std::size_t n, std::chrono::milliseconds timeout) const;
  // Live streams opened so far; the last one is the current stream.
  [[nodiscard]] std::size_t LiveStreams() const;
  bool WaitForLiveStreams(std::size_t n, std::chrono::milliseconds timeout) const;
  // The current live stream, or null before the first one opened.
  [[nodiscard]] std::shared_ptr<EventStream> CurrentStream() const;

  // Writes to the current stream; false when no stream is open or its client
  // has gone away.
  bool Push(std::string bytes);
  bool SendEvent(std::string_view type, std::string_view id, std::string_view data);
  // A command event: the envelope as compact JSON in base64.
  bool SendCommand(std::string_view type, std::string_view id,
                   const nlohmann::ordered_json& envelope);
  // A comment line, as a heartbeat.
  bool Heartbeat(std::string_view comment = "heartbeat");
  // Ends the current stream's body normally, or drops its connection.
  void EndStream();
  void AbortStream();

  // ---- submissions
  // Answers in order, the last repeating; default 200 {}.
  HttpsPeer::Script& SubmissionAnswers();
  [[nodiscard]] std::vector<RecordedRequest> Submissions() const;
  bool WaitForSubmissions(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void ServeEvents(common::server::RequestContext& c);
  [[nodiscard]] std::shared_ptr<EventStream> Live() const;

  HttpsPeer peer_;
  mutable std::mutex mu_;
  std::deque<Answer> queued_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::vector<std::shared_ptr<EventStream>> streams_;
  bool registration_scripted_ = false;
  bool submission_scripted_ = false;
};

}  // namespace testsupport
