// The adapter's event intake: the input is the body of a POST from the
// bridge. Nothing escapes the handler; the answer is an acceptance or one of
// the fixed refusals; an accepted event is registered under the checksum of
// its data bytes, and the same body, or the decoded request written again,
// is a repeated delivery of that event, not another payload; a refused body
// is logged with one of the decoder's fixed texts, never with its bytes.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "adapter/capability/capability.hpp"
#include "adapter/handlers/handlers.hpp"
#include "adapter/submitter/submitter.hpp"
#include "common/protocol/protocol.hpp"
#include "common/registry/registry.hpp"
#include "fuzz/check.hpp"

namespace {

using namespace adapter;

class NoDeregistration final : public handlers::Deregistration {
 public:
  common::Status Handle(const std::string&) override { return {}; }
};

// What the decoder may say about a body that is refused as unreadable.
bool IsDecoderText(const std::string& text) {
  static const std::set<std::string> kFixed = {"invalid JSON", "missing required field: id",
                                               "missing required field: not-after",
                                               "missing required field: data"};
  if (kFixed.count(text) != 0) return true;
  static const std::set<std::string> kKinds = {"a string", "a number",  "an object",
                                               "an array", "a boolean", "null"};
  for (const auto& kind : kKinds) {
    if (text == "AdapterRequest: expected an object, found " + kind) return true;
    for (const char* field : {"id", "not-after", "operation"}) {
      if (text ==
          "field AdapterRequest." + std::string(field) + ": expected a string, found " + kind) {
        return true;
      }
    }
  }
  return false;
}

// Made once: building a client loads the system's roots.
const common::httpclient::Client& Http() {
  static const common::httpclient::Client client = common::httpclient::NewDefault().value();
  return client;
}

struct Intake {
  Intake() {
    pool = worker::NewPool(log, registry, nullptr,
                           {worker::WithQueueSize(8), worker::WithHTTPClient(Http()),
                            worker::WithCapabilities(capability::NewRegistry())});
    events = handlers::NewEventHandler(registry, pool, std::make_shared<NoDeregistration>(), log);
    router.POST("/bridge/v1/event", [this](common::server::RequestContext& c) {
      try {
        events->Event(c);
      } catch (...) {
        FUZZ_FAIL("the intake threw");
      }
    });
  }

  common::server::Response Post(std::string body) const {
    common::server::Request r;
    r.method = "POST";
    r.path = "/bridge/v1/event";
    r.body = std::move(body);
    r.remote_addr = "127.0.0.1:5000";
    return router.ServeRequest(r);
  }

  std::shared_ptr<common::logger::MemoryWriter> out =
      std::make_shared<common::logger::MemoryWriter>();
  std::shared_ptr<common::logger::Logger> log =
      common::logger::NewLoggerTo("warn", "kx-adapter", out);
  std::shared_ptr<common::registry::InMemoryRegistry> registry =
      common::registry::NewInMemoryRegistry();
  std::shared_ptr<worker::Pool> pool;
  std::shared_ptr<handlers::EventHandler> events;
  common::server::Router router;
};

std::string Refusal(std::string_view text) { return nlohmann::json{{"error", text}}.dump(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(fuzz::AsText(data, size));
  Intake intake;
  const auto first = intake.Post(body);

  switch (first.status) {
    case 202:
      FUZZ_CHECK(first.body.empty());
      break;
    case 400: {
      FUZZ_CHECK(first.body == Refusal("invalid request body") ||
                 first.body == Refusal("invalid not-after format") ||
                 first.body == Refusal("event already expired"));
      FUZZ_CHECK(intake.registry->Len() == 0);
      if (first.body != Refusal("invalid request body")) return 0;
      const auto lines = intake.out->Lines();
      FUZZ_CHECK(lines.size() == 1);
      const auto entry = nlohmann::json::parse(lines[0]);
      FUZZ_CHECK(entry.value("message", "") == "Failed to parse event request body");
      FUZZ_CHECK(IsDecoderText(entry.value("error", "")));
      return 0;
    }
    case 503:
      // Only a deregistration can be refused here: the queue has room.
      FUZZ_CHECK(first.body == Refusal("service shutting down"));
      FUZZ_CHECK(intake.registry->Len() == 0);
      return 0;
    default:
      FUZZ_FAIL("an answer the intake never gives");
  }

  auto request = common::protocol::UnmarshalAdapterRequest(body);
  FUZZ_CHECK(request.ok() && !request->ID.empty());
  const auto entry = intake.registry->Get(request->ID);
  FUZZ_CHECK(entry.has_value() && intake.registry->Len() == 1);
  FUZZ_CHECK(entry->Checksum == handlers::ChecksumPayload(request->Data.Bytes()));

  // Delivered again, as received or as the decoder's record written out.
  for (const auto& again : {body, common::protocol::Marshal(*request)}) {
    const auto r = intake.Post(again);
    FUZZ_CHECK(r.status == 202 && r.body.empty());
    FUZZ_CHECK(intake.registry->Len() == 1 && intake.registry->Get(request->ID) == entry);
  }
  for (const auto& line : intake.out->Lines()) {
    FUZZ_CHECK(line.find("Duplicate event ID") == std::string::npos);
  }
  return 0;
}
