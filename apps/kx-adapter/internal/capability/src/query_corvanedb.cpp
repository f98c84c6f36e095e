/*
 * Answers the inventory query by turning each parameter object into database queries and joining
 * their answers into rows by certname. Handle decodes the object; QueryWithFilter groups its
 * elements by entity, builds one condition for the whole object and sends one query per group.
 * RowSet merges each answer as it arrives, holding views into the answer texts, and AppendRows
 * writes the finished rows into one list shared by the parameter objects. Reset must come before
 * the first Merge, since it sets the columns that Merge and AppendRows index.
 */
#include "adapter/capability/query_corvanedb.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <regex>
#include <utility>

#include "common/protocol/json_object.hpp"
#include "core/json_depth.hpp"
#include "core/strings.hpp"
#include "core/wrong_kind.hpp"

namespace adapter::capability {
namespace {

using common::protocol::JSONObject;

// The length is spelled out: a name added without raising it fails to compile, while one removed
// without lowering it leaves an empty entry that would match an empty name. Order does not matter
// to the linear search.
constexpr std::array<std::string_view, 14> kEntities = {
    "catalogs",          "edges",    "environments", "events",    "fact_contents",
    "fact_paths",        "facts",    "factsets",     "inventory", "nodes",
    "package_inventory", "packages", "reports",      "resources"};

std::string DecodeText(std::string_view json_string) {
  return common::protocol::DecodeJSONString(json_string);
}

// ---- decoding the parameters

// An item of a list field that is not a string.
common::Error NotAStringItem(std::string_view field, std::string_view value) {
  return common::WrongKind(std::string(field) + " item", "a string",
                           common::JsonKindInWords(common::protocol::JSONKind(value)));
}

// A list of texts; null or absent leaves it empty.
std::optional<common::Error> TextList(const JSONObject& obj, std::string_view key,
                                      std::string_view field, std::vector<std::string>& out) {
  auto v = obj.Find(key);
  if (!v) return std::nullopt;
  auto items = common::protocol::ArrayElements(*v, field);
  if (!items) return items.error();
  for (const auto& item : *items) {
    const auto text = item.Text();
    if (text == "null") {
      // A null item becomes an empty text and keeps its place, so "values":[null] counts as one
      // value when the operators check how many there are.
      out.emplace_back();
    } else if (text.front() == '"') {
      out.push_back(DecodeText(text));
    } else {
      return NotAStringItem(field, text);
    }
  }
  return std::nullopt;
}

struct QueryParams {
  std::string token;
  std::optional<QueryFilter> filter;
  std::vector<std::string> elements;
};

common::Result<QueryParams> DecodeParams(std::string_view text) {
  auto obj = JSONObject::Parse(text, "QueryCorvaneDBParams");
  if (!obj) return obj.error();
  QueryParams p;
  if (auto creds = obj->Find("credentials")) {
    auto c = JSONObject::Parse(*creds, "Credentials");
    if (!c) return c.error();
    if (auto err = c->Text("token", p.token)) return *err;
  }
  // An explicit null means the same as no filter, whereas an empty object is a filter and later
  // fails for want of a fact_path.
  if (auto filter = obj->Find("filter"); filter && *filter != "null") {
    auto f = JSONObject::Parse(*filter, "QueryFilter");
    if (!f) return f.error();
    QueryFilter qf;
    // The four fields are read before the loop starts; if several are wrong, the first in this
    // order is reported.
    for (auto err : {f->Text("fact_path", qf.fact_path), f->Text("match", qf.match),
                     TextList(*f, "values", "field QueryFilter.values", qf.values),
                     f->Text("label", qf.label)}) {
      if (err) return *err;
    }
    p.filter = std::move(qf);
  }
  if (auto err = TextList(*obj, "query_elements", "field QueryCorvaneDBParams.query_elements",
                          p.elements)) {
    return *err;
  }
  return p;
}

// ---- numbers in labels

// The shortest text that reads back as d, as Go's %v writes a float64.
std::string ShortestFloat(double d) {
  std::array<char, 64> buf{};
  // Scientific form gives one layout to take apart: 123.5 comes as "1.235e+02", hence digits
  // "1235" and exponent 2.
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  const std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus is read as part
  // of the number.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exp);
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Exponent form, with at least two exponent digits: 1234567.5 gives "1.2345675e+06" and
  // 0.00001234 gives "1.234e-05".
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int mag = exp < 0 ? -exp : exp;
    out += exp < 0 ? "e-" : "e+";
    if (mag < 10) out += '0';
    return out + std::to_string(mag);
  }
  // Zeros fill the gap after the point: 0.0123 has digits "123" and exponent -2, so one zero goes
  // before them.
  if (exp < 0) {
    return sign + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  }
  const auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0');
  // The exponent plus one is the count of digits before the point: 123.5 splits "1235" after
  // three.
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::string NumberText(std::string_view raw) {
  const char* first = raw.data();
  const char* last = raw.data() + raw.size();
  if (raw.find_first_of(".eE") == std::string_view::npos) {
    // A whole number: its digits as sent, never through a double.
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(first, last, v);
    if (ec == std::errc() && p == last) return std::to_string(v);
    // Beyond the 64-bit range the digits are passed on as sent.
    return std::string(raw);
  }
  double d = 0;
  auto [p, ec] = std::from_chars(first, last, d);
  // A number that a double cannot hold, such as 1e400, is also passed on as sent.
  if (ec != std::errc() || p != last) return std::string(raw);
  // Whole values lose their fraction or exponent: 1.0 gives "1" and 1e3 gives "1000". The upper
  // bound is exclusive because 2^63 does not fit an int64, and converting it would be undefined;
  // 1e20 therefore goes on to ShortestFloat and becomes "1e+20".
  if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return std::to_string(static_cast<std::int64_t>(d));
  }
  return ShortestFloat(d);
}

const std::regex& NamePattern() {
  // Compiled on first use and then shared; C++ makes this initialization happen once even when
  // several threads arrive together.
  static const std::regex pattern("^[a-zA-Z0-9._-]+$");
  return pattern;
}

}  // namespace

