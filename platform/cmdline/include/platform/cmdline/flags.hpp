#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace platform::cmdline {

enum class FlagType { kBool, kString, kInt, kStringSlice };

// One command-line flag: its definition, its current value and whether the
// command line set it. Flag sets share flags, so a persistent flag defined on
// a parent is the same object in every child.
struct Flag {
  std::string name;
  std::string shorthand;  // one letter or empty
  FlagType type = FlagType::kString;
  std::string usage;
  std::string default_text;  // the default as the listing shows it
  bool changed = false;
  bool hidden = false;
  bool required = false;
  std::variant<bool, std::string, std::int64_t, std::vector<std::string>> value;

  // The value as text: "true"/"false", the digits, the text, or "[a,b]".
  [[nodiscard]] std::string ValueText() const;
  // Parses and stores one occurrence on the command line.
  [[nodiscard]] common::Status Set(std::string_view text);
  // True when the default is the zero value of the type (no "(default ...)").
  [[nodiscard]] bool DefaultIsZero() const;
};

// A set of flags, listed by long name.
class FlagSet {
 public:
  Flag& Bool(std::string name, std::string shorthand, bool def, std::string usage);
  Flag& String(std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& Int(std::string name, std::string shorthand, std::int64_t def, std::string usage);
  Flag& StringSlice(std::string name, std::string shorthand, std::vector<std::string> def,
                    std::string usage);

  // Adds a flag that another set owns; false when the name is taken.
  bool Add(const std::shared_ptr<Flag>& flag);

  [[nodiscard]] Flag* Lookup(std::string_view name) const;
  [[nodiscard]] Flag* LookupShort(std::string_view shorthand) const;
  [[nodiscard]] std::vector<Flag*> Sorted() const;
  [[nodiscard]] bool HasAvailable() const;
  [[nodiscard]] bool Empty() const { return flags_.empty(); }

  // The listing: one line per visible flag, usage texts aligned.
  [[nodiscard]] std::string Usages() const;

  // Parses args, storing flag values; the rest are the positional arguments.
  // "--" ends the flags.
  [[nodiscard]] common::Result<std::vector<std::string>> Parse(
      const std::vector<std::string>& args) const;

 private:
  Flag& Define(Flag flag);

  std::map<std::string, std::shared_ptr<Flag>, std::less<>> flags_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> shorthands_;
};

// The value name a listing shows and the usage without back quotes: a name
// between back quotes in the usage, else one derived from the type.
struct UnquotedUsage {
  std::string value_name;
  std::string usage;
};
[[nodiscard]] UnquotedUsage UnquoteUsage(const Flag& flag);

}  // namespace platform::cmdline
