/*
 * Builds a repeatable table of nodes and answers a small query language over such tables. A query
 * string is cut into tokens, parsed by recursive descent into a Query with an optional tree of
 * conditions, then run over the table: each node, or each single fact for the facts entity,
 * becomes a candidate that is tested against the tree and projected to a JSON row. The first
 * lexing or parsing error ends the work and is reported as text, so rows are produced solely for a
 * query that parsed to its end. Candidates point into the caller's nodes and own nothing.
 */
#include "testsupport/inventory.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <utility>

namespace testsupport {
namespace {

using Json = nlohmann::ordered_json;

// ---- generation

std::vector<InventoryNode> Generate(std::size_t count) {
  static const char* const kFamilies[] = {"RedHat", "Debian", "windows"};
  static const char* const kStatuses[] = {"unchanged", "changed", "failed"};
  std::vector<InventoryNode> nodes;
  nodes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "node-%04zu.example.test", i + 1);
    InventoryNode n;
    n.certname = name;
    const std::string family = kFamilies[i % 3];
    n.facts["os"] = {{"family", family}, {"release", {{"major", std::to_string(7 + i % 3)}}}};
    n.facts["processors"] = {{"count", 2 << (i % 4)}};
    n.facts["memorysize_mb"] = 2048 * (1 + i % 8);
    n.facts["is_virtual"] = i % 2 == 0;
    n.facts["kx_version"] = "2023.8.1";
    char stamp[32];
    // Index 61 gives 10:01:01. Both parts wrap at 60, so timestamps repeat after 3600 nodes.
    std::snprintf(stamp, sizeof stamp, "2026-05-01T10:%02zu:%02zu.000Z", (i / 60) % 60, i % 60);
    n.fields["report_timestamp"] = stamp;
    n.fields["latest_report_status"] = kStatuses[i % 3];
    n.fields["catalog_environment"] = "production";
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// ---- lexer

enum class Tok { kIdent, kString, kPunct, kEnd };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // identifiers and punctuation as written, strings decoded
};

// The dot belongs to the set so that a path such as facts.os.family arrives as one token. The
// words "and" and "in" are also plain identifiers; the parser tells them apart by position.
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '*';
}

// Returns nullopt with error set on a bad character or an open string.
std::optional<std::vector<Token>> Lex(std::string_view s, std::string& error) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '"') {
      std::string text;
      ++i;
      for (;;) {
        if (i >= s.size()) {
          error = "unterminated string";
          return std::nullopt;
        }
        if (s[i] == '\\') {
          if (i + 1 >= s.size()) {
            error = "unterminated string";
            return std::nullopt;
          }
          // A backslash is dropped and the next character kept as it is, whatever it is. A regular
          // expression therefore needs its backslashes doubled: "\\d" in the query yields \d,
          // while "\d" yields a plain d.
          text += s[i + 1];
          i += 2;
        } else if (s[i] == '"') {
          ++i;
          break;
        } else {
          text += s[i++];
        }
      }
      out.push_back({Tok::kString, std::move(text)});
    } else if (c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == '=' || c == '~') {
      out.push_back({Tok::kPunct, std::string(1, c)});
      ++i;
    } else if (IsIdentChar(c)) {
      std::size_t start = i;
      while (i < s.size() && IsIdentChar(s[i])) ++i;
      out.push_back({Tok::kIdent, std::string(s.substr(start, i - start))});
    } else {
      error = std::string("unexpected character '") + c + "'";
      return std::nullopt;
    }
  }
  // This end marker lets the parser look at the current token without a bounds check.
  out.push_back({Tok::kEnd, {}});
  return out;
}

// ---- syntax

struct Condition {
  // A comparison, or a subquery on the inventory (sub set), or a conjunction.
  enum class Kind { kCompare, kInInventory, kAnd } kind = Kind::kCompare;
  std::string field;
  std::string op;  // "=", "~", "in"
  // One entry for = and ~, one or more for a list after in.
  std::vector<std::string> values;
  std::regex pattern;                             // "~"
  // Holds two or more terms, since a lone term is returned without a wrapper.
  std::vector<std::unique_ptr<Condition>> terms;  // kAnd
  std::unique_ptr<Condition> sub;                 // kInInventory
};

struct Query {
  std::string entity;
  std::vector<std::string> fields;
  // Null when the query has no braces; every candidate then passes.
  std::unique_ptr<Condition> where;
};

