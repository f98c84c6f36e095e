/*
 * Plays the bridge towards an adapter: it records results at a submit endpoint and sends events as
 * a client, with one certificate from its own CA for both roles. An adapter given the files from
 * WritePki therefore trusts this peer and is accepted by it. Submissions stay in the peer's log
 * and are decoded only when Responses is called, while counting and waiting look at method and
 * path alone.
 */
#include "testsupport/fake_bridge.hpp"

#include <ctime>
#include <stdexcept>

#include "testsupport/temp_dir.hpp"

namespace testsupport {

FakeBridge::FakeBridge() : ca_(CertificateAuthority::Create("Bridge Test CA")) {
  CertOptions o;
  o.common_name = "kx-bridge";
  shared_ = ca_.Issue(o);
  PeerOptions p;
  p.server_leaf = shared_;
  p.client_ca_pem = ca_.CertPem();
  // The peer is created last because its options need the CA and the issued leaf.
  peer_ = std::make_unique<HttpsPeer>(p);
  Submits().Respond(202);
}

PemFiles FakeBridge::WritePki(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  // Filled by position, so the order here must follow the members of PemFiles: cert, key, ca.
  PemFiles files{dir / "cert.pem", dir / "key.pem", dir / "ca.pem"};
  WriteFile(files.ca, ca_.CertPem());
  WriteFile(files.cert, shared_.cert_pem);
  WriteFile(files.key, shared_.key_pem, 0600);
  return files;
}

std::vector<common::protocol::AdapterResponse> FakeBridge::Responses() const {
  std::vector<common::protocol::AdapterResponse> out;
  for (const auto& r : peer_->Log()) {
    if (r.method != "POST" || r.path != kSubmitPath) continue;
    auto decoded = common::protocol::UnmarshalAdapterResponse(r.body);
    // Throws instead of skipping, so a malformed submission cannot go unnoticed. SubmitCount still
    // includes it.
    if (!decoded.ok()) throw std::runtime_error("submission is not an AdapterResponse: " + r.body);
    out.push_back(std::move(decoded).value());
  }
  return out;
}

std::size_t FakeBridge::SubmitCount() const {
  return peer_->Count(HttpsPeer::Match("POST", kSubmitPath));
}

bool FakeBridge::WaitForResponses(std::size_t n, std::chrono::milliseconds timeout) const {
  return peer_->WaitForRequests(HttpsPeer::Match("POST", kSubmitPath), n, timeout);
}

std::string FakeBridge::NotAfter(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The time is broken down in UTC, which makes the literal +0000 below correct in any local zone.
  // Fractions of a second are lost: the epoch gives 1970-01-01T00:00:00+0000.
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+0000", &tm);
  return buf;
}

std::string FakeBridge::EventBody(std::string_view id, std::string_view operation,
                                  std::string_view data, std::string not_after) {
  common::protocol::AdapterRequest r;
  r.ID = std::string(id);
  r.NotAfter = not_after.empty()
                   ? NotAfter(std::chrono::system_clock::now() + std::chrono::minutes(1))
                   : std::move(not_after);
  r.Operation = std::string(operation);
  // Data that is not JSON throws here. To send a malformed event, pass the raw text to PostEvent,
  // which does not check its body.
  if (auto raw = common::protocol::RawJSON::From(std::string(data)); raw.ok()) {
    r.Data = std::move(raw).value();
  } else {
    throw std::runtime_error("event data is not JSON: " + std::string(data));
  }
  return common::protocol::Marshal(r);
}

FetchResult FakeBridge::PostEvent(const std::string& url, const std::string& body,
                                  std::chrono::milliseconds timeout) const {
  FetchOptions o;
  o.method = "POST";
  o.body = body;
  o.headers = {"Content-Type: application/json"};
  o.ca_pem = ca_.CertPem();
  o.cert_pem = shared_.cert_pem;
  o.key_pem = shared_.key_pem;
  o.timeout = timeout;
  return Fetch(url, o);
}

}  // namespace testsupport
