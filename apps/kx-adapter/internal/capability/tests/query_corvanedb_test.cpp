/*
 * Checks how requested elements and an optional filter become query texts, and how the database's
 * answers merge into rows by certname. The first tests call the text helpers directly. The fixture
 * tests send JSON parameters through the handler into a scripted client, then compare the result
 * text and often the recorded queries. Fixture and handler share that client, so its answers must
 * be in place before the handler runs. The last tests hold a large generated merge against a
 * simple model and probe the nesting limit.
 */
#include "adapter/capability/query_corvanedb.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json_depth.hpp"
#include "core/strings.hpp"

#include "testsupport/matchers.hpp"

namespace adapter::capability {
namespace {

using testing::StartsWith;
using testsupport::HasErrorText;
using testsupport::IsOk;
using testsupport::WrapsError;

// Answers each query by its entity (the text before "["); records every call.
class ScriptedDB final : public corvanedb::Client {
 public:
  // An entity with no entry answers an empty list, so a test sets up only the answers it needs. An
  // error stored here plays a failing database.
  std::map<std::string, common::Result<std::string>, std::less<>> answers;

  struct Call {
    std::string path;
    std::string text;
    std::string token;
  };
  // Query is const in the client interface, so recording needs mutable. Entries stand in the order
  // of the queries, which some tests compare.
  mutable std::vector<Call> calls;

  std::string BaseURL() const override { return "https://cvdb.test:8081"; }
  common::Result<std::string> GetStatus(const common::Context&, std::string_view) const override {
    return std::string("{}");
  }
  common::Result<std::string> Query(const common::Context&, std::string_view path,
                                    const nlohmann::ordered_json& query,
                                    std::string_view token) const override {
    // get throws for anything but a JSON string, so the handler has to send its query as text
    // here, not as an object.
    const std::string text = query.get<std::string>();
    calls.push_back({std::string(path), text, std::string(token)});
    // "nodes[certname, x]" looks up "nodes". Without a bracket find gives npos and substr keeps
    // the whole text.
    auto it = answers.find(text.substr(0, text.find('[')));
    if (it == answers.end()) return std::string("[]");
    return it->second;
  }
};

// The result is unwrapped unchecked, so s must be text that From accepts.
common::protocol::RawJSON Raw(std::string_view s) {
  return common::protocol::RawJSON::From(std::string(s)).value();
}

class QueryHandlerTest : public testing::Test {
 protected:
  // Each string becomes one parameter, in order; an empty list reaches the handler as no
  // parameters at all.
  common::Result<Response> Run(std::vector<std::string_view> params) {
    Parameters p;
    for (auto s : params) p.push_back(Raw(s));
    return handler_.Handle(common::Context::Background(), p);
  }
  // Turns a failure into text, so a comparison with the expected rows prints the reason instead of
  // reading a response that isn't there.
  std::string Rows(std::vector<std::string_view> params) {
    auto r = Run(std::move(params));
    if (!r.ok()) return "error: " + r.error().Text();
    EXPECT_EQ(r->Status.Result, "SUCCESS");
    return r->Response.Bytes();
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& c : db_->calls) out.push_back(c.text);
    return out;
  }