// Looks one token ahead and never steps back: a mismatch after tokens were consumed fails the
// whole query. Needs a token list that ends in kEnd.
class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

  std::optional<Query> ParseQuery(std::string& error) {
    Query q;
    if (!Ident(q.entity) || !Punct("[")) return Fail(error, "expected entity[fields]");
    // A comma must be followed by another name, so an empty list and a trailing comma both fail.
    do {
      std::string f;
      if (!Ident(f)) return Fail(error, "expected a field name");
      q.fields.push_back(std::move(f));
    } while (Punct(","));
    if (!Punct("]")) return Fail(error, "expected ]");
    if (Punct("{")) {
      q.where = ParseAnd(error);
      // ParseAnd has already filled in error.
      if (!q.where) return std::nullopt;
      if (!Punct("}")) return Fail(error, "expected }");
    }
    // Without this check "nodes[a] extra" would pass as "nodes[a]".
    if (Peek().kind != Tok::kEnd) return Fail(error, "unexpected text after the query");
    return q;
  }

 private:
  std::unique_ptr<Condition> ParseAnd(std::string& error) {
    auto first = ParseTerm(error);
    if (!first) return nullptr;
    if (!(Peek().kind == Tok::kIdent && Peek().text == "and")) return first;
    auto all = std::make_unique<Condition>();
    all->kind = Condition::Kind::kAnd;
    all->terms.push_back(std::move(first));
    while (Peek().kind == Tok::kIdent && Peek().text == "and") {
      ++pos_;
      auto next = ParseTerm(error);
      if (!next) return nullptr;
      all->terms.push_back(std::move(next));
    }
    return all;
  }

  // Parses one comparison or one subquery. A subquery calls back into ParseAnd, so conditions
  // nest.
  std::unique_ptr<Condition> ParseTerm(std::string& error) {
    auto c = std::make_unique<Condition>();
    if (!Ident(c->field)) return FailPtr(error, "expected a field in the condition");
    if (Punct("=")) {
      c->op = "=";
    } else if (Punct("~")) {
      c->op = "~";
    } else if (Peek().kind == Tok::kIdent && Peek().text == "in") {
      ++pos_;
      c->op = "in";
    } else {
      return FailPtr(error, "expected =, ~ or in");
    }
    // The token after in picks the form: an identifier starts a subquery, anything else has to be
    // a bracketed list of strings.
    if (c->op == "in" && Peek().kind == Tok::kIdent) {
      // certname in inventory[certname] { ... }
      std::string entity, field;
      if (!Ident(entity) || entity != "inventory" || !Punct("[") || !Ident(field) ||
          field != "certname" || !Punct("]") || !Punct("{")) {
        return FailPtr(error, "only certname in inventory[certname] { ... } is understood");
      }
      c->kind = Condition::Kind::kInInventory;
      c->sub = ParseAnd(error);
      if (!c->sub) return nullptr;
      if (!Punct("}")) return FailPtr(error, "expected }");
      return c;
    }
    if (c->op == "in") {
      if (!Punct("[")) return FailPtr(error, "expected a list after in");
      do {
        if (Peek().kind != Tok::kString) return FailPtr(error, "expected a quoted value");
        c->values.push_back(toks_[pos_++].text);
      } while (Punct(","));
      if (!Punct("]")) return FailPtr(error, "expected ]");
      return c;
    }
    if (Peek().kind != Tok::kString) return FailPtr(error, "expected a quoted value");
    c->values.push_back(toks_[pos_++].text);
    if (c->op == "~") {
      try {
        // Compiling here turns a bad pattern such as "(" into a query error before any node is
        // looked at, and lets all candidates share one compiled expression.
        c->pattern = std::regex(c->values.back());
      } catch (const std::regex_error& e) {
        return FailPtr(error, std::string("invalid regular expression: ") + e.what());
      }
    }
    return c;
  }

  // Stays in range because pos_ moves on only past a token whose kind was checked, and kEnd is
  // never consumed.
  const Token& Peek() const { return toks_[pos_]; }
  bool Ident(std::string& out) {
    if (Peek().kind != Tok::kIdent) return false;
    out = toks_[pos_++].text;
    return true;
  }
  bool Punct(std::string_view p) {
    if (Peek().kind != Tok::kPunct || Peek().text != p) return false;
    ++pos_;
    return true;
  }
  // Keeps an error that is already set, so the earliest cause is the one reported.
  std::nullopt_t Fail(std::string& error, std::string_view why) {
    if (error.empty()) error = std::string(why);
    return std::nullopt;
  }
  std::unique_ptr<Condition> FailPtr(std::string& error, std::string_view why) {
    if (error.empty()) error = std::string(why);
    return nullptr;
  }

  std::vector<Token> toks_;
  std::size_t pos_ = 0;
};

