/*
 * Lays out rows of cells as text columns padded to a common width. Rows enter through one private
 * insertion routine, which measures each cell, stores that length beside a copy of the cell and
 * widens the column if needed. Writing changes nothing in the table: padding and rules are derived
 * from the stored lengths and widths. The first row inserted, header or not, fixes the number of
 * columns for the rest.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quorvant_client/check.hpp"
#include "quorvant_client/color.hpp"
#include "quorvant_client/util.hpp"

namespace DeployerClient::Util {

// Rows of cells as aligned columns, optionally framed, with an optional header.
// Widths count code points of the visible text, so coloured cells line up with
// plain ones. Provided for std::string and Color::colored_string cells.
template <typename T>
class TableWriter {
 public:
  using Row = std::vector<T>;

  void addRow(const Row& row) { insertMeasuredRow(rows_.size(), row); }

  // A negative index counts from the end: -1 appends.
  void insertRow(int index, const Row& row) {
    const auto count = static_cast<long long>(rows_.size());
    // With three rows the accepted range is -4 to 3: -1 becomes position 3, after the last row,
    // and -4 becomes position 0.
    QUORVANT_CHECK(index >= -(count + 1) && index <= count);
    const long long position = index >= 0 ? index : count + 1 + index;
    insertMeasuredRow(static_cast<std::size_t>(position), row);
  }

  void insertHeader(const Row& row) {
    QUORVANT_CHECK(!has_header_);
    // The header is an ordinary row at index 0, so its cells widen the columns and it counts in
    // the indexes that insertRow takes.
    insertMeasuredRow(0, row);
    has_header_ = true;
  }

  void write(std::ostream& out, bool frame, int spacing) const {
    if (rows_.empty()) {
      return;
    }
    const Triple& row_triple = frame ? kFramedRow : kPlain;
    const std::string rule = frame ? getFrameLine(kFramedRule, spacing, '-') : std::string();
    out << rule;
    auto row = rows_.begin();
    if (has_header_) {
      writeRow(out, *row, row_triple, spacing);
      ++row;
      // Without a frame the header still gets an underline, one unbroken run of dashes because the
      // plain pieces are empty: widths 4 and 2 with spacing 1 give 5 + 3 = 8 dashes.
      out << (frame ? rule : getFrameLine(kPlain, spacing, '-'));
    }
    for (; row != rows_.end(); ++row) {
      writeRow(out, *row, row_triple, spacing);
    }
    out << rule;
  }

  void write(std::ostream& out, int spacing) const { write(out, false, spacing); }

 private:
  using MeasuredRow = std::vector<std::pair<T, std::uint64_t>>;

  struct Triple {
    const char* left;
    const char* separator;
    const char* right;
  };
  // Matching pieces of the rule and the row have equal lengths (2, 3 and 2), which keeps each plus
  // sign in line with its bar.
  static constexpr Triple kFramedRule{"+-", "-+-", "-+"};
  static constexpr Triple kFramedRow{"| ", " | ", " |"};
  static constexpr Triple kPlain{"", "", ""};

  static std::uint64_t measure(const std::string& cell) { return utf8_length(cell); }
  static std::uint64_t measure(const Color::colored_string& cell) { return utf8_length(cell.text); }

  static std::uint64_t updateMaxLen(std::uint64_t& width, const T& cell) {
    const std::uint64_t length = measure(cell);
    if (length > width) {
      width = length;
    }
    return length;
  }

  // spacing + width - used, never below zero.
  static std::size_t fillCount(int spacing, std::uint64_t width, std::uint64_t used) {
    // Signed arithmetic lets a negative spacing end at zero instead of wrapping to a huge count.
    // Spacing 2, width 5 and a cell of 3 give 4.
    const long long count = static_cast<long long>(spacing) + static_cast<long long>(width) -
                            static_cast<long long>(used);
    return count > 0 ? static_cast<std::size_t>(count) : 0;
  }

  void insertMeasuredRow(std::size_t position, const Row& row) {
    if (rows_.empty()) {
      QUORVANT_CHECK(!row.empty());
      max_lens_.assign(row.size(), 0);
    } else {
      QUORVANT_CHECK(row.size() == max_lens_.size());
    }
    auto measured =
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(position), MeasuredRow{});
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::uint64_t length = updateMaxLen(max_lens_[i], row[i]);
      measured->emplace_back(row[i], length);
    }
  }

  void writeRow(std::ostream& out, const MeasuredRow& row, const Triple& triple,
                int spacing) const {
    out << triple.left;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) {
        out << triple.separator;
      }
      // The padding is the stream's own fill character, a blank unless the caller changed it.
      out << row[i].first
          << std::string(fillCount(spacing, max_lens_[i], row[i].second), out.fill());
    }
    out << triple.right << std::endl;
  }

  std::string getFrameLine(const Triple& triple, int spacing, char fill) const {
    std::string line = triple.left;
    for (std::size_t i = 0; i < max_lens_.size(); ++i) {
      if (i > 0) {
        line += triple.separator;
      }
      // With nothing used, this yields spacing plus width, the span that writeRow covers with text
      // and padding when spacing is not negative.
      line.append(fillCount(spacing, max_lens_[i], 0), fill);
    }
    line += triple.right;
    line += '\n';
    return line;
  }

  std::vector<MeasuredRow> rows_;
  std::vector<std::uint64_t> max_lens_;
  bool has_header_ = false;
};

extern template class TableWriter<std::string>;
extern template class TableWriter<Color::colored_string>;

}  // namespace DeployerClient::Util