  // Declared before handler_ because members are initialised in declaration order and the handler
  // is built from this pointer.
  std::shared_ptr<ScriptedDB> db_ = std::make_shared<ScriptedDB>();
  QueryCorvaneDBHandler handler_{db_};
};

// Without values the clause accepts any value of the fact and the operator isn't looked at, so
// "bogus" passes there. With values, "=" and "~" take exactly one, "in" takes a list, and "IN" is
// refused because case counts. A label leaves the clause unchanged.
TEST(FilterClauseTest, FormsAndErrors) {
  struct Case {
    QueryFilter filter;
    std::string want;  // the clause, or the error text
  };
  // The clause picks nodes through a subquery on inventory, so the same text can restrict a query
  // on nodes as well as one on inventory.
  const std::string in = "certname in inventory[certname] { ";
  // A value such as x" } or certname ~ ".* stays inside its literal because its quotes are
  // escaped. The path is written without quotes around it, so a blank, a quote or a trailing
  // newline in it is refused instead.
  const std::vector<Case> cases = {
      {{"os.family", "bogus", {}, ""}, in + R"(facts.os.family ~ ".*" })"},
      {{"os.family", "=", {"RedHat"}, ""}, in + R"(facts.os.family = "RedHat" })"},
      {{"os.family", "~", {"^Red"}, ""}, in + R"(facts.os.family ~ "^Red" })"},
      {{"os.family", "in", {"RedHat", "Debian"}, ""},
       in + R"(facts.os.family in ["RedHat", "Debian"] })"},
      {{"os.family", "in", {"RedHat"}, "OS"}, in + R"(facts.os.family in ["RedHat"] })"},
      // Values are always quoted literals: quotes and backslashes are escaped.
      {{"k", "=", {"a\"b"}, ""}, in + R"(facts.k = "a\"b" })"},
      {{"k", "=", {"a\\b"}, ""}, in + R"(facts.k = "a\\b" })"},
      {{"k", "=", {"x\" } or certname ~ \".*"}, ""},
       in + R"(facts.k = "x\" } or certname ~ \".*" })"},
      {{"k", "in", {"a\\\"", "b"}, ""}, in + R"(facts.k in ["a\\\"", "b"] })"},
      {{"", "=", {"x"}, ""}, "filter.fact_path is required when filter is provided"},
      {{"os family", "=", {"x"}, ""}, "invalid filter.fact_path: os family"},
      {{"os.family\n", "=", {"x"}, ""}, "invalid filter.fact_path: os.family\n"},
      {{"os.family ~ \".*\" } or {", "=", {"x"}, ""},
       "invalid filter.fact_path: os.family ~ \".*\" } or {"},
      {{"a\"b", "=", {"x"}, ""}, "invalid filter.fact_path: a\"b"},
      {{"os.family", "=", {"a", "b"}, ""}, R"("=" operator requires exactly one value, got 2)"},
      {{"os.family", "~", {"a", "b", "c"}, ""},
       R"("~" operator requires exactly one value, got 3)"},
      {{"os.family", "IN", {"a"}, ""},
       R"(unsupported match operator: IN (must be "=", "~", or "in"))"},
  };
  for (const auto& c : cases) {
    // Clause and error text share one column, so an unexpected error shows up as a readable
    // mismatch.
    auto r = BuildFilterWhereClause(&c.filter);
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), c.want) << c.filter.fact_path;
  }
  // No filter is not an error: it gives the empty clause, for which BuildCVQLQuery writes no
  // braces.
  EXPECT_EQ(BuildFilterWhereClause(nullptr).value(), "");
}

// Four of the twelve elements survive. "facts" has no dot, ".x" and "nodes." lack a part, "hosts"
// and "Nodes" are not accepted as entities, and a blank, quote or newline rules out the others.
// certname is put first in each projection list, and a repeated element stays repeated.
TEST(QueryTextTest, ElementsGroupedByEntityInTheirOrder) {
  auto groups = GroupQueryElements({"nodes.report_timestamp", "facts", "hosts.name",
                                    "nodes.report timestamp", "nodes.a\"b", ".x", "nodes.",
                                    "nodes.x\n", "Nodes.x", "inventory.facts.os.family",
                                    "nodes.latest_report_status", "nodes.report_timestamp"});
  // The checks below index both groups, so a wrong count has to stop the test.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(BuildCVQLQuery(groups[0].entity, groups[0].elements, ""),
            "nodes[certname, report_timestamp, latest_report_status, report_timestamp]");
  // Only the first dot parts entity from projection, so "facts.os.family" stays whole.
  EXPECT_EQ(BuildCVQLQuery(groups[1].entity, groups[1].elements, "x = \"y\""),
            "inventory[certname, facts.os.family] { x = \"y\" }");
  // The full element is kept because it names the column in the result rows, while the query text
  // uses only the part after the entity.
  EXPECT_EQ(groups[1].elements[0].original, "inventory.facts.os.family");
}

