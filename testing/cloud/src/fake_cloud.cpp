/*
 * Plays the cloud's side for a bridge on one HTTPS peer: it answers registrations, serves event
 * streams and takes submissions. The constructor gives each of the three routes a default answer.
 * An event connection takes the next queued answer, or a fresh stream when the queue is empty, and
 * the newest stream receives what SendEvent, SendCommand and Heartbeat send. The peer's log
 * supplies the recorded requests, while mu_ guards the queue, streams, gates and scripted flags
 * shared by handlers and test calls.
 */
#include "testsupport/fake_cloud.hpp"

#include "testsupport/log_archive.hpp"
#include "testsupport/wait.hpp"

#include <openssl/evp.h>

#include <ctime>

#include <utility>

namespace testsupport {

using common::server::RequestContext;

std::string Base64Encode(std::string_view bytes) {
  // Four characters for every started group of three bytes: 2 bytes give 4 * ((2 + 2) / 3) = 4.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator, and
  // leaves it out of the count it returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

nlohmann::ordered_json Envelope(const std::string& destination, const std::string& not_after,
                                const std::string& operation,
                                std::optional<nlohmann::ordered_json> payload) {
  nlohmann::ordered_json e = {
      {"destination", destination}, {"not-after", not_after}, {"operation", operation}};
  // Without a payload the member is left out altogether, not sent as null.
  if (payload) e["payload"] = std::move(*payload);
  return e;
}

// The time is UTC, as the Z suffix says. A negative offset gives a time already past, for a
// command that has expired.
std::string NotAfter(std::chrono::seconds from_now) {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Each line of data gets its own "data:" field, since a raw newline would end the field early. One
// trailing newline is lost: "a\n" leaves nothing after the first pass and gives just "data: a".
// Empty data writes no data field, so an SSE client takes the id but dispatches no event.
std::string SseEvent(std::string_view type, std::string_view id, std::string_view data) {
  std::string out;
  if (!type.empty()) out.append("event: ").append(type).append("\n");
  if (!id.empty()) out.append("id: ").append(id).append("\n");
  while (!data.empty()) {
    const auto nl = data.find('\n');
    out.append("data: ").append(data.substr(0, nl)).append("\n");
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  // The blank line completes the event; until it arrives, a client keeps collecting fields.
  out.append("\n");
  return out;
}

namespace {

PeerOptions ToPeerOptions(const FakeCloudOptions& o) {
  PeerOptions p;
  p.client_ca_pem = o.client_ca_pem;
  p.require_client_cert = o.require_client_cert;
  p.address = o.address;
  return p;
}

}  // namespace

nlohmann::ordered_json FakeCloud::EnrolmentBundle(const EnrolmentOptions& o) const {
  nlohmann::ordered_json bundle = {
      {"client-id", o.client_id},
      {"bridge-id", o.bridge_id},
      {"kx-id", o.kx_id},
      {"kx-url", o.kx_url},
      {"cloud-certs", CaPem()},
      {"urls",
       {{"registration_url", RegistrationUrl()},
        {"sse_url", SseUrl()},
        {"response_url", SubmissionUrl()}}},
      {"headers", o.headers},
  };
  if (!o.registration_token.empty()) bundle["registration-token"] = o.registration_token;
  DeclareSecret(o.registration_token);
  return bundle;
}

FakeCloud::FakeCloud(FakeCloudOptions options) : peer_(ToPeerOptions(options)) {
  peer_.Route("POST", kRegistrationPath)
      .RespondJSON(200, {{"status", "SUCCESS"}, {"message", "registered"}});
  peer_.Route("POST", kSubmissionPath).RespondJSON(200, nlohmann::ordered_json::object());
  // The handler captures this, so the peer must stop serving before the object's members go away.
  peer_.Route("GET", kEventsPath).Then(Handle([this](RequestContext& c) { ServeEvents(c); }));
}

FakeCloud::~FakeCloud() {
  {
    // Open the gates and end the streams first, so that handlers blocked on them can return.
    // Queued answers that no connection took may hold streams as well.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& g : gates_) g->Release();
    for (auto& s : streams_) s->End();
    for (auto& a : queued_) {
      if (a.stream) a.stream->End();
    }
  }
  // Called with mu_ released: ServeEvents takes that mutex, so a Stop that waits for handlers
  // would deadlock under the lock.
  peer_.Stop();
}

HttpsPeer::Script& FakeCloud::Registration() {
  std::lock_guard<std::mutex> lock(mu_);
  auto& script = peer_.Route("POST", kRegistrationPath);
  // The first call drops the default answer so that the test's script starts empty. Later calls
  // must not clear, or they would discard answers already scripted.
  if (!registration_scripted_) {
    registration_scripted_ = true;
    script.Clear();
  }
  return script;
}

std::vector<RecordedRequest> FakeCloud::Registrations() const {
  std::vector<RecordedRequest> out;
  for (auto& r : peer_.Log()) {
    if (r.method == "POST" && r.path == kRegistrationPath) out.push_back(std::move(r));
  }
  return out;
}

void FakeCloud::QueueConnection(Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  // Kept apart from the queue, so the destructor can still open the gate after the answer has been
  // handed to a connection.
  if (answer.gate) gates_.push_back(answer.gate);
  queued_.push_back(std::move(answer));
}

void FakeCloud::ServeEvents(RequestContext& c) {
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!queued_.empty()) {
      answer = std::move(queued_.front());
      queued_.pop_front();
    } else {
      answer = Stream(std::make_shared<EventStream>());
    }
    // Only streams answered with 200 are recorded, so a refused connection never becomes the
    // target of Push. Recording comes before serving, which means a stream listed here may not
    // have its client yet.
    if (answer.kind == Answer::Kind::kStream && answer.stream && answer.status == 200) {
      streams_.push_back(answer.stream);
    }
  }
  // Served without the lock, because a stream can stay open for long and the sending methods need
  // mu_ meanwhile.
  ServeAnswer(answer, c);
}

// Counts refused connections too, unlike LiveStreams().
std::size_t FakeCloud::Connections() const {
  return peer_.Count(HttpsPeer::Match("GET", kEventsPath));
}

bool FakeCloud::WaitForConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  return peer_.WaitForRequests(HttpsPeer::Match("GET", kEventsPath), n, timeout);
}

std::size_t FakeCloud::LiveStreams() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Ended streams stay in the list, so this is the number opened so far.
  return streams_.size();
}

