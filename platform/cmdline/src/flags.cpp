/*
 * Defines typed flags, parses command lines into them and prints their listing. The typed definers
 * build a Flag and pass it to Define, which records the default as text and files it under its
 * name and shorthand. Parse splits each argument into flag and value and leaves conversion to
 * Flag::Set, which also marks the flag as changed. Sets hold shared pointers, so a value stored
 * through one set is seen through every set with that flag.
 */
#include "platform/cmdline/flags.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

#include "core/strings.hpp"

namespace platform::cmdline {

namespace {

using common::Error;
using common::Quote;

// Items holding a comma, quote or line break are quoted, with inner quotes doubled, so {"a",
// "b,c"} becomes [a,"b,c"] and the item borders stay visible.
std::string SliceText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& s = items[i];
    if (s.find_first_of(",\"\r\n") != std::string::npos) {
      out += '"';
      for (char c : s) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    } else {
      out += s;
    }
  }
  return out + "]";
}

// One line of comma-separated values; double quotes group a field and "" is
// a quote inside it.
std::vector<std::string> SplitCsv(std::string_view text) {
  std::vector<std::string> out;
  // Empty text means no items, not one empty item.
  if (text.empty()) return out;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // A doubled quote is tested before a closing one; in the other order the first of the pair
      // would end the group.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"' && field.empty()) {
      // A quote opens a group only while the field is empty; later in a field it is an ordinary
      // character, so a"b is kept as written.
      quoted = true;
    } else if (c == ',') {
      out.push_back(std::move(field));
      field.clear();
    } else {
      field += c;
    }
  }
  // The last field has no comma after it and is added here, even if empty: "a," gives "a" and "".
  out.push_back(std::move(field));
  return out;
}

// Only these exact spellings count; a mix such as "tRUE" is an error.
common::Result<bool> ParseBool(std::string_view s) {
  static const std::vector<std::string_view> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::vector<std::string_view> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), s) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), s) != kFalse.end()) return false;
  return Error(Quote(s) + " is not true or false");
}

// A 64-bit integer: optional sign, then decimal, 0x hex, 0o or leading-0
// octal, or 0b binary.
common::Result<std::int64_t> ParseInt(std::string_view s) {
  auto syntax = [&] { return Error(Quote(s) + " is not a whole number"); };
  auto range = [] { return Error("value out of range"); };
  std::string_view d = s;
  bool negative = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return syntax();
  unsigned base = 10;
  if (d.size() > 1 && d[0] == '0') {
    // Setting bit 0x20 lower-cases an ASCII letter and leaves digits unchanged, so 0X and 0x are
    // treated alike.
    char p = static_cast<char>(d[1] | 0x20);
    if (p == 'x') {
      base = 16, d.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, d.remove_prefix(2);
    } else if (p == 'b') {
      base = 2, d.remove_prefix(2);
    } else {
      // Only the leading zero is dropped: "017" is read as 17 in base 8, giving 15, while "09"
      // fails because 9 is not an octal digit.
      base = 8, d.remove_prefix(1);
    }
    // Rejects a prefix with no digits after it, such as "0x".
    if (d.empty()) return syntax();
  }
  std::uint64_t v = 0;
  // Largest magnitude allowed; the negative side reaches one further, to 2^63.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  bool overflow = false;
  for (char c : d) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      digit = static_cast<unsigned>((c | 0x20) - 'a') + 10;
    } else {
      return syntax();
    }
    if (digit >= base) return syntax();
    // Rearranged from v * base + digit > limit so that the test itself cannot wrap. In base 10
    // with v = 922337203685477580, a digit 7 just fits, while for 8 the quotient is
    // 922337203685477579 and overflow is set. Scanning goes on, so a bad character later is still
    // reported as a syntax error.
    if (v > (limit - digit) / base) overflow = true;
    if (!overflow) v = v * base + digit;
  }
  if (overflow) return range();
  // The magnitude 2^63 does not fit in a signed 64-bit integer, so it cannot be cast and negated
  // like the others.
  if (negative)
    return v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

std::string FlagDisplayName(const Flag& f) {
  if (!f.shorthand.empty()) return "-" + f.shorthand + ", --" + f.name;
  return "--" + f.name;
}

}  // namespace

// The variant must hold the alternative that type names, or std::get throws. A fresh Flag holds a
// bool under type kString, so the definers set the value before calling Define.
std::string Flag::ValueText() const {
  switch (type) {
    case FlagType::kBool:
      return std::get<bool>(value) ? "true" : "false";
    case FlagType::kString:
      return std::get<std::string>(value);
    case FlagType::kInt:
      return std::to_string(std::get<std::int64_t>(value));
    case FlagType::kStringSlice:
      return SliceText(std::get<std::vector<std::string>>(value));
  }
  return {};
}

