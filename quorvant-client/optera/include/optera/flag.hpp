#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "optera/error.hpp"

namespace Optera {

enum class FlagType {
  BoolFlag = 0,
  IntegerFlag = 1,
  DoubleFlag = 2,
  TextFlag = 3,
  TextListFlag = 4
};

enum class ParseResult {
  Success = 0,
  HelpRequested = 1,
  VersionRequested = 2,
  ParseError = 3,
  BadFlagValue = 4
};

// The five value types a flag can hold.
template <typename T>
concept FlagValue =
    std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, double> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>;

template <typename T>
using FlagCallback = std::function<void(T&)>;
using ActionCallback = std::function<int(const std::vector<std::string>&)>;
using ArgumentsCallback = std::function<void(const std::vector<std::string>&)>;

class FlagBase {
 public:
  FlagBase(std::string flag_names, std::string flag_description)
      : names(std::move(flag_names)), description(std::move(flag_description)) {}
  virtual ~FlagBase() = default;

  // Aliases separated by single blanks, in the order written at definition.
  std::string names;
  // "<hidden>" keeps the flag out of help.
  std::string description;
};

template <FlagValue T>
class Flag : public FlagBase {
 public:
  Flag(std::string flag_names, std::string flag_description, T initial, FlagCallback<T> cb)
      : FlagBase(std::move(flag_names), std::move(flag_description)),
        value(std::move(initial)),
        callback(std::move(cb)) {}

  T value;
  FlagCallback<T> callback;
};

using FlagMap = std::map<std::string, std::shared_ptr<FlagBase>>;

inline FlagType getTypeOfFlag(const FlagBase* flag) {
  OPTERA_CHECK(flag != nullptr);
  if (dynamic_cast<const Flag<bool>*>(flag) != nullptr) return FlagType::BoolFlag;
  if (dynamic_cast<const Flag<std::string>*>(flag) != nullptr) return FlagType::TextFlag;
  if (dynamic_cast<const Flag<int>*>(flag) != nullptr) return FlagType::IntegerFlag;
  if (dynamic_cast<const Flag<double>*>(flag) != nullptr) return FlagType::DoubleFlag;
  if (dynamic_cast<const Flag<std::vector<std::string>>*>(flag) != nullptr) {
    return FlagType::TextListFlag;
  }
  detail::checkFailed("flag of a known type", __FILE__, __LINE__);
}

struct Action {
  std::string name;
  // Every alias of one flag refers to the same object.
  FlagMap flags;
  std::string description;
  // Exact number of positional arguments, or the minimum with varargs.
  int arity = 0;
  ActionCallback action_callback;
  ArgumentsCallback arguments_callback;
  std::string help_string;
  bool chainable = false;
  bool varargs = false;
};

// One per action occurrence on the command line; index 0 of the parser is the global one.
struct Context {
  FlagMap flags;
  std::shared_ptr<Action> action;
  std::vector<std::string> arguments;
};

}  // namespace Optera