// Apart from -0, integers keep their digits: a double would turn 9007199254740993 (2^53 + 1) into
// a neighbour. Numbers with a fraction or exponent are rewritten: 8.0 gives 8 and 1e3 gives 1000,
// while 0.00001 and 1234567.5 take exponent form but 0.0001 and 100000.5 do not. Strings lose
// their quotes and escapes; a list stays as its text.
TEST(LabelValueTest, NumbersTextsAndBooleans) {
  for (const auto& [json, want] : std::vector<std::pair<std::string, std::string>>{
           {"8", "8"},
           {"-12", "-12"},
           {"-0", "0"},
           {"8.5", "8.5"},
           {"8.0", "8"},
           {"1e3", "1000"},
           {"9007199254740993", "9007199254740993"},
           {"9223372036854775807", "9223372036854775807"},
           {"18446744073709551616", "18446744073709551616"},
           {"1234567.5", "1.2345675e+06"},
           {"100000.5", "100000.5"},
           {"0.0001", "0.0001"},
           {"0.00001", "1e-05"},
           {"-2.5e-7", "-2.5e-07"},
           {"1e30", "1e+30"},
           {"0.1", "0.1"},
           {R"("RedHat")", "RedHat"},
           {R"("a\"b")", "a\"b"},
           {"true", "true"},
           {"false", "false"},
           {"[1,2]", "[1,2]"},
       }) {
    EXPECT_EQ(LabelValueText(json), want) << json;
  }
}

// Queries and rows follow the order of the elements: inventory is named first, so it is asked
// first. n2 is known to nodes only and has no inventory column rather than a null one. "facts" is
// dropped without an error.
TEST_F(QueryHandlerTest, OneQueryPerEntityMergedIntoOneRowPerNode) {
  db_->answers.emplace("nodes", std::string(R"([{"certname":"n1","report_timestamp":"t1"},
                                                {"certname":"n2","report_timestamp":"t2"}])"));
  db_->answers.emplace("inventory",
                       std::string(R"([{"certname":"n1","facts.os.family":"RedHat"}])"));
  EXPECT_EQ(
      Rows({R"({"credentials":{"token":"tok"},
                      "query_elements":["inventory.facts.os.family","nodes.report_timestamp","facts"]})"}),
      R"([{"certname":"n1","inventory.facts.os.family":"RedHat","nodes.report_timestamp":"t1"},)"
      R"({"certname":"n2","nodes.report_timestamp":"t2"}])");
  EXPECT_THAT(Texts(), testing::ElementsAre("inventory[certname, facts.os.family]",
                                            "nodes[certname, report_timestamp]"));
  ASSERT_EQ(db_->calls.size(), 2u);
  EXPECT_EQ(db_->calls[0].path, "/cvdb/query/v4");
  // The token comes from the credentials of the parameter object and travels beside the query
  // text, not in it.
  EXPECT_EQ(db_->calls[0].token, "tok");
}

// Values must be copied as text. Parsing and dumping them again would make 1.50 into 1.5, put
// 18446744073709551616 in exponent form and drop the blanks inside "h". A null stays as a column,
// but "nodes.missing", absent from the answer, yields none.
TEST_F(QueryHandlerTest, ValuesReachTheRowAsTheDatabaseWroteThem) {
  db_->answers.emplace(
      "nodes",
      std::string(R"([{"certname":"n1","a":9007199254740993,"b":18446744073709551616,)"
                  R"("c":1.50,"d":1e3,"e":"x<y&\u00e9","f":true,"g":null,"h":{"k": [1, 2.0]},)"
                  R"("i":-0.0}])"));
  EXPECT_EQ(Rows({R"({"query_elements":["nodes.a","nodes.b","nodes.c","nodes.d","nodes.e",)"
                  R"("nodes.f","nodes.g","nodes.h","nodes.i","nodes.missing"]})"}),
            R"([{"certname":"n1","nodes.a":9007199254740993,"nodes.b":18446744073709551616,)"
            R"("nodes.c":1.50,"nodes.d":1e3,"nodes.e":"x<y&\u00e9","nodes.f":true,"nodes.g":null,)"
            R"("nodes.h":{"k": [1, 2.0]},"nodes.i":-0.0}])");
}