// ---- evaluation

// One candidate row before projection: the node and, for the facts entity,
// the fact it stands for.
struct Candidate {
  const InventoryNode* node;
  const std::string* fact_name = nullptr;
  const Json* fact_value = nullptr;
};

// Walks a dotted path one key at a time; "os.family" looks up os, then family inside it. Returns
// null when a key is missing or a step lands on something other than an object. The result points
// into root.
const Json* Descend(const Json& root, std::string_view path) {
  const Json* cur = &root;
  while (!path.empty()) {
    const auto dot = path.find('.');
    const std::string key(path.substr(0, dot));
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return cur;
}

// Copies out the value of a field, nullopt when the candidate lacks it. The order matters: on a
// fact candidate, name and value mean the fact itself, ahead of node fields so named.
std::optional<Json> FieldOf(const Candidate& c, std::string_view field) {
  if (field == "certname") return Json(c.node->certname);
  if (c.fact_name != nullptr) {
    if (field == "name") return Json(*c.fact_name);
    if (field == "value") return *c.fact_value;
  }
  if (field == "facts") return c.node->facts;
  if (field.substr(0, 6) == "facts.") {
    if (const Json* v = Descend(c.node->facts, field.substr(6))) return *v;
    return std::nullopt;
  }
  if (const Json* v = Descend(c.node->fields, field)) return *v;
  return std::nullopt;
}

// Gives comparisons a text for values of other types: the number 8 becomes "8" and true becomes
// "true", so a query can match them with quoted values.
std::string TextOf(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool Holds(const Condition& cond, const Candidate& c) {
  switch (cond.kind) {
    case Condition::Kind::kAnd:
      for (const auto& t : cond.terms) {
        if (!Holds(*t, c)) return false;
      }
      return true;
    case Condition::Kind::kInInventory: {
      // A fresh candidate without the fact makes the inner condition see the whole node, even when
      // the outer query goes over facts.
      Candidate self{c.node};
      return Holds(*cond.sub, self);
    }
    case Condition::Kind::kCompare:
      break;
  }
  auto v = FieldOf(c, cond.field);
  // A missing or null field fails the comparison, even against a pattern such as ".*" that matches
  // any text.
  if (!v || v->is_null()) return false;
  const std::string text = TextOf(*v);
  // Searches within the text, so a pattern must carry ^ and $ to cover it all.
  if (cond.op == "~") return std::regex_search(text, cond.pattern);
  for (const auto& want : cond.values) {
    if (text == want) return true;
  }
  return false;
}

}  // namespace

std::vector<InventoryNode> GenerateInventory(std::size_t count) { return Generate(count); }

// On failure error is set and no row has been added. An empty table with a valid query gives no
// rows and no error.
QueryRows EvaluateQuery(const std::vector<InventoryNode>& nodes, std::string_view query) {
  QueryRows out;
  auto toks = Lex(query, out.error);
  if (!toks) return out;
  Parser parser(std::move(*toks));
  auto q = parser.ParseQuery(out.error);
  if (!q) return out;

  std::vector<Candidate> candidates;
  for (const auto& n : nodes) {
    if (q->entity == "facts") {
      for (auto it = n.facts.begin(); it != n.facts.end(); ++it) {
        // The pointers refer to the caller's nodes, which stay unchanged for the whole call.
        candidates.push_back({&n, &it.key(), &it.value()});
      }
    } else {
      candidates.push_back({&n});
    }
  }
  for (const auto& c : candidates) {
    if (q->where && !Holds(*q->where, c)) continue;
    Json row = Json::object();
    for (const auto& f : q->fields) {
      // A field the candidate lacks is left out of the row instead of being written as null.
      if (auto v = FieldOf(c, f)) row[f] = std::move(*v);
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace testsupport
