/*
 * Checks the text TableWriter produces, from column widths and frames to row positions and
 * flushing. Rows are stored first and written later: each added row can widen the columns, and
 * write pads the cells to the final widths. A header is the first stored row plus a flag that puts
 * a rule below it. Widths count visible characters, not bytes or colour codes.
 */
#include "quorvant_client/table_writer.hpp"

#include <iomanip>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "flush_counting_stream.hpp"

namespace DeployerClient::Util {
namespace {

template <typename T>
std::string written(const TableWriter<T>& table, bool frame, int spacing) {
  std::ostringstream out;
  table.write(out, frame, spacing);
  return out.str();
}

// "béta" takes five bytes but four places, so any byte counting would shift its row.
TableWriter<std::string> nameAndKind() {
  TableWriter<std::string> table;
  table.insertHeader({"Name", "Kind"});
  table.addRow({"alpha", "x"});
  table.addRow({"béta", "long kind"});
  return table;
}

// A framed column is one space, the widest text, the spacing and one more space: 1 + 5 + 1 + 1 = 8
// dashes for the names.
TEST(TableWriterTest, FramedWithHeader) {
  EXPECT_EQ(written(nameAndKind(), true, 1),
            "+--------+------------+\n"
            "| Name   | Kind       |\n"
            "+--------+------------+\n"
            "| alpha  | x          |\n"
            "| béta   | long kind  |\n"
            "+--------+------------+\n");
}

// Without a frame a column is its widest text plus the spacing, 5 + 3 and 9 + 3, and the rule
// spans the sum of 20. The last column is filled up too.
TEST(TableWriterTest, UnframedWithHeaderKeepsTrailingFill) {
  EXPECT_EQ(written(nameAndKind(), false, 3),
            "Name    Kind        \n"
            "--------------------\n"
            "alpha   x           \n"
            "béta    long kind   \n");
}

// With spacing 0 nothing separates unframed columns, so "ab" and "c" run together. The frame keeps
// its own space on either side.
TEST(TableWriterTest, UnframedWithoutSpacingJoinsTheColumns) {
  TableWriter<std::string> table;
  table.addRow({"ab", "c"});
  table.addRow({"d", "ef"});
  EXPECT_EQ(written(table, false, 0), "abc \nd ef\n");
  EXPECT_EQ(written(table, true, 0),
            "+----+----+\n"
            "| ab | c  |\n"
            "| d  | ef |\n"
            "+----+----+\n");
}

TEST(TableWriterTest, EmptyWriterWritesNothing) {
  const TableWriter<std::string> table;
  EXPECT_EQ(written(table, true, 2), "");
  EXPECT_EQ(written(table, false, 2), "");
}

TEST(TableWriterTest, ColouredCellsLineUpByTheirText) {
  const Color on(true);
  TableWriter<Color::colored_string> table;
  // The first column is three wide because of "abc", so "é" is followed by two fill spaces and one
  // of spacing, all outside the colour codes.
  table.addRow({on.red("é"), on.green("ok")});
  table.addRow({on.green("abc"), Color(false).red("")});
  EXPECT_EQ(written(table, false, 1),
            "\033[0;31mé\033[0m   \033[0;32mok\033[0m \n"
            "\033[0;32mabc\033[0m    \n");

  const Color off(false);
  TableWriter<Color::colored_string> plain;
  plain.insertHeader({off.green("Name"), off.green("Kind")});
  plain.addRow({off.red("alpha"), off.yellow("x")});
  plain.addRow({off.red("béta"), off.yellow("long kind")});
  // With colour off, coloured cells must give exactly the text of plain strings.
  EXPECT_EQ(written(plain, true, 1), written(nameAndKind(), true, 1));
  EXPECT_EQ(written(plain, false, 3), written(nameAndKind(), false, 3));
}

// Negative positions count from the end: -1 appends and -2 inserts before the last row. The table
// grows from b to b d, a b d, a b c d and, with c2 at position 3, a b c c2 d.
TEST(TableWriterTest, InsertionPositions) {
  TableWriter<std::string> table;
  table.addRow({"b"});
  table.insertRow(-1, {"d"});
  table.insertRow(0, {"a"});
  table.insertRow(-2, {"c"});
  table.insertRow(3, {"c2"});
  EXPECT_EQ(written(table, false, 0), "a \nb \nc \nc2\nd \n");
}

TEST(TableWriterTest, HeaderInsertedLateGoesFirstAndWidens) {
  TableWriter<std::string> table;
  table.addRow({"a", "b"});
  table.insertHeader({"Header", "H"});
  EXPECT_EQ(written(table, false, 1),
            "Header H \n"
            "---------\n"
            "a      b \n");
  // The first stored row is the header whenever there is one.
  table.insertRow(0, {"first", "f"});
  EXPECT_EQ(written(table, false, 1),
            "first  f \n"
            "---------\n"
            "Header H \n"
            "a      b \n");
}

TEST(TableWriterTest, FillUsesTheStreamsFillCharacter) {
  TableWriter<std::string> table;
  table.addRow({"a", "bb"});
  table.addRow({"ccc", "d"});
  std::ostringstream out;
  out << std::setfill('.');
  // This overload takes just the spacing and writes no frame. The fill character pads the cells
  // and the spacing alike: "a" gets two for the width of "ccc" and one more.
  table.write(out, 1);
  EXPECT_EQ(out.str(), "a...bb.\nccc.d..\n");
}

TEST(TableWriterTest, EveryRowIsFlushed) {
  testing::FlushCountingStream out;
  nameAndKind().write(out, true, 1);
  // Header row and two body rows; the rule lines are not flushed by themselves.
  const std::string text = out.str();
  // Must hold before the flush points are indexed below.
  ASSERT_EQ(out.flushes(), 3u);
  EXPECT_EQ(text.substr(0, out.flushPoints()[0]),
            "+--------+------------+\n| Name   | Kind       |\n");
  // The closing rule is 24 characters with its line feed and comes after the last flush.
  EXPECT_EQ(text.substr(0, out.flushPoints()[2]).size(), text.size() - 24);
}

TEST(TableWriterTest, WritingTwiceGivesTheSameText) {
  const auto table = nameAndKind();
  EXPECT_EQ(written(table, true, 2), written(table, true, 2));
}

using TableWriterDeathTest = ::testing::Test;

// A row needs at least one cell, and the first row fixes the number of columns for those that
// follow. A table takes one header, and a position past the end is refused, here 2 in an empty
// table.
TEST_F(TableWriterDeathTest, BrokenPreconditionsStopTheProcess) {
  EXPECT_DEATH(
      {
        TableWriter<std::string> table;
        table.addRow({});
      },
      "!row.empty\\(\\)");
  EXPECT_DEATH(
      {
        TableWriter<std::string> table;
        table.addRow({"a", "b"});
        table.addRow({"c"});
      },
      "row.size\\(\\) == max_lens_.size\\(\\)");
  EXPECT_DEATH(
      {
        TableWriter<std::string> table;
        table.insertHeader({"a"});
        table.insertHeader({"b"});
      },
      "!has_header_");
  EXPECT_DEATH(
      {
        TableWriter<std::string> table;
        table.insertRow(2, {"a"});
      },
      "index");
}

}  // namespace
}  // namespace DeployerClient::Util