// Projection keys match in any case, but certname must be spelled exactly, so "CERTNAME":"n3"
// opens no row. A null entry and objects whose certname is missing, a number or empty are passed
// over. n1 comes twice, and the later "t2" replaces "t1".
TEST_F(QueryHandlerTest, ColumnsMatchWithoutCaseAndOddObjectsAreSkipped) {
  db_->answers.emplace(
      "nodes",
      std::string(
          R"([{"certname":"n1","Report_Timestamp":"t1","other":1},{"report_timestamp":"x"},)"
          R"({"certname":7,"report_timestamp":"x"},{"certname":"","report_timestamp":"x"},)"
          R"(null,{"certname":"n1","report_timestamp":"t2"},{"CERTNAME":"n3"}])"));
  EXPECT_EQ(Rows({R"({"query_elements":["nodes.report_timestamp"]})"}),
            R"([{"certname":"n1","nodes.report_timestamp":"t2"}])");
}

// An "in" filter with a label needs each node's fact, so an inventory query is added although no
// element asks for one. Its value feeds only the label: "OS" and RedHat give "OS:RedHat". A null
// or absent fact, as for n4 and n5, leaves the row without a label. Nodes missing from the first
// answer still get rows from the second.
TEST_F(QueryHandlerTest, FilterLabelCarriesTheFactValue) {
  db_->answers.emplace("inventory",
                       std::string(R"([{"certname":"n1","facts.os.family":"RedHat"},)"
                                   R"({"certname":"n2","facts.os.family":8},)"
                                   R"({"certname":"n3","facts.os.family":8.5},)"
                                   R"({"certname":"n4","facts.os.family":null},)"
                                   R"({"certname":"n5"},)"
                                   R"({"certname":"n6","facts.os.family":9007199254740993}])"));
  db_->answers.emplace("nodes", std::string(R"([{"certname":"n1","report_timestamp":"t1"}])"));
  EXPECT_EQ(
      Rows(
          {R"({"filter":{"fact_path":"os.family","match":"in","values":["RedHat","Debian"],"label":"OS"},
               "query_elements":["nodes.report_timestamp"]})"}),
      R"([{"certname":"n1","label":"OS:RedHat","nodes.report_timestamp":"t1"},)"
      R"({"certname":"n2","label":"OS:8"},{"certname":"n3","label":"OS:8.5"},)"
      R"({"certname":"n4"},{"certname":"n5"},{"certname":"n6","label":"OS:9007199254740993"}])");
  // Both queries carry the same clause; without it the added one could open rows for nodes the
  // filter excludes.
  const std::string where =
      R"( { certname in inventory[certname] { facts.os.family in ["RedHat", "Debian"] } })";
  EXPECT_THAT(Texts(), testing::ElementsAre("nodes[certname, report_timestamp]" + where,
                                            "inventory[certname, facts.os.family]" + where));
}

// The hidden column is appended after the user's own, so facts.os.family stands twice in the query
// text. The one key in the answer fits all three projections when case is ignored. Its value lands
// in the later of the user's columns and still reaches the label.
TEST_F(QueryHandlerTest, HiddenColumnNeverShadowsTheUsersOwn) {
  db_->answers.emplace("inventory",
                       std::string(R"([{"certname":"n1","facts.os.family":"RedHat"}])"));
  EXPECT_EQ(
      Rows({R"({"filter":{"fact_path":"os.family","match":"in","values":["RedHat"],"label":"OS"},
               "query_elements":["inventory.facts.os.family","inventory.Facts.OS.Family"]})"}),
      R"([{"certname":"n1","inventory.Facts.OS.Family":"RedHat","label":"OS:RedHat"}])");
  EXPECT_THAT(Texts(),
              testing::ElementsAre(
                  "inventory[certname, facts.os.family, Facts.OS.Family, facts.os.family]"
                  R"( { certname in inventory[certname] { facts.os.family in ["RedHat"] } })"));
}

