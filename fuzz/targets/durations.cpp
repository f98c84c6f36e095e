// Duration texts: what reads back is written as a text that reads back to the
// same duration.
#include <cstdint>

#include "core/duration.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = common::ParseDuration(fuzz::AsText(data, size));
  if (!d.ok()) return 0;
  auto again = common::ParseDuration(common::FormatDuration(*d));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *d);
  return 0;
}