const common::Error& ErrNoDatabase() {
  static const common::Error err("no inventory database configured");
  return err;
}

bool IsValidName(std::string_view name) {
  return std::regex_match(name.begin(), name.end(), NamePattern());
}

bool IsValidCVDBEntity(std::string_view name) {
  return std::find(kEntities.begin(), kEntities.end(), name) != kEntities.end();
}

std::vector<EntityGroup> GroupQueryElements(const std::vector<std::string>& elements) {
  std::vector<EntityGroup> groups;
  for (const auto& text : elements) {
    // The first dot splits the element, so the projection may hold dots itself:
    // "inventory.facts.os.family" asks inventory for "facts.os.family". A dot at either end leaves
    // one part empty and the element is skipped.
    const auto dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) continue;
    QueryElement e{text, text.substr(0, dot), text.substr(dot + 1)};
    // Both parts go into the query unquoted, so this check is what keeps other query syntax out of
    // them.
    if (!IsValidCVDBEntity(e.entity) || !IsValidName(e.projection)) continue;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&e](const EntityGroup& group) { return group.entity == e.entity; });
    if (g == groups.end()) {
      groups.push_back({e.entity, {}});
      // push_back may have moved the groups, so the iterator is taken anew.
      g = std::prev(groups.end());
    }
    g->elements.push_back(std::move(e));
  }
  return groups;
}

std::string CVQLEscapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // One pass is enough: a backslash added here is not looked at again, so it is not doubled.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