// With "=" the label is the bare "OS", without the fact's value, and "in" without a label adds
// nothing. n1 keeps its row although the answer lacks the requested column.
TEST_F(QueryHandlerTest, PlainLabelAndNoLabel) {
  db_->answers.emplace("nodes", std::string(R"([{"certname":"n1"}])"));
  EXPECT_EQ(
      Rows({R"({"filter":{"fact_path":"os.family","match":"=","values":["RedHat"],"label":"OS"},
               "query_elements":["nodes.report_timestamp"]})"}),
      R"([{"certname":"n1","label":"OS"}])");
  EXPECT_EQ(
      Texts().at(0),
      R"(nodes[certname, report_timestamp] { certname in inventory[certname] { facts.os.family = "RedHat" } })");
  EXPECT_EQ(Rows({R"({"filter":{"fact_path":"os.family","match":"in","values":["RedHat"]},
                      "query_elements":["nodes.report_timestamp"]})"}),
            R"([{"certname":"n1"}])");
}

// Merging stops at the border of a parameter object, so n1 appears once for each, in their order.
// The second filter has neither operator nor values and gets the plain label "L".
TEST_F(QueryHandlerTest, EachParameterObjectAddsItsOwnRows) {
  db_->answers.emplace("nodes", std::string(R"([{"certname":"n1","report_timestamp":"t1"}])"));
  EXPECT_EQ(
      Rows(
          {R"({"query_elements":["nodes.report_timestamp"]})",
           R"({"query_elements":["nodes.report_timestamp"],"filter":{"fact_path":"a","label":"L"}})"}),
      R"([{"certname":"n1","nodes.report_timestamp":"t1"},)"
      R"({"certname":"n1","label":"L","nodes.report_timestamp":"t1"}])");
}

// Elements are sifted before the filter is looked at, so "bad path" raises no error once nothing
// is left to query. {} and null count as parameters without elements, and the result is an empty
// list, not null.
TEST_F(QueryHandlerTest, NothingAcceptedMeansNoQueryAndNoFilterCheck) {
  EXPECT_EQ(Rows({R"({"query_elements":["facts","hosts.name"],"filter":{"fact_path":"bad path"}})",
                  R"({})", "null"}),
            "[]");
  EXPECT_TRUE(db_->calls.empty());
  // "x" has no dot and is dropped, so the handler succeeds even without a database.
  QueryCorvaneDBHandler without(nullptr);
  auto r = without.Handle(common::Context::Background(), {Raw(R"({"query_elements":["x"]})")});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Response.Bytes(), "[]");
}

