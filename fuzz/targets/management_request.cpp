// A management command's payload and the update_headers parameters: the
// input is the payload. Reading it never throws; a header file that the
// command writes loads back with only valid, unreserved headers, and writes
// out again to the same text.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "bridge/management/management.hpp"
#include "common/httputil/headers_file.hpp"
#include "fuzz/check.hpp"
#include "fuzz/scratch.hpp"
#include "platform/http/headers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bridge::management;
  auto payload = RawJSON::From(std::string(fuzz::AsText(data, size)));
  if (!payload.ok()) return 0;
  auto request = Parse(*payload);
  if (!request.ok()) {
    FUZZ_CHECK(request.error().Text().starts_with("failed to parse management payload: "));
    return 0;
  }
  for (const auto& p : request->Parameters) FUZZ_CHECK(RawJSON::From(p.Bytes()).ok());

  const std::string file = fuzz::ScratchPath("headers.yaml");
  ::unlink(file.c_str());
  UpdateHeadersHandler handler(file);
  const bridge::event::ParsedEvent event;
  auto result = handler.Handle(common::Context::Background(), event, request->Parameters);
  if (!result.ok()) {
    FUZZ_CHECK(::access(file.c_str(), F_OK) != 0);
    return 0;
  }
  FUZZ_CHECK(result->Bytes() == "{}");
  auto headers = common::httputil::LoadHeadersFromPath(file);
  FUZZ_CHECK(headers.ok());
  for (const auto& [name, value] : *headers) {
    FUZZ_CHECK(platform::http::CheckHeader(name, value).ok());
    FUZZ_CHECK(!common::httputil::IsReservedHeaderName(name));
  }
  auto text = common::httputil::MarshalHeadersYAML(*headers);
  FUZZ_CHECK(text.ok());
  FUZZ_CHECK(handler.AtomicWrite(*text).ok());
  auto again = common::httputil::LoadHeadersFromPath(file);
  FUZZ_CHECK(again.ok() && *again == *headers);
  return 0;
}
