// Deadlines and certificate times: a time that reads back is the same instant
// when written out and read again.
#include <cstdint>

#include "common/timeutil/timeutil.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace common::timeutil;
  auto t = ParseFlexible(fuzz::AsText(data, size));
  if (!t.ok()) return 0;
  auto again = ParseFlexible(FormatRFC3339Nano(*t));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->instant == t->instant);
  return 0;
}
