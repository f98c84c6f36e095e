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
#include "core/strings.hpp"
#include "core/wrong_kind.hpp"

namespace adapter::capability {
namespace {

using common::protocol::JSONObject;

constexpr std::array<std::string_view, 14> kEntities = {
    "catalogs",          "edges",    "environments", "events",    "fact_contents",
    "fact_paths",        "facts",    "factsets",     "inventory", "nodes",
    "package_inventory", "packages", "reports",      "resources"};

std::string Quoted(std::string_view s) { return common::protocol::JSONString(s); }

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
  if (auto filter = obj->Find("filter"); filter && *filter != "null") {
    auto f = JSONObject::Parse(*filter, "QueryFilter");
    if (!f) return f.error();
    QueryFilter qf;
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
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  const std::string_view exp_text = sci.substr(e + 1);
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
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int mag = exp < 0 ? -exp : exp;
    out += exp < 0 ? "e-" : "e+";
    if (mag < 10) out += '0';
    return out + std::to_string(mag);
  }
  if (exp < 0) {
    return sign + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  }
  const auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0');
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
    return std::string(raw);
  }
  double d = 0;
  auto [p, ec] = std::from_chars(first, last, d);
  if (ec != std::errc() || p != last) return std::string(raw);
  if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return std::to_string(static_cast<std::int64_t>(d));
  }
  return ShortestFloat(d);
}

const std::regex& NamePattern() {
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
    const auto dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) continue;
    QueryElement e{text, text.substr(0, dot), text.substr(dot + 1)};
    if (!IsValidCVDBEntity(e.entity) || !IsValidName(e.projection)) continue;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&e](const EntityGroup& group) { return group.entity == e.entity; });
    if (g == groups.end()) {
      groups.push_back({e.entity, {}});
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
  if (!IsValidName(filter->fact_path)) {
    return common::Error("invalid filter.fact_path: " + filter->fact_path);
  }
  const std::string head = "certname in inventory[certname] { facts." + filter->fact_path;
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
  std::string fields = "certname";
  for (const auto& e : elements) fields += ", " + e.projection;
  std::string out = std::string(entity) + "[" + fields + "]";
  if (!where.empty()) out += " { " + std::string(where) + " }";
  return out;
}

std::string LabelValueText(std::string_view json_value) {
  if (json_value.empty()) return {};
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

common::Status RowSet::Merge(std::string_view answer, const std::vector<QueryElement>& elements) {
  auto objects = JSONObject::ParseArray(answer, "results", "result");
  if (!objects) return common::Wrap("failed to parse query results", objects.error());

  // Lower-cased projection to the keys it fills: the user's element (the
  // later of two that differ only in case) and, apart from it, the filter's
  // hidden column, so that neither shadows the other. A handful of columns:
  // a list read without building lower-cased copies of every key.
  struct Target {
    std::string projection;
    std::optional<std::string> element;
    bool filter_value = false;
  };
  std::vector<Target> columns;
  for (const auto& e : elements) {
    auto t = std::find_if(columns.begin(), columns.end(), [&e](const Target& c) {
      return common::EqualFold(c.projection, e.projection);
    });
    if (t == columns.end()) t = columns.insert(columns.end(), Target{e.projection, {}, false});
    if (e.original == kFilterFactValue) {
      t->filter_value = true;
    } else {
      t->element = e.original;
    }
  }

  for (const auto& obj : *objects) {
    std::optional<std::string_view> certname;
    for (const auto& m : obj.Members()) {
      if (m.key == "certname") certname = m.value;
    }
    if (!certname || certname->front() != '"') continue;
    std::string name = DecodeText(*certname);
    if (name.empty()) continue;

    auto [it, fresh] = index_.try_emplace(name, rows_.size());
    if (fresh) rows_.push_back(Row{std::move(name), {}, std::nullopt});
    Row& row = rows_[it->second];
    for (const auto& m : obj.Members()) {
      auto col = std::find_if(columns.begin(), columns.end(), [&m](const Target& c) {
        return common::EqualFold(c.projection, m.key);
      });
      if (col == columns.end()) continue;
      if (col->element) row.values[*col->element] = std::string(m.value);
      if (col->filter_value) row.values[std::string(kFilterFactValue)] = m.value;
    }
  }
  return {};
}

std::string RowSet::Encode(const Row& row) {
  // Hundreds of rows an answer: one buffer each, no text built twice.
  const std::string certname = Quoted(row.certname);
  const std::string label = row.label ? Quoted(*row.label) : std::string();
  std::vector<std::pair<std::string_view, std::string_view>> members;
  members.reserve(row.values.size() + 2);
  members.emplace_back("certname", certname);
  for (const auto& [key, value] : row.values) members.emplace_back(key, value);
  if (row.label) members.emplace_back("label", label);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t size = 2;
  for (const auto& [key, value] : members) size += key.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += '{';
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    common::protocol::AppendJSONString(out, key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

common::Result<std::vector<std::string>> QueryCorvaneDBHandler::QueryWithFilter(
    const common::Context& ctx, const QueryFilter* filter, const std::vector<std::string>& elements,
    std::string_view token) const {
  auto groups = GroupQueryElements(elements);
  if (groups.empty()) return std::vector<std::string>();

  auto where = BuildFilterWhereClause(filter);
  if (!where) return where.error();

  const bool label_carries_value =
      filter != nullptr && filter->match == "in" && !filter->label.empty();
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

  RowSet rows;
  for (const auto& group : groups) {
    if (!client_) return ErrNoDatabase();
    auto answer = client_->Query(ctx, kCVDBQueryPath,
                                 BuildCVQLQuery(group.entity, group.elements, *where), token);
    if (!answer) return answer.error();
    if (auto merged = rows.Merge(*answer, group.elements); !merged) return merged.error();
  }

  std::vector<std::string> out;
  out.reserve(rows.Rows().size());
  for (auto& row : rows.Rows()) {
    if (label_carries_value) {
      auto v = row.values.find(kFilterFactValue);
      if (v != row.values.end()) {
        if (v->second != "null") row.label = filter->label + ":" + LabelValueText(v->second);
        row.values.erase(v);
      }
    } else if (filter != nullptr && !filter->label.empty()) {
      row.label = filter->label;
    }
    out.push_back(RowSet::Encode(row));
  }
  return out;
}

common::Result<Response> QueryCorvaneDBHandler::Handle(const common::Context& ctx,
                                                       const Parameters& parameters) const {
  if (parameters.empty()) return common::Error("no parameters provided");
  std::string list = "[";
  for (const auto& p : parameters) {
    auto params = DecodeParams(p.Text());
    if (!params) return common::Wrap("failed to parse parameters", params.error());
    auto rows = QueryWithFilter(ctx, params->filter ? &*params->filter : nullptr, params->elements,
                                params->token);
    if (!rows) return common::Wrap("failed to query CorvaneDB", rows.error());
    for (const auto& row : *rows) {
      if (list.size() > 1) list += ',';
      list += row;
    }
  }
  list += ']';
  auto encoded = common::protocol::RawJSON::From(std::move(list));
  if (!encoded) return common::Wrap("failed to marshal response", encoded.error());
  return Response{{"SUCCESS"}, std::move(*encoded)};
}

std::shared_ptr<QueryCorvaneDBHandler> NewQueryCorvaneDBHandler(
    std::shared_ptr<const corvanedb::Client> client) {
  return std::make_shared<QueryCorvaneDBHandler>(std::move(client));
}

}  // namespace adapter::capability
