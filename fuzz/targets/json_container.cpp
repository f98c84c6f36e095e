// The task and plan tools' JSON container: any text is a document or a
// data_parse_error, never another exception, and a document's text reads
// back to the same text.
#include <cstdint>
#include <string>

#include "brakel/json_container.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::AsText(data, size));
  try {
    brakel::json_container::JsonContainer doc(text);
    const std::string once = doc.toString();
    brakel::json_container::JsonContainer again(once);
    FUZZ_CHECK(again.toString() == once);
    (void)doc.toPrettyString();
    (void)doc.keys();
  } catch (const brakel::json_container::data_parse_error&) {
  }
  return 0;
}
