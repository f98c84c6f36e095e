// The access and code tools' JSON values: parsing any text gives a value or an
// error; what parses is JSON to any reader, a leading byte-order mark
// refused; a value's encoding reads back to the same encoding; masking secrets
// keeps the text JSON and leaves no masked member with its own value.
#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "fuzz/check.hpp"
#include "kxsdk/json.hpp"

namespace {

using kxsdk::json::Value;

// Every member named `key`, at any depth, holds the mask.
bool AllMasked(const Value& v, const std::string& key) {
  for (const auto& [name, member] : v.members) {
    if (name == key &&
        !(member.kind == Value::Kind::kString && member.text == kxsdk::json::kMask)) {
      return false;
    }
    if (!AllMasked(member, key)) return false;
  }
  for (const auto& item : v.items) {
    if (!AllMasked(item, key)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::AsText(data, size);
  auto value = kxsdk::json::Parse(text);
  if (!value.ok()) return 0;
  FUZZ_CHECK(text.substr(0, 3) != "\xEF\xBB\xBF" && nlohmann::json::accept(text));
  const std::string encoded = kxsdk::json::Marshal(*value);
  auto again = kxsdk::json::Parse(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(kxsdk::json::Marshal(*again) == encoded);
  (void)kxsdk::json::PrettyPrintPayload(&*value);
  (void)kxsdk::json::PlainText(*value);

  const std::string masked = kxsdk::json::MaskMembers(text, {"password", "token"});
  auto masked_value = kxsdk::json::Parse(masked);
  FUZZ_CHECK(masked_value.ok());
  FUZZ_CHECK(AllMasked(*masked_value, "password") && AllMasked(*masked_value, "token"));
  return 0;
}
