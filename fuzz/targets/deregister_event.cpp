// The adapter's test for a deregistration event: the input is the event
// data. The verdict never throws, follows the data into a "payload" member,
// and does not change when the object is spread over more white space.
#include <cstdint>
#include <string>

#include "adapter/deregister/deregister.hpp"
#include "common/protocol/json_object.hpp"
#include "fuzz/check.hpp"

namespace {

// The object names the operation itself, not only in its payload.
bool OperationIsNamedDeregister(std::string_view text) {
  auto obj = common::protocol::JSONObject::Parse(text, "event");
  if (!obj.ok()) return false;
  std::string operation;
  return !obj->Text("operation", operation) && operation == "deregister";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using adapter::deregister::IsDeregisterEvent;
  const auto text = fuzz::AsText(data, size);
  const bool verdict = IsDeregisterEvent(text);
  FUZZ_CHECK(IsDeregisterEvent(" \n" + std::string(text) + "\t ") == verdict);
  // Only an object asks for it; as another object's payload it still does,
  // whatever that object's own operation says.
  const auto first = text.find_first_not_of(" \t\r\n");
  FUZZ_CHECK(!verdict || (first != std::string_view::npos && text[first] == '{'));
  if (verdict && OperationIsNamedDeregister(text)) {
    FUZZ_CHECK(IsDeregisterEvent(R"({"operation":"stop","payload":)" + std::string(text) + "}"));
  }
  return 0;
}