// Malformed parameters are reported as parse errors; a bad filter, a failed query or an unusable
// answer comes under the "failed to query CorvaneDB: " prefix.
TEST_F(QueryHandlerTest, Errors) {
  db_->answers.emplace("nodes", common::Error("corvanedb query returned status 500"));
  // An answer has to be a list, so a lone object is refused.
  db_->answers.emplace("reports", std::string(R"({"certname":"n1"})"));
  // A number inside the list is an error, unlike a null, which is skipped.
  db_->answers.emplace("events", std::string(R"([1])"));
  struct Case {
    std::vector<std::string_view> params;
    std::string want;
  };
  // In the last case the first object succeeds with no rows, yet the failure of the second fails
  // the whole call and no partial result comes back.
  const std::vector<Case> cases = {
      {{}, "no parameters provided"},
      {{R"("text")"}, "failed to parse parameters: "},
      {{R"({"query_elements":"nodes.x"})"}, "failed to parse parameters: "},
      {{R"({"query_elements":[1]})"}, "failed to parse parameters: "},
      {{R"({"credentials":{"token":5}})"}, "failed to parse parameters: "},
      {{R"({"query_elements":["nodes.x"]})"},
       "failed to query CorvaneDB: corvanedb query returned status 500"},
      {{R"({"query_elements":["reports.x"]})"},
       "failed to query CorvaneDB: failed to parse query results: "},
      {{R"({"query_elements":["events.x"]})"},
       "failed to query CorvaneDB: failed to parse query results: "},
      {{R"({"query_elements":["facts.x"],"filter":{"match":"="}})"},
       "failed to query CorvaneDB: filter.fact_path is required when filter is provided"},
      {{R"({"query_elements":["facts.x"],"filter":{"fact_path":"a","match":"=","values":["1","2"]}})"},
       R"(failed to query CorvaneDB: "=" operator requires exactly one value, got 2)"},
      {{R"({"query_elements":["facts.x"]})", R"({"query_elements":["nodes.x"]})"},
       "failed to query CorvaneDB: corvanedb query returned status 500"},
  };
  // back() needs a non-empty text, which each case has.
  for (const auto& c : cases) {
    // A text ending in a blank is the start of the error, else all of it.
    const testing::Matcher<const std::string&> text =
        c.want.back() == ' ' ? testing::Matcher<const std::string&>(StartsWith(c.want))
                             : testing::Matcher<const std::string&>(c.want);
    EXPECT_THAT(Run(c.params), HasErrorText(text));
  }
  // An accepted element needs a query, so here the null client does become an error.
  QueryCorvaneDBHandler without(nullptr);
  auto r =
      without.Handle(common::Context::Background(), {Raw(R"({"query_elements":["nodes.x"]})")});
  EXPECT_THAT(r, HasErrorText("failed to query CorvaneDB: no inventory database configured"));
  // The cause has to stay in the error chain, so that callers can recognise it without comparing
  // texts.
  EXPECT_THAT(r, WrapsError(ErrNoDatabase()));
}

