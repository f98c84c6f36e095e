/*
 * Checks the log functions' level filter, line format and level names against a captured stream.
 * The output pointer and the level outlive a single test, so the fixture installs its own stream
 * first and afterwards detaches it and puts the level back to info. In between, a test sets a
 * level, logs, and compares the exact text.
 */
#include "kxsdk/log.hpp"
#include "testsupport/matchers.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

namespace kxsdk::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  std::ostringstream out;
  void SetUp() override { SetOutput(&out); }
  void TearDown() override {
    // Detach before the stream is destroyed with the fixture, or the logger would keep a dangling
    // pointer.
    SetOutput(nullptr);
    (void)SetLogLevel("info");
  }
};

TEST_F(LogTest, LevelsFilterAndLinesCarryDateTimeAndPrefix) {
  ASSERT_THAT(SetLogLevel("warn"), testsupport::IsOk());
  Debug("d");
  Info("i");
  Warn("careful");
  Error("two\nlines");
  // "YYYY/MM/DD HH:MM:SS " before the first line of each message only.
  const std::string text = out.str();
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  auto stamped = [&](std::size_t at) {
    for (std::size_t i = 0; i < shape.size(); ++i) {
      char c = text.at(at + i);
      if (shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) == 0 : c != shape[i]) {
        return false;
      }
    }
    return true;
  };
  // Two stamps of 20 characters, 15 for the WARN line and 18 for the ERROR text make 73. Asserted
  // first, since at() and substr() throw on a text that is too short.
  ASSERT_EQ(text.size(), 2 * shape.size() + 33) << text;
  EXPECT_TRUE(stamped(0));
  EXPECT_EQ(text.substr(20, 15), "WARN - careful\n");
  EXPECT_TRUE(stamped(35));
  EXPECT_EQ(text.substr(55), "ERROR - two\nlines\n");
}

TEST_F(LogTest, NamesAndInvalidLevels) {
  EXPECT_EQ(Enumify("trace"), LogLevel::kTrace);
  EXPECT_EQ(Enumify("error"), LogLevel::kError);
  EXPECT_EQ(Enumify(""), LogLevel::kSilent);
  EXPECT_EQ(Enumify("DEBUG"), LogLevel::kInvalid);

  ASSERT_THAT(SetLogLevel(""), testsupport::IsOk());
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
