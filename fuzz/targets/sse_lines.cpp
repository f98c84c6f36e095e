// The event stream's line scanner: the first byte sets the line limit and the
// point where the body is cut in two; the rest is the body. Fed whole, cut in
// two and byte by byte, the same lines come out, each within the limit, and
// the same verdict on an over-long line.
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/sse/sse.hpp"
#include "fuzz/check.hpp"

namespace {

struct Outcome {
  std::vector<std::string> lines;
  bool too_long = false;
};

Outcome Scan(std::size_t limit, std::string_view body, const std::vector<std::size_t>& cuts) {
  bridge::sse::LineScanner scanner(limit);
  Outcome out;
  const auto onLine = [&](std::string_view line) {
    FUZZ_CHECK(line.size() + 1 <= limit);
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    out.lines.emplace_back(line);
    return true;
  };
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
    auto st = scanner.Feed(body.substr(from, to - from), onLine);
    if (!st) {
      FUZZ_CHECK(st.error().Is(bridge::sse::ErrLineTooLong()));
      out.too_long = true;
      return out;
    }
    from = to;
  }
  FUZZ_CHECK(scanner.Finish(onLine).ok());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = 1 + data[0] % 64;
  const auto body = fuzz::AsText(data + 1, size - 1);

  const Outcome whole = Scan(limit, body, {});
  const Outcome halves = Scan(limit, body, {body.size() / 2});
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
  const Outcome bytes = Scan(limit, body, every);

  FUZZ_CHECK(whole.too_long == halves.too_long && whole.too_long == bytes.too_long);
  FUZZ_CHECK(whole.lines == halves.lines && whole.lines == bytes.lines);
  if (!whole.too_long) {
    // Nothing is lost: the lines are the body's lines without their CR.
    std::string rebuilt;
    for (const auto& line : whole.lines) rebuilt += line + "\n";
    std::string expected;
    std::size_t start = 0;
    while (start < body.size()) {
      auto nl = body.find('\n', start);
      std::string_view line =
          body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      expected += std::string(line) + "\n";
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    FUZZ_CHECK(rebuilt == expected);
  }
  return 0;
}
