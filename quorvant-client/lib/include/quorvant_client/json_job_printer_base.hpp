#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "brakel/json_container.hpp"
#include "quorvant_client/job_printer_base.hpp"

namespace DeployerClient {

// Swallows all text and streams one JSON document instead, piece by piece, with
// the layout of each piece chosen by the caller. Nothing of the document is kept
// but the values still open.
class JsonJobPrinterBase : public virtual JobPrinterBase {
 public:
  enum class ComplexValueType { Object = 0, Array = 1 };
  enum class PaddingStyle { Compact = 0, Spaced = 1, Indented = 2, CommaFirst = 3 };

  explicit JsonJobPrinterBase(std::ostream& out) : JobPrinterBase(out) {}

  void print(const char* text) override;
  void print(const std::string& text) override;
  void print(const Color::colored_string& text) override;
  void println(const char* text) override;
  void println(const std::string& text) override;
  void println(const Color::colored_string& text) override;
  void flush() override;
  // Values still open stay unclosed.
  ~JsonJobPrinterBase() override;

  // A line feed (flushing the target), then two blanks per open value.
  void printPadding(std::ostream& target) const;
  // The separator before an element of the innermost open value, then the
  // member name when that value is an object. key is null outside objects.
  void printKey(const char* key, PaddingStyle style);
  void printSimpleValue(const char* key, const brakel::json_container::JsonContainer& value,
                        PaddingStyle style);
  void startNewComplexValue(const char* key, ComplexValueType type, PaddingStyle style);
  void endCurrentComplexValue(PaddingStyle style);
  // The whole value, one element at a time, in the same style at every level.
  void printComplexValue(const char* key, const brakel::json_container::JsonContainer& value,
                         PaddingStyle style);

  std::size_t depth() const { return stack_.size(); }

 private:
  // The kind of each open value and whether something has been written into it.
  std::vector<std::pair<ComplexValueType, bool>> stack_;
};

}  // namespace DeployerClient
