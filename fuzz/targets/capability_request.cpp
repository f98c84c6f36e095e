// A capability request as the cloud sends it; the first byte picks the
// operation the event names, the rest is the data. Reading never throws; a
// request keeps the event's operation, has a version unless it is a
// management operation, and each parameter is one JSON value.
#include <cstdint>
#include <string>

#include "adapter/capability/capability.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace adapter::capability;
  if (size == 0) return 0;
  static constexpr std::string_view kOperations[] = {"query_corvanedb", "capabilities_query", "",
                                                     "run_task"};
  const auto operation = kOperations[data[0] % std::size(kOperations)];
  const auto body = fuzz::AsText(data + 1, size - 1);
  auto request = Parse(operation, body);
  if (!request.ok()) {
    const auto& text = request.error().Text();
    FUZZ_CHECK(text.starts_with("failed to parse capability request: ") ||
               text == "missing required field: operation (not present in envelope)" ||
               text == "missing required field: version");
    return 0;
  }
  FUZZ_CHECK(request->Operation == operation);
  FUZZ_CHECK(!operation.empty());
  FUZZ_CHECK(IsManagementOperation(operation) || !request->Version.empty());
  for (const auto& p : request->Parameters) {
    auto again = common::protocol::RawJSON::From(p.Bytes());
    FUZZ_CHECK(again.ok() && *again == p);
  }
  return 0;
}
