/*
 * Takes events from the bridge over HTTP and answers without waiting for their work. Event decodes
 * the body, checks the required fields and the expiry, then registers id and checksum before
 * anything is started. A deregister event goes to a small executor of its own, the others to the
 * worker pool. When a hand-over fails, the registration is taken back so that the same event can
 * be delivered again. The registry is the state that ties repeated deliveries together.
 */
#include "adapter/handlers/handlers.hpp"

#include <openssl/sha.h>

#include <chrono>
#include <utility>

#include "common/protocol/protocol.hpp"
#include "common/timeutil/timeutil.hpp"

namespace adapter::handlers {

namespace {

constexpr std::string_view kModule = "event";

void Refuse(common::server::RequestContext& c, int status, std::string_view text) {
  c.JSON(status, {{"error", text}});
}

// No body: the status alone, which the server sends once the chain returns.
void Accept(common::server::RequestContext& c) { c.Status(202); }

// The decoder's error without any of the body's bytes: a body that is not
// JSON may hold anything, secrets included.
std::string DecodeError(const common::Error& e) {
  // rfind with position 0 is a prefix test; whatever follows the prefix is dropped.
  if (e.Text().rfind("invalid JSON", 0) == 0) return "invalid JSON";
  return e.Text();
}

}  // namespace

void Healthz(common::server::RequestContext& c) { c.JSON(200, {{"ok", true}}); }

std::string ChecksumPayload(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The length is passed along, so the data needs no terminating zero and empty data gives the
  // digest of no bytes.
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    // High half first: the byte 0xe3 becomes "e3", and 32 bytes become 64 characters.
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

EventHandler::EventHandler(std::shared_ptr<common::registry::Registry> registry,
                           std::shared_ptr<worker::Pool> pool,
                           std::shared_ptr<Deregistration> deregistration,
                           std::shared_ptr<common::logger::Interface> log)
    : registry_(std::move(registry)),
      pool_(std::move(pool)),
      deregistration_(std::move(deregistration)),
      log_(std::move(log)) {}

// The tasks capture this and use deregistration_ and log_, so they must have ended before those
// members are destroyed.
EventHandler::~EventHandler() { deregistrations_.Stop(); }

std::shared_ptr<EventHandler> NewEventHandler(std::shared_ptr<common::registry::Registry> registry,
                                              std::shared_ptr<worker::Pool> pool,
                                              std::shared_ptr<Deregistration> deregistration,
                                              std::shared_ptr<common::logger::Interface> log) {
  return std::make_shared<EventHandler>(std::move(registry), std::move(pool),
                                        std::move(deregistration), std::move(log));
}

// Every path ends in exactly one answer. The caller sees a general text for a bad body, while the
// log gets the precise reason.
void EventHandler::Event(common::server::RequestContext& c) {
  const std::string remote = c.ClientIP();

  auto decoded = common::protocol::UnmarshalAdapterRequest(c.Body());
  std::optional<std::string> invalid;
  if (!decoded.ok()) {
    // The first problem found is the one logged; the order of the checks matters only for that,
    // except that decoded may be read only once ok() holds.
    invalid = DecodeError(decoded.error());
  } else if (decoded->ID.empty()) {
    invalid = "missing required field: id";
  } else if (decoded->NotAfter.empty()) {
    invalid = "missing required field: not-after";
  } else if (decoded->Data.Empty()) {
    invalid = "missing required field: data";
  }
  if (invalid) {
    log_->Warn("Failed to parse event request body", kModule, "error", *invalid, "remote_addr",
               remote);
    return Refuse(c, 400, "invalid request body");
  }
  auto& req = *decoded;

  auto notAfter = common::timeutil::ParseFlexible(req.NotAfter);
  if (!notAfter.ok()) {
    log_->Warn("Failed to parse not-after timestamp", kModule, "event_id", req.ID, "not_after_raw",
               req.NotAfter, "error", notAfter.error().Text(), "remote_addr", remote);
    return Refuse(c, 400, "invalid not-after format");
  }
  const auto now = std::chrono::system_clock::now();
  // Strictly later: an event whose limit equals the current instant is still accepted.
  if (now > notAfter->instant) {
    log_->Warn("Received already expired event", kModule, "event_id", req.ID, "not_after",
               common::timeutil::FormatRFC3339(*notAfter), "current_time",
               common::timeutil::FormatRFC3339(common::timeutil::Local(now)), "remote_addr",
               remote);
    return Refuse(c, 400, "event already expired");
  }

  // Look-up and registration in one step, so that two simultaneous first
  // deliveries of one id cannot both be queued.
  const std::string checksum = ChecksumPayload(req.Data.Bytes());
  // Empty means this call made the entry and now has to start the work or delete the entry again.
  // Otherwise it is the earlier entry, which is left as it was.
  if (auto existing = registry_->RegisterIfAbsent({req.ID, notAfter->instant, checksum})) {
    // A repeated delivery of the same bytes gets 202 again but starts nothing.
    if (existing->Checksum == checksum) return Accept(c);
    log_->Warn("Duplicate event ID with different payload", kModule, "event_id", req.ID,
               "existing_checksum", existing->Checksum, "new_checksum", checksum, "remote_addr",
               remote);
    return Refuse(c, 409, "duplicate event ID with different payload");
  }

  // Checked on the data alone, so the request's own operation field does not make an event a
  // deregistration.
  if (deregister::IsDeregisterEvent(req.Data.Bytes())) {
    log_->Info("Received deregister event, starting deregistration", kModule, "event_id", req.ID,
               "remote_addr", remote);
    // The id is copied because req is gone once Event returns, while the task may still be
    // running.
    const bool started = deregistrations_.TrySubmit([this, id = req.ID] {
      if (auto done = deregistration_->Handle(id); !done.ok()) {
        log_->Error("Deregistration failed", done.error(), kModule, "event_id", id);
      }
    });
    if (!started) {
      // Without this a later delivery would pass for a repeat and get 202 although nothing ever
      // ran.
      registry_->Delete(req.ID);
      log_->Warn("Deregistration refused, one is already under way or the service stops", kModule,
                 "event_id", req.ID, "remote_addr", remote);
      return Refuse(c, 503, "service shutting down");
    }
    return Accept(c);
  }

  // Data is moved away here, so the checksum and the deregister test have to come before. The id
  // is used again below.
  auto queued = pool_->Submit(req.ID, notAfter->instant, req.Operation, std::move(req.Data));
  if (queued.ok()) return Accept(c);
  // Taken back for each kind of refusal, before the answer is chosen.
  registry_->Delete(req.ID);
  if (queued.error().Is(worker::ErrQueueFull())) {
    // An unreported refusal matches ErrQueueFull as well, so it has to be told apart by the second
    // test. If the pool took on the report, the answer stays 202.
    const bool reported = !queued.error().Is(worker::ErrQueueFullUnreported());
    log_->Warn("Queue full, rejecting event", kModule, "event_id", req.ID, "remote_addr", remote,
               "busy_report", reported);
    // Without a report of its own the bridge must learn of the refusal here.
    if (!reported) return Refuse(c, 503, worker::ErrQueueFull().Text());
    return Accept(c);
  }
  log_->Warn("Pool shutting down, rejecting event", kModule, "event_id", req.ID, "remote_addr",
             remote);
  Refuse(c, 503, "service shutting down");
}

}  // namespace adapter::handlers