common::Result<std::string> BuildFilterWhereClause(const QueryFilter* filter) {
  if (filter == nullptr) return std::string();
  if (filter->fact_path.empty()) {
    return common::Error("filter.fact_path is required when filter is provided");
  }
  // The path is written outside quotes, where escaping would not help, so its characters are
  // restricted instead.
  if (!IsValidName(filter->fact_path)) {
    return common::Error("invalid filter.fact_path: " + filter->fact_path);
  }
  const std::string head = "certname in inventory[certname] { facts." + filter->fact_path;
  // Without values the match operator is not looked at, so even an unsupported one is accepted
  // here.
  if (filter->values.empty()) return head + " ~ \".*\" }";
  const auto count = std::to_string(filter->values.size());
  if (filter->match == "=") {
    if (filter->values.size() != 1) {
      return common::Error("\"=\" operator requires exactly one value, got " + count);
    }
    return head + " = \"" + CVQLEscapeString(filter->values[0]) + "\" }";
  }
  if (filter->match == "~") {
    if (filter->values.size() != 1) {
      return common::Error("\"~\" operator requires exactly one value, got " + count);
    }
    return head + " ~ \"" + CVQLEscapeString(filter->values[0]) + "\" }";
  }
  // With fact_path "os.family" and values "a" and "b" the result is: certname in
  // inventory[certname] { facts.os.family in ["a", "b"] }.
  if (filter->match == "in") {
    std::string list;
    for (const auto& v : filter->values) {
      if (!list.empty()) list += ", ";
      list += "\"" + CVQLEscapeString(v) + "\"";
    }
    return head + " in [" + list + "] }";
  }
  return common::Error("unsupported match operator: " + filter->match +
                       " (must be \"=\", \"~\", or \"in\")");
}

std::string BuildCVQLQuery(std::string_view entity, const std::vector<QueryElement>& elements,
                           std::string_view where) {
  // certname is asked for in each query because MergeObject drops objects without it.
  std::string fields = "certname";
  for (const auto& e : elements) fields += ", " + e.projection;
  std::string out = std::string(entity) + "[" + fields + "]";
  if (!where.empty()) out += " { " + std::string(where) + " }";
  return out;
}

std::string LabelValueText(std::string_view json_value) {
  if (json_value.empty()) return {};
  // The first character tells the kind of value, so the text must start without white space.
  switch (json_value.front()) {
    case '"':
      return DecodeText(json_value);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return NumberText(json_value);
    default:
      return std::string(json_value);  // true, false, lists and objects as sent
  }
}

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// True when text goes out as it is written: printable ASCII without quote or
// backslash, which AppendJSONString also writes unchanged.
bool Plain(std::string_view text) {
  // Bytes above ASCII fail either test: as signed char they are negative, and as unsigned char
  // they exceed 0x7e.
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// A member key as written, decoded.
std::string_view KeyText(std::string_view quoted, std::string& scratch) {
  // The result points into quoted or into scratch, so it holds only until the next call with the
  // same scratch.
  if (quoted.find('\\') == std::string_view::npos) return quoted.substr(1, quoted.size() - 2);
  scratch = DecodeText(quoted);
  return scratch;
}

// A row value too deep for the result; Handle reports it as the result's failure.
const common::Error& ErrTooDeep() {
  static const common::Error err("invalid JSON: " + std::string(common::kJsonTooDeep));
  return err;
}

// Values go out one level deeper than they came in (inside the result's
// object); one that reached the limit in its answer would pass it there.
bool TooDeepToSend(std::string_view value) {
  // The three levels are the row object, the list around the rows and the object Marshal adds; a
  // value of depth kMaxJsonDepth - 3 then lands exactly on the limit. Texts and numbers do not
  // nest and skip the scan.
  return (value.front() == '[' || value.front() == '{') &&
         common::JsonNestsDeeperThan(value, common::kMaxJsonDepth - 3);
}

}  // namespace