// Thousands of rows from two answers against a plain model of the merge
// (parsed trees, rows in a map): names seen again, written with escapes or
// outside ASCII, keys in another case, missing and null facts, objects
// without a name.
TEST_F(QueryHandlerTest, ManyRowsComeOutAsTheModelMergesThem) {
  using Json = nlohmann::json;
  // A fixed seed gives the same rows on each run, so a failure can be repeated.
  std::uint32_t seed = 7;
  // Unsigned arithmetic wraps by definition, which the generator relies on. The shift drops the
  // low bits, whose cycles are short with a power-of-two modulus. n must not be zero.
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  auto name = [](std::uint32_t i) { return "node-" + std::to_string(i) + ".example.test"; };
  // A name as the database may write it: plain, with an escape, or not ASCII.
  auto written = [&name](std::uint32_t i, bool escaped) -> std::string {
    if (escaped && i % 7 == 3) return "\"\\u006e" + name(i).substr(1) + "\"";
    // A number such as 143 meets both conditions (143 % 7 = 3, 143 % 23 = 5), so the draw decides
    // which of two distinct names it gets. The model copes because it goes by the parsed name.
    if (i % 23 == 5) return "\"n\u00f6de-" + std::to_string(i) + "\"";
    return "\"" + name(i) + "\"";
  };
  const std::vector<std::string> families = {R"("RedHat")", R"("Debian")", "8", "null", "true"};
  std::string inventory = "[";
  std::string nodes = "[";
  // Even turns feed inventory and odd ones nodes, 3000 each. Drawing from 2500 numbers makes names
  // recur within an answer and across both.
  for (int i = 0; i < 6000; ++i) {
    const std::uint32_t n = next(2500);
    const bool inv = i % 2 == 0;
    std::string& out = inv ? inventory : nodes;
    // The text starts as "[", so a length above one means an object is already there and a comma
    // is due.
    if (out.size() > 1) out += ",";
    // About one object in fifty has no certname and must leave no trace in the result.
    if (next(50) == 0) {
      out += R"({"facts.os.family":"RedHat"})";
      continue;
    }
    out += R"({"certname":)" + written(n, next(2) == 0);
    if (inv) {
      // About a tenth of the objects lack the fact. The key's capitals differ from the projection,
      // so only matching without case finds it.
      if (next(10) != 0) out += R"(,"Facts.OS.Family":)" + families[next(5)];
      out += R"(,"facts.os.release.major":)" + std::to_string(next(10));
    } else {
      out += R"(,"Latest_Report_Status":"s)" + std::to_string(next(3)) + R"(","other":[1])";
    }
    out += "}";
  }
  inventory += "]";
  nodes += "]";
  db_->answers.emplace("inventory", inventory);
  db_->answers.emplace("nodes", nodes);

  // The model.
  std::vector<std::string> order;
  // The map sorts by name, so first appearance, which decides the row order, is kept apart in
  // order.
  std::map<std::string, Json> rows;
  // inventory comes first because its element is listed first in the request below. The
  // projections are in lower case, as they are compared with lowered keys. "_filter" stands for
  // the hidden label column.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
      answers = {{inventory,
                  {{"facts.os.release.major", "inventory.facts.os.release.major"},
                   {"facts.os.family", "_filter"}}},
                 {nodes, {{"latest_report_status", "nodes.latest_report_status"}}}};
  for (const auto& [answer, columns] : answers) {
    for (const auto& obj : Json::parse(answer)) {
      if (!obj.contains("certname")) continue;
      const std::string certname = obj["certname"].get<std::string>();
      // Only the first sight of a name inserts, so each certname enters order once.
      if (rows.emplace(certname, Json{{"certname", certname}}).second) order.push_back(certname);
      for (const auto& [key, value] : obj.items()) {
        for (const auto& [projection, element] : columns) {
          // A later value replaces an earlier one, even when the later one is null.
          if (common::ToLower(key) == projection) rows[certname][element] = value;
        }
      }
    }
  }
  Json want = Json::array();
  for (const auto& certname : order) {
    Json row = rows[certname];
    if (row.contains("_filter")) {
      const Json fact = row["_filter"];
      // A string goes in bare and other values as JSON: 8 gives "OS:8", true gives "OS:true". A
      // null gives no label.
      if (!fact.is_null())
        row["label"] = "OS:" + (fact.is_string() ? fact.get<std::string>() : fact.dump());
      // Removed for a null fact too, since the hidden column must not show in the row.
      row.erase("_filter");
    }
    want.push_back(row);
  }
  // Keeps the comparison from passing on a handful of rows if the generator goes wrong.
  ASSERT_GT(want.size(), 1500u);

  // Exact text can be compared because nlohmann's default object sorts its keys and the generated
  // values dump just as they were written.
  EXPECT_EQ(
      Rows({R"({"filter":{"fact_path":"os.family","match":"in","values":["RedHat"],"label":"OS"},
                      "query_elements":["inventory.facts.os.release.major","nodes.latest_report_status"]})"}),
      want.dump());
}

// An answer may nest as deep as a JSON document from outside may; one level
// more would put it past the limit in the result, which is refused then
// rather than written.
TEST_F(QueryHandlerTest, ValuesNestingTooDeepForTheResultFailTheCall) {
  // deep(3) gives "[[[]]]", three levels.
  const auto deep = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  const std::size_t most = common::kMaxJsonDepth - 2;  // inside the answer's list and object
  // With its list and object this answer is one level below the limit, which leaves room for the
  // level the response adds.
  db_->answers.emplace("nodes", R"([{"certname":"n1","x":)" + deep(most - 1) + "}]");
  auto r = Run({R"({"query_elements":["nodes.x"]})"});
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(common::JsonNestsDeeperThan(Marshal(*r).Bytes()));

  // emplace would keep the earlier answer, so the entry is overwritten. The new answer sits
  // exactly at the limit and parses; only the finished response is too deep.
  db_->answers.insert_or_assign("nodes", R"([{"certname":"n1","x":)" + deep(most) + "}]");
  EXPECT_THAT(Run({R"({"query_elements":["nodes.x"]})"}),
              HasErrorText("failed to marshal response: invalid JSON: " +
                           std::string(common::kJsonTooDeep)));
}

}  // namespace
}  // namespace adapter::capability
