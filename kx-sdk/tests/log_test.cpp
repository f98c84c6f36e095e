#include "kxsdk/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace kxsdk::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  std::ostringstream out;
  void SetUp() override { SetOutput(&out); }
  void TearDown() override {
    SetOutput(nullptr);
    (void)SetLogLevel("info");
  }
};

TEST_F(LogTest, LevelsFilterAndLinesCarryDateTimeAndPrefix) {
  ASSERT_TRUE(SetLogLevel("warn").ok());
  Debug("d");
  Info("i");
  Warn("careful");
  Error("two\nlines");
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} WARN - careful\n)"
                        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ERROR - two\nlines\n)");
  EXPECT_TRUE(std::regex_match(out.str(), line)) << out.str();
}

TEST_F(LogTest, NamesAndInvalidLevels) {
  EXPECT_EQ(Enumify("trace"), LogLevel::kTrace);
  EXPECT_EQ(Enumify("error"), LogLevel::kError);
  EXPECT_EQ(Enumify(""), LogLevel::kSilent);
  EXPECT_EQ(Enumify("DEBUG"), LogLevel::kInvalid);

  ASSERT_TRUE(SetLogLevel("").ok());
  Error("silent");
  for (const char* bad : {"none", "DEBUG", "loud"}) {
    auto st = SetLogLevel(bad);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), std::string("Invalid log level provided: ") + bad);
    EXPECT_EQ(GetLogLevel(), LogLevel::kInvalid);
    Error("nothing after an invalid level");
  }
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace kxsdk::log
