/*
 * Plays the adapter on an HTTPS peer: it records events posted to the event path, answers them 202
 * until a test scripts otherwise, and can post results back to a submit URL. The peer's request
 * log serves as the queue between the two halves. AnswerEach starts one background thread that
 * walks this log and calls the given function for each decodable event. mu_ guards what that
 * thread shares with callers, and cv_ reports both progress and the request to stop.
 */
#include "testsupport/fake_adapter.hpp"

#include <nlohmann/json.hpp>

namespace testsupport {

namespace {

PeerOptions PeerOptionsFor(const FakeAdapterOptions& o) {
  PeerOptions p;
  p.server_leaf = o.server_leaf;
  p.client_ca_pem = o.client_ca_pem;
  p.require_client_cert = o.require_client_cert;
  return p;
}

// ID and Operation are copied from the request, so the receiver can match the outcome to its
// event.
common::protocol::AdapterResponse FinalResponse(const common::protocol::AdapterRequest& req,
                                                bool success, common::protocol::RawJSON data) {
  common::protocol::AdapterResponse r;
  r.ID = req.ID;
  r.Type = "response";
  r.Operation = req.Operation;
  r.Complete = true;
  r.Success = success;
  r.Data = std::move(data);
  return r;
}

}  // namespace

Answer RefuseEvent(int status, const std::string& error) {
  return RespondJSON(status, {{"error", error}});
}

ResultFor SucceedWith(std::string data_json) {
  // The text is converted once, here, and each response then gets its own copy of the value.
  auto data = common::protocol::RawJSON::From(std::move(data_json)).value();
  return [data](const common::protocol::AdapterRequest& req) {
    return std::optional(FinalResponse(req, true, data));
  };
}

ResultFor FailWith(std::string kind, std::string message) {
  auto data = common::protocol::ErrorDataJSON(kind, message);
  return [data](const common::protocol::AdapterRequest& req) {
    return std::optional(FinalResponse(req, false, data));
  };
}

FakeAdapter::FakeAdapter(FakeAdapterOptions options)
    : options_(std::move(options)), peer_(PeerOptionsFor(options_)) {
  client_leaf_ = options_.server_leaf ? *options_.server_leaf : peer_.ClientLeaf();
  // The fallback reads client_leaf_, so the line above must run first. It assumes the bridge's
  // certificate comes from the same CA as the client's.
  bridge_ca_pem_ = options_.bridge_ca_pem.empty() ? client_leaf_.ca_pem : options_.bridge_ca_pem;
  peer_.Route("POST", kEventPath).Respond(202);
}

FakeAdapter::~FakeAdapter() {
  {
    std::lock_guard lock(mu_);
    // Setting the flag under the mutex keeps the poster from missing the wakeup between its check
    // and its sleep. The poster looks at the flag only between passes, so join waits for the
    // current batch.
    stop_ = true;
  }
  cv_.notify_all();
  if (poster_.joinable()) poster_.join();
}

HttpsPeer::Script& FakeAdapter::Events() {
  auto& script = peer_.Route("POST", kEventPath);
  std::lock_guard lock(mu_);
  // The first call removes the default 202, so the test's own answers start from an empty script.
  // Later calls keep what was added.
  if (!scripted_) {
    script.Clear();
    scripted_ = true;
  }
  return script;
}

std::vector<RecordedRequest> FakeAdapter::Log() const {
  std::vector<RecordedRequest> out;
  for (auto& r : peer_.Log()) {
    if (r.method == "POST" && r.path == kEventPath) out.push_back(std::move(r));
  }
  return out;
}

std::vector<common::protocol::AdapterRequest> FakeAdapter::Requests() const {
  std::vector<common::protocol::AdapterRequest> out;
  for (const auto& r : Log()) {
    // Bodies that do not decode are left out, so this list can be shorter than the count
    // WaitForRequests goes by, which looks only at method and path.
    if (auto req = common::protocol::UnmarshalAdapterRequest(r.body)) out.push_back(*req);
  }
  return out;
}

bool FakeAdapter::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  return peer_.WaitForRequests(HttpsPeer::Match("POST", kEventPath), n, timeout);
}

FetchResult FakeAdapter::PostResult(const std::string& submit_url,
                                    const common::protocol::AdapterResponse& response) const {
  FetchOptions o;
  o.method = "POST";
  o.body = common::protocol::Marshal(response);
  o.headers = {"Content-Type: application/json"};
  o.ca_pem = bridge_ca_pem_;
  o.cert_pem = client_leaf_.cert_pem;
  o.key_pem = client_leaf_.key_pem;
  return Fetch(submit_url, o);
}

void FakeAdapter::AnswerEach(std::string submit_url, ResultFor result_for) {
  {
    std::lock_guard lock(mu_);
    submit_url_ = std::move(submit_url);
    result_for_ = std::move(result_for);
    // A running poster takes the new URL and function on its next pass, so a second call changes
    // the target without a second thread.
    if (poster_.joinable()) return;
  }
  poster_ = std::thread([this] { PostLoop(); });
}

std::vector<FetchResult> FakeAdapter::Posted() const {
  std::lock_guard lock(mu_);
  return posted_;
}

bool FakeAdapter::WaitForPosted(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return posted_.size() >= n; });
}

// Polls the request log: the adapter answers its request first and posts the
// outcome afterwards, as kx-adapter does.
void FakeAdapter::PostLoop() {
  for (;;) {
    std::string url;
    ResultFor result_for;
    std::size_t from = 0;
    {
      std::unique_lock lock(mu_);
      // This wait is both the 5 ms poll interval and the way out, since a stop ends it early.
      if (cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_; })) return;
      // Working on copies lets the callback and the HTTPS post run without mu_, so Posted and
      // AnswerEach are not held up by a slow request.
      url = submit_url_;
      result_for = result_for_;
      from = handled_;
    }
    auto requests = Log();
    // The index counts entries of the filtered Log(), so it stays right only while that list grows
    // at its end.
    for (std::size_t i = from; i < requests.size(); ++i) {
      auto req = common::protocol::UnmarshalAdapterRequest(requests[i].body);
      std::optional<common::protocol::AdapterResponse> response;
      if (req) response = result_for(*req);
      if (response) {
        auto posted = PostResult(url, *response);
        std::lock_guard lock(mu_);
        posted_.push_back(std::move(posted));
      }
      {
        std::lock_guard lock(mu_);
        // Advances even when nothing was posted, so an event is not tried twice. With three events
        // of which the second does not decode, handled_ ends at 3 and posted_ grows by 2.
        handled_ = i + 1;
      }
      cv_.notify_all();
    }
  }
}

}  // namespace testsupport
