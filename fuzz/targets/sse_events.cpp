// The event stream's lines into events: the first byte sets the limit of one
// event's data, the rest is the body, split into lines as the reader does.
// An event comes out only at a blank line and only with data or an id; its
// data is its data lines' values joined with line feeds; its id is the last
// id line's value; it stays within the limit, and going past the limit is the
// over-long error; comment lines change nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/sse/sse.hpp"
#include "core/strings.hpp"
#include "fuzz/check.hpp"

namespace {

using bridge::sse::Event;
using bridge::sse::EventAssembler;

struct Outcome {
  std::vector<Event> events;
  bool too_long = false;
};

std::string Joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    // An empty value before any data adds nothing, not even a separator.
    if (out.empty() && v.empty()) continue;
    if (!out.empty()) out += '\n';
    out += v;
  }
  return out;
}

Outcome Assemble(std::size_t limit, const std::vector<std::string>& lines) {
  EventAssembler assembler(limit);
  Outcome out;
  // What the event under way has seen since the last one came out.
  std::vector<std::string> data;
  std::string id;
  for (const auto& line : lines) {
    auto taken = assembler.Take(line);
    if (line.starts_with("data:")) data.emplace_back(common::Trim(line.substr(5)));
    if (line.starts_with("id:")) id = common::Trim(line.substr(3));
    if (!taken.ok()) {
      FUZZ_CHECK(taken.error().Is(bridge::sse::ErrLineTooLong()));
      FUZZ_CHECK(Joined(data).size() > limit);
      out.too_long = true;
      return out;
    }
    FUZZ_CHECK(Joined(data).size() <= limit);
    if (!taken->has_value()) continue;
    const Event& e = **taken;
    FUZZ_CHECK(line.empty());
    FUZZ_CHECK(!e.Data.empty() || !e.ID.empty());
    FUZZ_CHECK(e.Data == Joined(data));
    FUZZ_CHECK(e.ID == id);
    out.events.push_back(e);
    data.clear();
    id.clear();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = data[0];
  const auto body = fuzz::AsText(data + 1, size - 1);

  std::vector<std::string> lines;
  std::vector<std::string> uncommented;
  bridge::sse::LineScanner scanner(body.size() + 2);
  const auto onLine = [&](std::string_view line) {
    lines.emplace_back(line);
    if (!EventAssembler::IsComment(line)) uncommented.emplace_back(line);
    return true;
  };
  FUZZ_CHECK(scanner.Feed(body, onLine).ok());
  FUZZ_CHECK(scanner.Finish(onLine).ok());

  const Outcome all = Assemble(limit, lines);
  const Outcome without = Assemble(limit, uncommented);
  FUZZ_CHECK(all.events == without.events && all.too_long == without.too_long);
  std::size_t blank = 0;
  for (const auto& line : lines) blank += line.empty() ? 1U : 0U;
  FUZZ_CHECK(all.events.size() <= blank);
  return 0;
}
