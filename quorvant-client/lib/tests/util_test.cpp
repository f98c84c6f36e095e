/*
 * Checks the client's text, time, URL, JSON and spinner helpers against exact results, then flag
 * values that name a file. The plain tests call a helper and compare what it returns or writes.
 * The file tests share a fixture that runs a real parser over a value and points HOME at a
 * temporary directory, so paths and error texts can be compared in full.
 */
#include "quorvant_client/util.hpp"

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "optera/optera.hpp"
#include "scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace DeployerClient::Util {
namespace {

namespace pt = boost::posix_time;
using brakel::json_container::JsonContainer;

TEST(UtilTest, TextMeasuresAndQuoting) {
  // Characters count, not bytes: one, two, one and three bytes make 7 bytes but 4 characters. The
  // literal is split because the hex escape would otherwise take in the following b as another hex
  // digit.
  EXPECT_EQ(utf8_length("a\xc3\xa9"
                        "b\xe2\x82\xac"),
            4u);
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(indent(0), "");
  EXPECT_EQ(indent(-3), "");
  EXPECT_EQ(indent(4), "    ");
  // The quote closes, an escaped quote follows and the quote opens again: 4 + 2 + 3 characters.
  EXPECT_EQ(escape_command("it's"), "'it'\\''s'");
  EXPECT_EQ(escape_command("it's").size(), 9u);
  EXPECT_EQ(escape_command(""), "''");
}

TEST(UtilTest, DurationsAsText) {
  struct Case {
    pt::time_duration duration;
    std::string text;
  };
  // Fractions are cut, hours do not roll over into days, and once a larger unit appears the
  // smaller ones follow even at zero. A negative duration carries its sign on each part shown.
  for (const auto& [duration, text] : {
           Case{pt::milliseconds(59900), "59 sec"},
           Case{pt::seconds(60), "1 min, 0 sec"},
           Case{pt::seconds(3600), "1 hr, 0 min, 0 sec"},
           Case{pt::hours(25) + pt::minutes(1) + pt::seconds(1), "25 hr, 1 min, 1 sec"},
           Case{pt::seconds(0), "0 sec"},
           Case{pt::seconds(-30), "-30 sec"},
           Case{-(pt::minutes(2) + pt::seconds(5)), "-2 min, -5 sec"},
       }) {
    EXPECT_EQ(duration_to_string(duration), text);
  }
}

TEST(UtilTest, Iso8601Timestamps) {
  EXPECT_EQ(parse_iso8601("2024-05-01T10:20:30Z"),
            pt::ptime(boost::gregorian::date(2024, 5, 1), pt::time_duration(10, 20, 30)));
  for (const char* text : {"", "yesterday", "2024-13-01T10:20:30Z"}) {
    EXPECT_TRUE(parse_iso8601(text).is_not_a_date_time()) << text;
  }
  EXPECT_EQ(format_ptime(parse_iso8601("2024-05-01T10:20:30Z"), "%Y/%m/%d %H.%M"),
            "2024/05/01 10.20");
}

TEST(UtilTest, QueryParamsAndPrettyJson) {
  std::string url = "https://h/tasks";
  add_query_params(url, {});
  EXPECT_EQ(url, "https://h/tasks");
  // Parameters come out in key order, not in the order given, and the trailing ampersand stays.
  add_query_params(url, {{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(url, "https://h/tasks?a=1&b=2&");

  EXPECT_EQ(pretty_json(JsonContainer("{}"), 2), "");
  EXPECT_EQ(pretty_json(JsonContainer("[]"), 2), "");
  EXPECT_EQ(pretty_json(JsonContainer(R"({"a":1})"), 2), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(pretty_json(JsonContainer("\"x\""), 2), "\"x\"\n");
}

TEST(UtilTest, PlainValuesAsDocuments) {
  EXPECT_EQ(asJsonContainer(true).toString(), "true");
  EXPECT_EQ(asJsonContainer(-3).toString(), "-3");
  EXPECT_EQ(asJsonContainer(0.5).toString(), "0.5");
  EXPECT_EQ(asJsonContainer(std::string("a\"b")).toString(), "\"a\\\"b\"");
  EXPECT_EQ(asJsonContainer("c").toString(), "\"c\"");
  EXPECT_EQ(JSON_NULL.type(), brakel::json_container::Null);
}

// Spinner target with print and flush in place of a stream; it counts flushes so the test can ask
// for one per frame.
struct FakePrinter {
  std::string printed;
  int flushes = 0;
  void print(const std::string& text) { printed += text; }
  void flush() { ++flushes; }
};

TEST(UtilTest, SpinnerShowsEveryFrame) {
  std::ostringstream out;
  spinner(out, "/-\\|", 4);
  EXPECT_EQ(out.str(), "/\r-\r\\\r|\r");
  FakePrinter printer;
  spinner(printer, "/-\\|", 4);
  EXPECT_EQ(printer.printed, "/\r-\r\\\r|\r");
  EXPECT_EQ(printer.flushes, 4);
  std::ostringstream none;
  spinner(none, "", 100);
  EXPECT_EQ(none.str(), "");
}

class FileArgumentTest : public ::testing::Test {
 protected:
  std::string Argument(const std::string& value, std::string* path = nullptr) {
    Optera::Optera parser;
    parser.defineGlobalFlag<std::string>("nodes", "", "");
    const char* argv[] = {"corvane", "--nodes", value.c_str()};
    EXPECT_EQ(parser.parse(3, argv), Optera::ParseResult::Success);
    return file_argument(parser, "nodes", path);
  }

  // Returns a text even when nothing is thrown, so a missing error shows up as a failed
  // comparison.
  std::string Failure(const std::string& value) {
    try {
      Argument(value);
    } catch (const Optera::flag_validation_error& e) {
      return e.what();
    }
    return "no error";
  }

  testsupport::TempDir dir_;
  // Must follow dir_: members are initialised in declaration order, and this one reads the
  // directory's path.
  DeployerClient::testing::ScopedEnv home_env_{"HOME", dir_.Path().string()};
};

TEST_F(FileArgumentTest, PlainValuesAndFiles) {
  EXPECT_EQ(Argument("web1,web2"), "web1,web2");
  dir_.Write("nodes.txt", "web1\r\nweb2\n");
  std::string path;
  EXPECT_EQ(Argument("@~/nodes.txt", &path), "web1\r\nweb2\n");
  EXPECT_EQ(path, (dir_ / "nodes.txt").string());
  EXPECT_EQ(Argument("@" + (dir_ / "nodes.txt").string()), "web1\r\nweb2\n");

  EXPECT_EQ(Failure("@~/missing"),
            "Validation Error: nodes file " + (dir_ / "missing").string() + " does not exist.");
  EXPECT_EQ(Failure("@"), "Validation Error: nodes file  does not exist.");
  // A path that runs through a regular file counts as missing, while the directory below exists
  // but cannot be read as a file, hence the other message.
  EXPECT_EQ(Failure("@" + (dir_ / "nodes.txt/x").string()),
            "Validation Error: nodes file " + (dir_ / "nodes.txt/x").string() + " does not exist.");
  EXPECT_EQ(Failure("@" + dir_.Path().string()),
            "Validation Error: Could not read nodes file: " + dir_.Path().string());

  Optera::Optera parser;
  EXPECT_THROW(file_argument(parser, "query"), Optera::undefined_flag_error);
}

}  // namespace
}  // namespace DeployerClient::Util
