/*
 * Writes JSON incrementally, using a stack that holds, for each open object or array, its type and
 * whether it has elements yet. Every value goes through printKey, which consults the top entry to
 * place separators, padding and the key. Opening pushes an entry and closing pops it, so each
 * start needs a matching end. QUORVANT_CHECK states the rules for keys: required inside an object,
 * absent in an array or at the top level.
 */
#include "quorvant_client/json_job_printer_base.hpp"

#include <sstream>

#include "quorvant_client/check.hpp"
#include "quorvant_client/util.hpp"

namespace DeployerClient {

using brakel::json_container::DataType;
using brakel::json_container::JsonContainer;

// The text forms do nothing, because loose text between the values would break the JSON document.
void JsonJobPrinterBase::print(const char* /*text*/) {}
void JsonJobPrinterBase::print(const std::string& /*text*/) {}
void JsonJobPrinterBase::print(const Color::colored_string& /*text*/) {}
void JsonJobPrinterBase::println(const char* /*text*/) {}
void JsonJobPrinterBase::println(const std::string& /*text*/) {}
void JsonJobPrinterBase::println(const Color::colored_string& /*text*/) {}
void JsonJobPrinterBase::flush() {}

JsonJobPrinterBase::~JsonJobPrinterBase() = default;

// Starts a new line and indents it by two spaces for each open value, so at depth 2 by four.
void JsonJobPrinterBase::printPadding(std::ostream& target) const {
  target << '\n' << std::flush;
  target << std::string(2 * stack_.size(), ' ');
}

void JsonJobPrinterBase::printKey(const char* key, PaddingStyle style) {
  // A top-level value has no separator, padding or key.
  if (stack_.empty()) {
    QUORVANT_CHECK(key == nullptr);
    return;
  }
  // Bound by reference, because has_elements is updated below in the stack entry itself.
  auto& [type, has_elements] = stack_.back();
  if (has_elements) {
    // Composed first so that the separator reaches the stream in one piece.
    std::ostringstream separator;
    separator << ',';
    switch (style) {
      case PaddingStyle::Indented:
        // Follows the comma, so at depth 1 a second member is preceded by a comma, a line break
        // and two spaces.
        printPadding(separator);
        break;
      case PaddingStyle::CommaFirst:
        // The first padding goes straight to the stream and the second behind the comma, which
        // leaves the comma on a line of its own. The line of the previous element is thus complete
        // without it.
        printPadding(stream());
        printPadding(separator);
        break;
      case PaddingStyle::Spaced:
        separator << ' ';
        break;
      case PaddingStyle::Compact:
        break;
    }
    stream() << separator.str();
  } else {
    // A first element needs no comma, only the line break of the styles that use one.
    if (style == PaddingStyle::Indented || style == PaddingStyle::CommaFirst) {
      printPadding(stream());
    }
    has_elements = true;
  }
  if (type == ComplexValueType::Object) {
    QUORVANT_CHECK(key != nullptr);
    // Going through a JSON value quotes the key and escapes special characters in it.
    stream() << Util::asJsonContainer(key).toString() << ':';
    if (style != PaddingStyle::Compact) {
      stream() << ' ';
    }
  } else {
    QUORVANT_CHECK(key == nullptr);
  }
}

void JsonJobPrinterBase::printSimpleValue(const char* key, const JsonContainer& value,
                                          PaddingStyle style) {
  printKey(key, style);
  stream() << value.toString();
}

void JsonJobPrinterBase::startNewComplexValue(const char* key, ComplexValueType type,
                                              PaddingStyle style) {
  // Must come before the push: the key and comma belong to the enclosing value, not to the new
  // one.
  printKey(key, style);
  stream() << (type == ComplexValueType::Object ? '{' : '[');
  stack_.emplace_back(type, false);
}

void JsonJobPrinterBase::endCurrentComplexValue(PaddingStyle style) {
  QUORVANT_CHECK(!stack_.empty());
  const ComplexValueType type = stack_.back().first;
  // Popped before padding, so that the closing bracket lines up with the level that contains the
  // value.
  stack_.pop_back();
  if (style == PaddingStyle::Indented || style == PaddingStyle::CommaFirst) {
    printPadding(stream());
  }
  stream() << (type == ComplexValueType::Object ? '}' : ']');
}

// Walks the value recursively and writes it in the given style at every level, where
// printSimpleValue would insert the library's own rendering in one piece. Scalars end the
// recursion in the default case.
void JsonJobPrinterBase::printComplexValue(const char* key, const JsonContainer& value,
                                           PaddingStyle style) {
  switch (value.type()) {
    case DataType::Object:
      startNewComplexValue(key, ComplexValueType::Object, style);
      for (const auto& name : value.keys()) {
        // Null members are written from the shared constant instead of being fetched and passed
        // down.
        if (value.type(name) == DataType::Null) {
          printSimpleValue(name.c_str(), Util::JSON_NULL, style);
        } else {
          printComplexValue(name.c_str(), value.get<JsonContainer>(name), style);
        }
      }
      endCurrentComplexValue(style);
      break;
    case DataType::Array:
      startNewComplexValue(key, ComplexValueType::Array, style);
      for (std::size_t index = 0; index < value.size(); ++index) {
        if (value.type(index) == DataType::Null) {
          printSimpleValue(nullptr, Util::JSON_NULL, style);
        } else {
          printComplexValue(nullptr, value.get<JsonContainer>(index), style);
        }
      }
      endCurrentComplexValue(style);
      break;
    default:
      printSimpleValue(key, value, style);
      break;
  }
}

}  // namespace DeployerClient