// Clears the views together with the answers they point into, since either without the other would
// leave dangling rows. Clearing the vectors keeps their capacity, and index_ keeps its size and is
// zeroed, which RowOf reads as empty.
void RowSet::Reset(const std::vector<EntityGroup>& groups) {
  answers_.clear();
  names_.clear();
  raw_names_.clear();
  values_.clear();
  decoded_.clear();
  std::fill(index_.begin(), index_.end(), 0);
  columns_.clear();
  for (const auto& group : groups) {
    for (const auto& e : group.elements) {
      // An element asked for twice gets one column, so its key appears once in a row.
      if (ColumnOf(e.original) != kNone) continue;
      std::string quoted;
      common::protocol::AppendJSONString(quoted, e.original);
      quoted += ':';
      columns_.push_back({e.original, std::move(quoted)});
    }
  }
  // The order the keys of a row go out in: "certname", the columns and
  // "label", ascending.
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  for (std::size_t i = 0; i < columns_.size(); ++i) keys.emplace_back(columns_[i].key, i);
  // The two numbers just past the real columns stand for "certname" and "label". With columns
  // "facts.value" (0) and "nodes.x" (1) they are 2 and 3, and order_ becomes 2, 0, 3, 1. They must
  // not be used to index columns_ or a row's values.
  certname_at_ = columns_.size();
  label_at_ = columns_.size() + 1;
  keys.emplace_back("certname", certname_at_);
  keys.emplace_back("label", label_at_);
  std::sort(keys.begin(), keys.end());
  order_.clear();
  for (const auto& [key, i] : keys) order_.push_back(i);
}

std::size_t RowSet::ColumnOf(std::string_view key) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].key == key) return i;
  }
  return kNone;
}

// Finds the row of a name or adds an empty one, by hashing with linear probing. A new name is
// stored as a view, so its text must outlive the row: it has to lie in answers_ or decoded_.
std::size_t RowSet::RowOf(std::string_view name) {
  const std::size_t hash = std::hash<std::string_view>{}(name);
  // Keeps the table at most half full, so a probe always meets an empty slot and ends. With 64
  // slots the 33rd row triggers growth to 128. Sizes stay powers of two, which the mask needs.
  if (index_.size() < 2 * (names_.size() + 1)) {
    // Grows the table and places the rows again.
    index_.assign(std::max<std::size_t>(64, index_.size() * 2), 0);
    const std::size_t mask = index_.size() - 1;
    for (std::size_t r = 0; r < names_.size(); ++r) {
      std::size_t at = std::hash<std::string_view>{}(names_[r]) & mask;
      while (index_[at] != 0) at = (at + 1) & mask;
      index_[at] = static_cast<std::uint32_t>(r + 1);
    }
  }
  const std::size_t mask = index_.size() - 1;
  std::size_t at = hash & mask;
  for (; index_[at] != 0; at = (at + 1) & mask) {
    const std::size_t r = index_[at] - 1;
    if (names_[r] == name) return r;
  }
  // Row numbers are stored plus one, because 0 marks an empty slot.
  index_[at] = static_cast<std::uint32_t>(names_.size() + 1);
  names_.push_back(name);
  raw_names_.emplace_back();
  // The new views have null data, meaning no value was received; a JSON null is a view of the text
  // "null" and is written out. The resize may move the array, so pointers into values_ must be
  // taken after RowOf.
  values_.resize(values_.size() + columns_.size());
  return names_.size() - 1;
}

void RowSet::MergeObject() {
  // The certname: the last member named exactly so.
  std::string scratch;
  std::optional<std::string_view> raw;
  for (const auto& [key, value] : members_) {
    if (KeyText(key, scratch) == "certname") raw = value;
  }
  // An object whose certname is missing or not a text belongs to no row and is skipped without an
  // error.
  if (!raw || raw->front() != '"') return;
  std::string_view name;
  const bool plain = raw->find('\\') == std::string_view::npos;
  if (plain) {
    name = raw->substr(1, raw->size() - 2);
  } else {
    // Each decoded name has its own allocation, so views of it survive the growth of decoded_.
    decoded_.push_back(std::make_unique<std::string>(DecodeText(*raw)));
    name = *decoded_.back();
  }
  if (name.empty()) return;
  const std::size_t before = names_.size();
  const std::size_t row = RowOf(name);
  // RowOf returns the old row count exactly when it added a row. The written form is kept only if
  // it can go out unchanged; an empty view makes AppendRows encode the name instead.
  if (row == before) {
    raw_names_[row] = plain && Plain(name) ? *raw : std::string_view();
  } else if (!plain) {
    decoded_.pop_back();  // the row keeps the name it was first seen under
  }
  std::string_view* values = values_.data() + row * columns_.size();
  for (const auto& [key, value] : members_) {
    const std::string_view k = KeyText(key, scratch);
    // Keys match projections regardless of case, unlike certname above. Later values overwrite
    // earlier ones, both within an object and between objects with the same certname, so the last
    // one received stays.
    auto t = std::find_if(targets_.begin(), targets_.end(), [k](const Target& target) {
      return common::EqualFold(target.projection, k);
    });
    if (t == targets_.end()) continue;
    if (t->element != kNone) values[t->element] = value;
    if (t->hidden != kNone) values[t->hidden] = value;
  }
}