// On failure neither the value nor changed is touched, and the error names the flag in both its
// forms around the parser's reason.
common::Status Flag::Set(std::string_view text) {
  common::Status st;
  switch (type) {
    case FlagType::kBool: {
      auto b = ParseBool(text);
      if (!b) {
        st = b.error();
        break;
      }
      value = *b;
      break;
    }
    case FlagType::kString:
      value = std::string(text);
      break;
    case FlagType::kInt: {
      auto i = ParseInt(text);
      if (!i) {
        st = i.error();
        break;
      }
      value = *i;
      break;
    }
    case FlagType::kStringSlice: {
      auto items = SplitCsv(text);
      // The first occurrence replaces the default and later ones append: with default [x], "--tag
      // a,b --tag c" gives [a,b,c]. This depends on changed being set only at the end.
      if (changed) {
        auto& cur = std::get<std::vector<std::string>>(value);
        cur.insert(cur.end(), items.begin(), items.end());
      } else {
        value = std::move(items);
      }
      break;
    }
  }
  if (!st) {
    return Error("invalid argument " + Quote(text) + " for " + Quote(FlagDisplayName(*this)) +
                     " flag: " + st.error().Text(),
                 st.error());
  }
  changed = true;
  return {};
}

// Judged from the recorded default text, so values set on the command line do not alter the
// listing.
bool Flag::DefaultIsZero() const {
  switch (type) {
    case FlagType::kBool:
      return default_text == "false";
    case FlagType::kString:
      return default_text.empty();
    case FlagType::kInt:
      return default_text == "0";
    case FlagType::kStringSlice:
      return default_text == "[]";
  }
  return true;
}

namespace {

Flag MakeFlag(std::string name, std::string shorthand, FlagType type, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = std::move(shorthand);
  f.type = type;
  f.usage = std::move(usage);
  return f;
}

}  // namespace

Flag& FlagSet::Define(Flag flag) {
  auto f = std::make_shared<Flag>(std::move(flag));
  // Must be taken now, before any Set overwrites the value; the listing and LayeredConfig rely on
  // it later.
  f->default_text = f->ValueText();
  Add(f);
  return *f;
}

// Like the other definers, fills in the value before Define, which renders it as the default text.
Flag& FlagSet::Bool(std::string name, std::string shorthand, bool def, std::string usage) {
  Flag f = MakeFlag(std::move(name), std::move(shorthand), FlagType::kBool, std::move(usage));
  f.value = def;
  return Define(std::move(f));
}

Flag& FlagSet::String(std::string name, std::string shorthand, std::string def, std::string usage) {
  Flag f = MakeFlag(std::move(name), std::move(shorthand), FlagType::kString, std::move(usage));
  f.value = std::move(def);
  return Define(std::move(f));
}

Flag& FlagSet::Int(std::string name, std::string shorthand, std::int64_t def, std::string usage) {
  Flag f = MakeFlag(std::move(name), std::move(shorthand), FlagType::kInt, std::move(usage));
  f.value = def;
  return Define(std::move(f));
}

Flag& FlagSet::StringSlice(std::string name, std::string shorthand, std::vector<std::string> def,
                           std::string usage) {
  Flag f =
      MakeFlag(std::move(name), std::move(shorthand), FlagType::kStringSlice, std::move(usage));
  f.value = std::move(def);
  return Define(std::move(f));
}

bool FlagSet::Add(const std::shared_ptr<Flag>& flag) {
  if (flags_.count(flag->name) != 0) return false;
  flags_.emplace(flag->name, flag);
  // A shorthand belongs to the first flag that claims it. A later flag is still added, but this
  // set finds it by its long name only.
  if (!flag->shorthand.empty() && shorthands_.count(flag->shorthand) == 0) {
    shorthands_.emplace(flag->shorthand, flag);
  }
  return true;
}

// The map's transparent comparison accepts the string_view directly, without building a string.
Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

Flag* FlagSet::LookupShort(std::string_view shorthand) const {
  auto it = shorthands_.find(shorthand);
  return it == shorthands_.end() ? nullptr : it->second.get();
}

// Map order gives sorting by name. The pointers are borrowed and stay valid only while the flags'
// holders live.
std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  for (const auto& [name, f] : flags_) out.push_back(f.get());
  return out;
}

bool FlagSet::HasAvailable() const {
  return std::any_of(flags_.begin(), flags_.end(),
                     [](const auto& kv) { return !kv.second->hidden; });
}

