#pragma once

// The inventory query: a table of nodes built from one database query per
// entity, merged into one row per certname.

#include <cstdint>
#include <deque>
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
// queries. The set keeps the answers and its rows refer into them: values
// stay as the database wrote them and are never copied before they are
// written out. Its buffers are kept from one parameter object to the next.
class RowSet {
 public:
  // Starts over with the columns of these groups (the filter's hidden column
  // included); the rows and answers of before are dropped.
  void Reset(const std::vector<EntityGroup>& groups);
  // Merges one answer (a JSON list of objects) into the rows; elements are
  // the group the query asked for. Error: failed to parse query results: ...
  [[nodiscard]] common::Status Merge(std::string answer, const std::vector<QueryElement>& elements);

  // Appends each row as a JSON object, keys in ascending order, the objects
  // separated by commas (and one before the first when out holds a row
  // already). With a filter the label goes as the filter says; the hidden
  // column never goes out. False when a value nests too deep to be sent on.
  [[nodiscard]] bool AppendRows(std::string& out, const QueryFilter* filter,
                                bool label_carries_value) const;

 private:
  struct Column {
    std::string key;
    std::string quoted_key;  // "key": as it is written
  };
  [[nodiscard]] std::size_t ColumnOf(std::string_view key) const;
  [[nodiscard]] std::size_t RowOf(std::string_view name);
  void MergeObject();

  // The rows below are views into these; a deque never moves what it holds,
  // so a short answer kept in its string's own buffer stays put too.
  std::deque<std::string> answers_;
  std::vector<Column> columns_;
  // The keys of a row in the order they go out: indexes of columns_, and
  // certname_at_ and label_at_ for "certname" and "label".
  std::vector<std::size_t> order_;
  std::size_t certname_at_ = 0;
  std::size_t label_at_ = 0;
  // Per row: the certname (into an answer, or into decoded_) and its text as
  // written when that is how it goes out; values row by row, one per column.
  std::vector<std::string_view> names_;
  std::vector<std::string_view> raw_names_;
  std::vector<std::string_view> values_;
  std::vector<std::unique_ptr<std::string>> decoded_;  // certnames written with escapes
  std::vector<std::uint32_t> index_;                   // open addressing: row + 1, 0 empty
  // The object being read: its members and the columns each fills.
  std::vector<std::pair<std::string_view, std::string_view>> members_;
  struct Target {
    std::string projection;
    std::size_t element = 0;  // column of the user's element, or npos
    std::size_t hidden = 0;   // column of the hidden one, or npos
  };
  std::vector<Target> targets_;
};

class QueryCorvaneDBHandler final : public Handler {
 public:
  explicit QueryCorvaneDBHandler(std::shared_ptr<const corvanedb::Client> client)
      : client_(std::move(client)) {}

  [[nodiscard]] common::Result<Response> Handle(const common::Context& ctx,
                                                const Parameters& parameters) const override;

 private:
  // Appends the rows of one parameter object to out (see RowSet::AppendRows).
  [[nodiscard]] common::Status QueryWithFilter(const common::Context& ctx,
                                               const QueryFilter* filter,
                                               const std::vector<std::string>& elements,
                                               std::string_view token, std::string& out) const;

  std::shared_ptr<const corvanedb::Client> client_;  // none without a database
};

[[nodiscard]] std::shared_ptr<QueryCorvaneDBHandler> NewQueryCorvaneDBHandler(
    std::shared_ptr<const corvanedb::Client> client);

}  // namespace adapter::capability