common::Status RowSet::Merge(std::string answer, const std::vector<QueryElement>& elements) {
  // Lower-cased projection to the columns it fills: the user's element (the
  // later of two that differ only in case) and, apart from it, the filter's
  // hidden column, so that neither shadows the other.
  targets_.clear();
  for (const auto& e : elements) {
    auto t = std::find_if(targets_.begin(), targets_.end(), [&e](const Target& c) {
      return common::EqualFold(c.projection, e.projection);
    });
    if (t == targets_.end()) {
      // One target can fill two columns: when the user asks for "inventory.facts.os.family" and
      // the filter is on "os.family", both read the same member, and each column gets its value.
      t = targets_.insert(targets_.end(), Target{e.projection, kNone, kNone});
    }
    (e.original == kFilterFactValue ? t->hidden : t->element) = ColumnOf(e.original);
  }

  struct Reader final : common::protocol::ObjectMembers {
    explicit Reader(RowSet& set) : rows(set) {}
    void Member(std::string_view key, std::string_view value) override {
      rows.members_.emplace_back(key, value);
    }
    void End() override {
      // Merging waits for the end of the object because certname may come after the members that
      // belong to its row.
      rows.MergeObject();
      rows.members_.clear();
    }
    RowSet& rows;
  } reader(*this);
  // The answer is stored before it is read, as the views handed to Member must point into the
  // lasting copy.
  answers_.push_back(std::move(answer));
  // A read that failed midway may have left members behind, and they must not join the next
  // object.
  members_.clear();
  if (auto err =
          common::protocol::ReadArrayOfObjects(answers_.back(), "results", "result", reader)) {
    return common::Wrap("failed to parse query results", *err);
  }
  return {};
}

bool RowSet::AppendRows(std::string& out, const QueryFilter* filter,
                        bool label_carries_value) const {
  // The hidden column exists only when the label carries the value; otherwise kNone equals no
  // column number and hides nothing.
  const std::size_t hidden = label_carries_value ? ColumnOf(kFilterFactValue) : kNone;
  std::string label;
  const bool fixed_label = !label_carries_value && filter != nullptr && !filter->label.empty();
  if (fixed_label) common::protocol::AppendJSONString(label, filter->label);
  const std::size_t width = columns_.size();
  for (std::size_t row = 0; row < names_.size(); ++row) {
    const std::string_view* values = values_.data() + row * width;
    // out already holds the opening bracket from Handle, so a length above 1 means a row precedes
    // this one.
    if (out.size() > 1) out += ',';
    out += '{';
    bool first = true;
    auto key = [&out, &first](std::string_view quoted_key) {
      if (!first) out += ',';
      first = false;
      out += quoted_key;
    };
    for (const std::size_t c : order_) {
      if (c == certname_at_) {
        key(R"("certname":)");
        // A stored written form includes its quotes and can be copied directly.
        if (!raw_names_[row].empty()) {
          out += raw_names_[row];
        } else {
          common::protocol::AppendJSONString(out, names_[row]);
        }
      } else if (c == label_at_) {
        if (fixed_label) {
          key(R"("label":)");
          // A node whose filter value is missing or null gets no label. For label "os" and value
          // "Debian" the text is "os:Debian".
          out += label;
        } else if (hidden != kNone && values[hidden].data() != nullptr &&
                   values[hidden] != "null") {
          key(R"("label":)");
          common::protocol::AppendJSONString(out,
                                             filter->label + ":" + LabelValueText(values[hidden]));
        }
      } else if (c != hidden && values[c].data() != nullptr) {
        // Returning here leaves a half-written row in out, so the caller has to discard it.
        if (TooDeepToSend(values[c])) return false;
        key(columns_[c].quoted_key);
        out += values[c];
      }
    }
    out += '}';
  }
  return true;
}

