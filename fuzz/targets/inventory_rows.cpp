// The adapter's readers of outside JSON: a capability request from the
// cloud, and the database's answer to an inventory query. Whatever the
// answer holds, the rows that come out are JSON, one object per node.
#include <cstdint>

#include "adapter/capability/capability.hpp"
#include "adapter/capability/query_corvanedb.hpp"
#include "common/protocol/json_object.hpp"
#include "fuzz/check.hpp"

namespace {

using namespace adapter;

// Answers every query with the fuzzer's bytes.
class Echo final : public corvanedb::Client {
 public:
  // Copies the bytes, so the answer does not depend on the fuzzer's buffer staying alive.
  explicit Echo(std::string_view answer) : answer_(answer) {}
  std::string BaseURL() const override { return "https://cvdb.test"; }
  common::Result<std::string> GetStatus(const common::Context&, std::string_view) const override {
    return answer_;
  }
  common::Result<std::string> Query(const common::Context&, std::string_view,
                                    const nlohmann::ordered_json&,
                                    std::string_view) const override {
    // The same text answers whatever is asked, so each query the handler sends meets the same
    // fuzzed rows.
    return answer_;
  }

 private:
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::AsText(data, size);

  if (auto r = capability::Parse("query_corvanedb", body); r.ok()) {
    FUZZ_CHECK(r->Operation == "query_corvanedb" && !r->Version.empty());
  }

  // Built once and shared by all inputs, since only the database's answer varies. The first object
  // has a filter with a label, and two of its elements differ only in letter case.
  static const auto params = [] {
    capability::Parameters p;
    p.push_back(common::protocol::RawJSON::From(
                    R"({"filter":{"fact_path":"os.family","match":"in","values":["a"],"label":"L"},
                        "query_elements":["nodes.a","nodes.A","inventory.facts.os.family"]})")
                    .value());
    // This object has no filter, so a single Handle call covers both the filtered and the
    // unfiltered form.
    p.push_back(
        common::protocol::RawJSON::From(R"({"query_elements":["nodes.a","facts.value"]})").value());
    return p;
  }();
  // A new handler for each input, because its client holds that input as the answer.
  capability::QueryCorvaneDBHandler handler(std::make_shared<Echo>(body));
  if (auto r = handler.Handle(common::Context::Background(), params); r.ok()) {
    const auto out = capability::Marshal(*r);
    // The response must appear inside the marshalled result byte for byte, not reformatted.
    FUZZ_CHECK(out.Bytes().find(r->Response.Bytes()) != std::string::npos);
    auto rows = common::protocol::ArrayElements(r->Response.Bytes(), "rows");
    FUZZ_CHECK(rows.ok());
    for (const auto& row : *rows) {
      auto obj = common::protocol::JSONObject::Parse(row.Text(), "row");
      // Besides parsing, the row's text must open with a brace, with no whitespace before it.
      FUZZ_CHECK(obj.ok() && row.Text().front() == '{');
      auto certname = obj->Find("certname");
      // Find gives the member's raw JSON text, so a string still has its opening quote; a number
      // or null here would fail.
      FUZZ_CHECK(certname && certname->front() == '"');
      // This key must not be left in a finished row, even though the first parameter object
      // filters on a fact.
      FUZZ_CHECK(!obj->Find(capability::kFilterFactValue));
    }
  }
  // Fixed samples, independent of the input: an integer, a negative number with a large exponent,
  // and a string passed with its JSON quotes. Each must give some text.
  for (const auto* raw : {"1", "-0.5e300", "\"x\""}) {
    FUZZ_CHECK(!capability::LabelValueText(raw).empty());
  }
  return 0;
}
