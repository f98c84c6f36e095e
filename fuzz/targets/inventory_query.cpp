// The inventory query built from a request's names and values. The input is
// NUL-separated: fact path, match, label, then query elements and filter
// values (an element is a part with a '.' before any value). Every query
// sent is a JSON body, its projections are plain names, and each filter
// value reads back from its literal unchanged. The input is also tried as a
// parameter object as it stands: nothing may throw.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapter/capability/query_corvanedb.hpp"
#include "fuzz/check.hpp"

namespace {

using namespace adapter;

// Records every query and answers with no rows.
class Recorder final : public corvanedb::Client {
 public:
  std::string BaseURL() const override { return "https://cvdb.test"; }
  common::Result<std::string> GetStatus(const common::Context&, std::string_view) const override {
    return std::string("{}");
  }
  common::Result<std::string> Query(const common::Context&, std::string_view,
                                    const nlohmann::ordered_json& query,
                                    std::string_view) const override {
    // The handler hands over the query as a JSON string, and the get<std::string>() calls below
    // rely on that, since they throw on any other JSON type.
    FUZZ_CHECK(query.is_string());
    // The body as the client sends it.
    const std::string body = nlohmann::ordered_json{{"query", query}}.dump();
    // Reading the body back shows that quotes, backslashes and control characters in the query
    // survive JSON escaping.
    auto parsed = nlohmann::json::parse(body);
    queries.push_back(parsed.at("query").get<std::string>());
    FUZZ_CHECK(queries.back() == query.get<std::string>());
    return std::string("[]");
  }
  // Mutable because Query is const in the interface. The entry point clears it between its two
  // Handle calls.
  mutable std::vector<std::string> queries;
};

// Cuts at each NUL and keeps empty parts, so n NULs always give n + 1 parts: "a\0\0b" gives "a",
// "" and "b", and empty text gives one empty part.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\0', start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// dump() throws on a string that is not valid UTF-8, so serialising doubles as the validity test.
bool ValidUTF8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// The literals of a filter: "..." items separated by ", ", up to `end`.
std::vector<std::string> ReadLiterals(std::string_view text, std::string_view end) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    // Needed at the start and again after each ", ", so an empty list or a trailing separator
    // fails here.
    FUZZ_CHECK(i < text.size() && text[i] == '"');
    std::string value;
    for (++i;; ++i) {
      FUZZ_CHECK(i < text.size());
      if (text[i] == '\\') {
        // Only a backslash or a double quote may follow a backslash; any other escape fails the
        // check.
        FUZZ_CHECK(i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"'));
        // Steps over the backslash and takes the next character as it is, so an escaped quote does
        // not end the literal. For example, "a\"b", "c" reads as a"b and then c.
        value += text[++i];
      } else if (text[i] == '"') {
        break;
      } else {
        value += text[i];
      }
    }
    out.push_back(std::move(value));
    ++i;
    if (text.substr(i).starts_with(", ")) {
      i += 2;
      continue;
    }
    // The whole remainder must equal the closing text. A value that broke out of its quotes would
    // leave something else here.
    FUZZ_CHECK(text.substr(i) == end);
    return out;
  }
}

void CheckQuery(const std::string& query, const nlohmann::json& filter) {
  // The first bracket pair is the projection list. Brackets from the subquery, the fact path or
  // the values come later in the text, so they cannot be mistaken for it.
  const auto open = query.find('[');
  const auto close = query.find(']');
  FUZZ_CHECK(open != std::string::npos && close != std::string::npos && open < close);
  FUZZ_CHECK(capability::IsValidCVDBEntity(query.substr(0, open)));
  std::string_view fields(query.data() + open + 1, close - open - 1);
  FUZZ_CHECK(fields.starts_with("certname"));
  // With "certname, x" the first name ends at 8 and the next starts at 10, past the two-character
  // separator.
  for (std::size_t at = 0; at < fields.size();) {
    const auto next = fields.find(", ", at);
    const auto name = fields.substr(at, next == fields.npos ? fields.npos : next - at);
    FUZZ_CHECK(capability::IsValidName(name));
    at = next == fields.npos ? fields.size() : next + 2;
  }
  std::string_view rest(query.data() + close + 1, query.size() - close - 1);
  if (filter.is_null()) {
    FUZZ_CHECK(rest.empty());
    return;
  }
  // The fact path is expected exactly as requested, with no quoting or escaping around it.
  const std::string head =
      " { certname in inventory[certname] { facts." + filter["fact_path"].get<std::string>() + " ";
  FUZZ_CHECK(rest.starts_with(head));
  rest.remove_prefix(head.size());
  const auto& values = filter["values"];
  if (values.empty()) {
    // With no values the requested match operator is dropped and a pattern that fits any value
    // takes its place.
    FUZZ_CHECK(rest == "~ \".*\" } }");
    return;
  }
  const std::string match = filter["match"].get<std::string>();
  FUZZ_CHECK(rest.starts_with(match + " "));
  rest.remove_prefix(match.size() + 1);
  std::vector<std::string> literals;
  // For "in" with values a and b the remainder is ["a", "b"] } }, so the list's closing bracket
  // belongs to the expected end.
  if (match == "in") {
    FUZZ_CHECK(rest.starts_with("["));
    literals = ReadLiterals(rest.substr(1), "] } }");
  } else {
    literals = ReadLiterals(rest, " } }");
  }
  // Order and duplicates count: the literals must be the same list as the request's values.
  FUZZ_CHECK(literals == values.get<std::vector<std::string>>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::AsText(data, size);
  auto recorder = std::make_shared<Recorder>();
  capability::QueryCorvaneDBHandler handler(recorder);

  // The result is ignored. This pass fails only if something throws or one of the recorder's own
  // checks does not hold.
  if (auto raw = common::protocol::RawJSON::From(std::string(text)); raw.ok()) {
    (void)handler.Handle(common::Context::Background(), {*raw});
  }

  auto parts = Split(text);
  if (parts.size() < 3) return 0;
  for (const auto& p : parts) {
    // params.dump() below would throw on invalid UTF-8, so such input stops here.
    if (!ValidUTF8(p)) return 0;
  }
  nlohmann::json filter = {{"fact_path", parts[0]}, {"match", parts[1]}, {"label", parts[2]}};
  nlohmann::json elements = nlohmann::json::array();
  nlohmann::json values = nlohmann::json::array();
  // Once one value is stored, later parts are values even with a dot. The parts nodes.a, x,
  // nodes.b give the element nodes.a and the values x and nodes.b.
  for (std::size_t i = 3; i < parts.size(); ++i) {
    (values.empty() && parts[i].find('.') != std::string::npos ? elements : values)
        .push_back(parts[i]);
  }
  filter["values"] = values;
  const nlohmann::json params = {{"filter", filter}, {"query_elements", elements}};
  // Queries from the raw pass were built from other parameters and would not match this filter.
  recorder->queries.clear();
  auto result = handler.Handle(common::Context::Background(),
                               {common::protocol::RawJSON::From(params.dump()).value()});
  if (!result.ok()) {
    // The recorder never reports an error, so a failure comes from the handler itself and must
    // come before anything is sent.
    FUZZ_CHECK(recorder->queries.empty());
    return 0;
  }
  for (const auto& q : recorder->queries) CheckQuery(q, filter);
  return 0;
}
