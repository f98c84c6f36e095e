#pragma once

// The inventory query: a table of nodes built from one database query per
// entity, merged into one row per certname.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/capability/capability.hpp"
#include "adapter/corvanedb/corvanedb.hpp"

namespace adapter::capability {

inline constexpr std::string_view kQueryCorvaneDB = "query_corvanedb";
inline constexpr std::string_view kCVDBQueryPath = "/cvdb/query/v4";
// The column that carries the filter's fact value to the label; never part
// of a returned row.
inline constexpr std::string_view kFilterFactValue = "_filter_fact_value";

// The error of a step that needs the database when the adapter has none.
const common::Error& ErrNoDatabase();  // "no inventory database configured"

struct QueryFilter {
  std::string fact_path;
  std::string match;
  std::vector<std::string> values;
  std::string label;
};

// One accepted query element.
struct QueryElement {
  std::string original;  // as the user wrote it: the row's key
  std::string entity;
  std::string projection;
};

// Elements of one entity, in the order asked.
struct EntityGroup {
  std::string entity;
  std::vector<QueryElement> elements;
};

// True when the whole text is one or more ASCII letters, digits, '.', '_' or '-'.
[[nodiscard]] bool IsValidName(std::string_view name);
[[nodiscard]] bool IsValidCVDBEntity(std::string_view name);

// The accepted elements grouped by entity, groups in order of first use;
// elements without "entity.projection" form, with an unknown entity or a
// projection outside the name pattern are skipped.
[[nodiscard]] std::vector<EntityGroup> GroupQueryElements(const std::vector<std::string>& elements);

// Every backslash doubled, then every double quote preceded by a backslash.
[[nodiscard]] std::string CVQLEscapeString(std::string_view text);

// The condition text of the filter ("" without one), or the filter's error.
[[nodiscard]] common::Result<std::string> BuildFilterWhereClause(const QueryFilter* filter);

// entity[certname, p1, p2] or entity[certname, p1, p2] { where }.
[[nodiscard]] std::string BuildCVQLQuery(std::string_view entity,
                                         const std::vector<QueryElement>& elements,
                                         std::string_view where);

// A value as it is written after "label:" (the value is JSON as the database
// sent it): texts unchanged, booleans as true/false, whole numbers with all
// their digits, other numbers in the shortest form that reads back the same
// (exponent form below 1e-4 and from 1e6 on), other values as sent.
[[nodiscard]] std::string LabelValueText(std::string_view json_value);

// Rows by certname, built up from the answers of one parameter object's
// queries. Values are kept as the database wrote them.
class RowSet {
 public:
  // Merges one answer (a JSON list of objects) into the rows; elements are
  // the group the query asked for. Error: failed to parse query results: ...
  [[nodiscard]] common::Status Merge(std::string_view answer,
                                     const std::vector<QueryElement>& elements);

  struct Row {
    std::string certname;
    // Element text (or kFilterFactValue) to the value's JSON text.
    std::map<std::string, std::string, std::less<>> values;
    std::optional<std::string> label;
  };
  [[nodiscard]] std::vector<Row>& Rows() { return rows_; }

  // A row as JSON, keys in ascending order.
  [[nodiscard]] static std::string Encode(const Row& row);

 private:
  std::vector<Row> rows_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

class QueryCorvaneDBHandler final : public Handler {
 public:
  explicit QueryCorvaneDBHandler(std::shared_ptr<const corvanedb::Client> client)
      : client_(std::move(client)) {}

  [[nodiscard]] common::Result<Response> Handle(const common::Context& ctx,
                                                const Parameters& parameters) const override;

 private:
  // The rows of one parameter object, encoded.
  [[nodiscard]] common::Result<std::vector<std::string>> QueryWithFilter(
      const common::Context& ctx, const QueryFilter* filter,
      const std::vector<std::string>& elements, std::string_view token) const;

  std::shared_ptr<const corvanedb::Client> client_;  // none without a database
};

[[nodiscard]] std::shared_ptr<QueryCorvaneDBHandler> NewQueryCorvaneDBHandler(
    std::shared_ptr<const corvanedb::Client> client);

}  // namespace adapter::capability
