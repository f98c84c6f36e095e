// Deadlines and certificate times: a time that reads back is the same instant
// in the same offset when written out in any of the forms and read again, and
// also when written in UTC.
#include <chrono>
#include <cstdint>
#include <string>

#include "common/timeutil/timeutil.hpp"
#include "fuzz/check.hpp"

namespace {

using common::timeutil::Time;

void ReadsBackAs(const std::string& text, const Time& want) {
  auto again = common::timeutil::ParseFlexible(text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->instant == want.instant);
  FUZZ_CHECK(again->offset == want.offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace common::timeutil;
  auto t = ParseFlexible(fuzz::AsText(data, size));
  if (!t.ok()) return 0;
  ReadsBackAs(FormatRFC3339Nano(*t), *t);
  const Time whole{std::chrono::floor<std::chrono::seconds>(t->instant), t->offset};
  ReadsBackAs(FormatRFC3339(*t), whole);
  ReadsBackAs(FormatNumericOffset(*t), whole);
  ReadsBackAs(FormatRFC3339Nano(UTC(t->instant)), UTC(t->instant));
  return 0;
}