UnquotedUsage UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  auto first = usage.find('`');
  // For "write to `file` now" the result is "file" and "write to file now". A single unmatched
  // back quote is left in the text and the name comes from the type.
  if (first != std::string::npos) {
    auto second = usage.find('`', first + 1);
    if (second != std::string::npos) {
      std::string name = usage.substr(first + 1, second - first - 1);
      return {name, usage.substr(0, first) + name + usage.substr(second + 1)};
    }
  }
  switch (flag.type) {
    case FlagType::kBool:
      // A bool flag needs no value, so the listing shows no value name.
      return {"", usage};
    case FlagType::kString:
      return {"string", usage};
    case FlagType::kInt:
      return {"int", usage};
    case FlagType::kStringSlice:
      return {"strings", usage};
  }
  return {"", usage};
}

// Works in two passes, because the usage column depends on the longest head and must be known
// before any line is written.
std::string FlagSet::Usages() const {
  struct Line {
    std::string head;
    std::string usage;
  };
  std::vector<Line> lines;
  std::size_t maxlen = 0;
  for (const Flag* f : Sorted()) {
    if (f->hidden) continue;
    // Both prefixes are eight characters wide, so long names line up whether or not a flag has a
    // shorthand.
    std::string head =
        f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    auto [value_name, usage] = UnquoteUsage(*f);
    if (!value_name.empty()) head += " " + value_name;
    // The extra one leaves three spaces after the longest head: "  -o, --out string" has 18
    // characters, maxlen becomes 19 and its usage starts after 21.
    maxlen = std::max(maxlen, head.size() + 1);
    if (!f->DefaultIsZero()) {
      usage += f->type == FlagType::kString ? " (default " + Quote(f->default_text) + ")"
                                            : " (default " + f->default_text + ")";
    }
    lines.push_back({std::move(head), std::move(usage)});
  }
  std::string out;
  for (const auto& line : lines) {
    // Continuation lines of a usage text start under its first line.
    std::string usage;
    for (char c : line.usage) {
      usage += c;
      // The usage column is maxlen + 2 wide: the head, its padding and the two fixed spaces.
      if (c == '\n') usage += std::string(maxlen + 2, ' ');
    }
    out += line.head + " " + std::string(maxlen - line.head.size(), ' ') + " " + usage + "\n";
  }
  return out;
}

// Flags and positional arguments may be mixed. Parsing stops at the first error, and flags stored
// before it keep their new values.
common::Result<std::vector<std::string>> FlagSet::Parse(
    const std::vector<std::string>& args) const {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" and an empty string are positional arguments.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                          args.end());
        break;
      }
      std::string_view name = std::string_view(s).substr(2);
      // The name has at least one character here, because a bare "--" was handled above.
      if (name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + s);
      std::optional<std::string_view> value;
      // Splits at the first "=", so "--set=a=b" passes "a=b" on, and "--set=" gives an empty
      // value, which differs from having none.
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      Flag* f = Lookup(name);
      if (f == nullptr) return Error("unknown flag: --" + std::string(name));
      if (!value) {
        // A bool flag does not take the next word: in "--dry false", the word "false" stays
        // positional. TakesValue in command.cpp applies the same rule when looking for command
        // names.
        if (f->type == FlagType::kBool) {
          value = "true";
        } else if (i + 1 < args.size()) {
          // The next argument is taken whatever it looks like, even if it starts with a dash.
          value = args[++i];
        } else {
          return Error("flag needs an argument: " + s);
        }
      }
      if (auto st = f->Set(*value); !st) return st.error();
      continue;
    }
    // One or more shorthands: -abc, -fvalue, -f=value, -f value.
    std::string_view shorts = std::string_view(s).substr(1);
    // Each round takes one letter. With bool v and string o, "-vofile" sets v to true, then gives
    // o the rest, "file".
    while (!shorts.empty()) {
      std::string letter(1, shorts[0]);
      Flag* f = LookupShort(letter);
      if (f == nullptr) {
        return Error("unknown shorthand flag: '" + letter + "' in -" + std::string(shorts));
      }
      std::string value;
      std::string_view rest = shorts.substr(1);
      // Requires something after the "="; this is also how a bool shorthand can be given false, as
      // in "-v=false".
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = std::string(shorts.substr(2));
        rest = {};
      } else if (f->type == FlagType::kBool) {
        value = "true";
      } else if (shorts.size() > 1) {
        value = std::string(shorts.substr(1));
        // The value used up the whole argument, so no letters remain to be read as flags.
        rest = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Error("flag needs an argument: '" + letter + "' in -" + std::string(shorts));
      }
      if (auto st = f->Set(value); !st) return st.error();
      shorts = rest;
    }
  }
  return positional;
}

}  // namespace platform::cmdline
