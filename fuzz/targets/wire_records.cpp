// The records bridge, adapter and cloud exchange: every input decodes to a
// value or an error, what decodes survives a write and a second read, and
// every record written, or a value the raw check takes written into one, is
// JSON that a reader other than ours accepts.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/protocol/protocol.hpp"
#include "fuzz/check.hpp"

namespace {

using namespace common::protocol;

bool Same(const AdapterRequest& a, const AdapterRequest& b) {
  return a.ID == b.ID && a.NotAfter == b.NotAfter && a.Operation == b.Operation &&
         a.Data.Text() == b.Data.Text();
}

template <class R>
bool SameResponse(const R& a, const R& b) {
  return a.ID == b.ID && a.Type == b.Type && a.Operation == b.Operation &&
         a.Complete == b.Complete && a.Success == b.Success && a.Data.Text() == b.Data.Text();
}

// A whole document as any JSON reader takes it: the parser skips a leading
// byte-order mark, so one there counts against the text.
bool ValidJSON(const std::string& text) {
  return text.rfind("\xEF\xBB\xBF", 0) != 0 && nlohmann::json::accept(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::AsText(data, size);

  FUZZ_CHECK(!UnmarshalAdapterRequest(body).ok() || ValidJSON(std::string(body)));
  if (auto r = UnmarshalAdapterRequest(body); r.ok()) {
    FUZZ_CHECK(ValidJSON(Marshal(*r)));
    auto again = UnmarshalAdapterRequest(Marshal(*r));
    FUZZ_CHECK(again.ok() && Same(*r, *again));
  }
  if (auto r = UnmarshalAdapterResponse(body); r.ok()) {
    FUZZ_CHECK(ValidJSON(Marshal(*r)));
    auto again = UnmarshalAdapterResponse(Marshal(*r));
    FUZZ_CHECK(again.ok() && SameResponse(*r, *again));
    FUZZ_CHECK(ValidJSON(Marshal(r->ToCloudResponse())));
    auto cloud = UnmarshalCloudResponse(Marshal(r->ToCloudResponse()));
    FUZZ_CHECK(cloud.ok() && cloud->Data.Text() == r->Data.Text());
  }
  if (auto r = UnmarshalCloudResponse(body); r.ok()) {
    FUZZ_CHECK(ValidJSON(Marshal(*r)));
    auto again = UnmarshalCloudResponse(Marshal(*r));
    FUZZ_CHECK(again.ok() && SameResponse(*r, *again));
  }
  if (auto r = UnmarshalErrorData(body); r.ok()) {
    FUZZ_CHECK(ValidJSON(Marshal(*r)));
    auto again = UnmarshalErrorData(Marshal(*r));
    FUZZ_CHECK(again.ok() && again->Error.Type == r->Error.Type &&
               again->Error.Message == r->Error.Message);
  }
  if (auto raw = RawJSON::From(std::string(body)); raw.ok()) {
    FUZZ_CHECK(raw->Bytes() == body);
    FUZZ_CHECK(ValidJSON(raw->Bytes()));
    // Carried as data, it leaves in records that are JSON.
    FUZZ_CHECK(ValidJSON(Marshal(AdapterRequest{"e", "t", "", *raw})));
    FUZZ_CHECK(ValidJSON(Marshal(CloudResponse{"e", "response", "", true, true, *raw})));
  }
  return 0;
}
