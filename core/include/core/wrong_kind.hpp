#pragma once

// The error of a reader that met a value of another kind than the one it
// reads: where, what it expected and what it found, in words an operator
// reads without knowing the reader.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace common {

// A JSON kind as the readers name it ("object", "array", "string", "bool",
// "number", "null") in words: "an object", "a boolean", ...
[[nodiscard]] inline std::string_view JsonKindInWords(std::string_view kind) {
  if (kind == "object") return "an object";
  if (kind == "array") return "an array";
  if (kind == "string") return "a string";
  if (kind == "bool") return "a boolean";
  if (kind == "number") return "a number";
  return kind;
}

// "<where>: expected <want>, found <found>"; without the place when where is empty.
[[nodiscard]] inline Error WrongKind(std::string_view where, std::string_view want,
                                     std::string_view found) {
  std::string text;
  if (!where.empty()) {
    text += where;
    text += ": ";
  }
  text += "expected ";
  text += want;
  text += ", found ";
  text += found;
  return Error(std::move(text));
}

}  // namespace common
