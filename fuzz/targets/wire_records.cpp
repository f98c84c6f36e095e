// The records bridge, adapter and cloud exchange: every input decodes to a
// value or an error, and what decodes survives a write and a second read.
#include <cstdint>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::AsText(data, size);

  if (auto r = UnmarshalAdapterRequest(body); r.ok()) {
    auto again = UnmarshalAdapterRequest(Marshal(*r));
    FUZZ_CHECK(again.ok() && Same(*r, *again));
  }
  if (auto r = UnmarshalAdapterResponse(body); r.ok()) {
    auto again = UnmarshalAdapterResponse(Marshal(*r));
    FUZZ_CHECK(again.ok() && SameResponse(*r, *again));
    auto cloud = UnmarshalCloudResponse(Marshal(r->ToCloudResponse()));
    FUZZ_CHECK(cloud.ok() && cloud->Data.Text() == r->Data.Text());
  }
  if (auto r = UnmarshalCloudResponse(body); r.ok()) {
    auto again = UnmarshalCloudResponse(Marshal(*r));
    FUZZ_CHECK(again.ok() && SameResponse(*r, *again));
  }
  if (auto r = UnmarshalErrorData(body); r.ok()) {
    auto again = UnmarshalErrorData(Marshal(*r));
    FUZZ_CHECK(again.ok() && again->Error.Type == r->Error.Type &&
               again->Error.Message == r->Error.Message);
  }
  if (auto raw = RawJSON::From(std::string(body)); raw.ok()) {
    FUZZ_CHECK(raw->Bytes() == body);
  }
  return 0;
}