bool FakeCloud::WaitForLiveStreams(std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [this, n] {
        std::shared_ptr<EventStream> nth;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // n of 0 is met at once and must not reach the index below, where n - 1 would wrap
          // around.
          if (streams_.size() < n || n == 0) return streams_.size() >= n;
          nth = streams_[n - 1];
        }
        // A zero timeout only checks for the client; WaitFor does the repeating. The shared
        // pointer allows this outside the lock.
        return nth->WaitForClient(std::chrono::milliseconds(0));
      },
      timeout);
}

std::shared_ptr<EventStream> FakeCloud::CurrentStream() const { return Live(); }

std::shared_ptr<EventStream> FakeCloud::Live() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.empty() ? nullptr : streams_.back();
}

bool FakeCloud::Push(std::string bytes) {
  auto s = Live();
  // True means the bytes were handed to the newest stream, not that the client has read them.
  if (!s || s->ClientGone()) return false;
  s->Push(std::move(bytes));
  return true;
}

bool FakeCloud::SendEvent(std::string_view type, std::string_view id, std::string_view data) {
  return Push(SseEvent(type, id, data));
}

bool FakeCloud::SendCommand(std::string_view type, std::string_view id,
                            const nlohmann::ordered_json& envelope) {
  // Base64 keeps the envelope on a single data line.
  return SendEvent(type, id, Base64Encode(envelope.dump()));
}

bool FakeCloud::Heartbeat(std::string_view comment) {
  // A leading colon makes an SSE comment. The single newline ends that line without completing an
  // event.
  return Push(":" + std::string(comment) + "\n");
}

void FakeCloud::EndStream() {
  if (auto s = Live()) s->End();
}

void FakeCloud::AbortStream() {
  if (auto s = Live()) s->Abort();
}

HttpsPeer::Script& FakeCloud::SubmissionAnswers() {
  std::lock_guard<std::mutex> lock(mu_);
  auto& script = peer_.Route("POST", kSubmissionPath);
  if (!submission_scripted_) {
    submission_scripted_ = true;
    script.Clear();
  }
  return script;
}

std::vector<RecordedRequest> FakeCloud::Submissions() const {
  std::vector<RecordedRequest> out;
  for (auto& r : peer_.Log()) {
    if (r.method == "POST" && r.path == kSubmissionPath) out.push_back(std::move(r));
  }
  return out;
}

bool FakeCloud::WaitForSubmissions(std::size_t n, std::chrono::milliseconds timeout) const {
  return peer_.WaitForRequests(HttpsPeer::Match("POST", kSubmissionPath), n, timeout);
}

}  // namespace testsupport