common::Status QueryCorvaneDBHandler::QueryWithFilter(const common::Context& ctx,
                                                      const QueryFilter* filter,
                                                      const std::vector<std::string>& elements,
                                                      std::string_view token,
                                                      std::string& out) const {
  auto groups = GroupQueryElements(elements);
  // When no element is accepted, no rows are added and no error is given, even if the filter is
  // invalid or there is no database.
  if (groups.empty()) return {};

  auto where = BuildFilterWhereClause(filter);
  if (!where) return where.error();

  const bool label_carries_value =
      filter != nullptr && filter->match == "in" && !filter->label.empty();
  // With several allowed values the label must tell which one a node has, so the fact is fetched
  // as an extra column. It is read through inventory, joining that group if the user asked for
  // one; otherwise a group is added, and its nodes get rows even if the other answers lack them.
  if (label_carries_value) {
    auto g = std::find_if(groups.begin(), groups.end(),
                          [](const EntityGroup& group) { return group.entity == "inventory"; });
    if (g == groups.end()) {
      groups.push_back({"inventory", {}});
      g = std::prev(groups.end());
    }
    g->elements.push_back(
        {std::string(kFilterFactValue), "inventory", "facts." + filter->fact_path});
  }

  // Each worker keeps its row buffers from one command to the next; the
  // answers are let go when the call ends.
  thread_local RowSet rows;
  rows.Reset(groups);
  // Runs on each return below, errors included, so this thread does not hold on to the answer
  // texts between calls.
  struct Release {
    ~Release() { rows.Reset({}); }
  } release;
  for (const auto& group : groups) {
    // Tested this late so that a bad filter is reported before a missing database.
    if (!client_) return ErrNoDatabase();
    auto answer = client_->Query(ctx, kCVDBQueryPath,
                                 BuildCVQLQuery(group.entity, group.elements, *where), token);
    if (!answer) return answer.error();
    if (auto merged = rows.Merge(std::move(*answer), group.elements); !merged) {
      return merged.error();
    }
  }
  if (!rows.AppendRows(out, filter, label_carries_value)) return ErrTooDeep();
  return {};
}

common::Result<Response> QueryCorvaneDBHandler::Handle(const common::Context& ctx,
                                                       const Parameters& parameters) const {
  if (parameters.empty()) return common::Error("no parameters provided");
  std::string list = "[";
  // Rows of different parameter objects are listed one after another and not merged, so a certname
  // can occur more than once. An error in one object ends the call and drops the rows gathered so
  // far.
  for (const auto& p : parameters) {
    auto params = DecodeParams(p.Text());
    if (!params) return common::Wrap("failed to parse parameters", params.error());
    auto queried = QueryWithFilter(ctx, params->filter ? &*params->filter : nullptr,
                                   params->elements, params->token, list);
    // ErrTooDeep concerns the result and not the query, so it is told apart here and reported as a
    // marshalling failure.
    if (!queried && queried.error().Is(ErrTooDeep())) {
      return common::Wrap("failed to marshal response", queried.error());
    }
    if (!queried) return common::Wrap("failed to query CorvaneDB", queried.error());
  }
  list += ']';
  // Written from checked values and strings only: JSON already.
  return Response{{"SUCCESS"}, common::protocol::RawJSON::Assembled(std::move(list))};
}

std::shared_ptr<QueryCorvaneDBHandler> NewQueryCorvaneDBHandler(
    std::shared_ptr<const corvanedb::Client> client) {
  return std::make_shared<QueryCorvaneDBHandler>(std::move(client));
}

}  // namespace adapter::capability
