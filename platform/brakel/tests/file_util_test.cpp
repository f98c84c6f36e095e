/*
 * Checks home-directory expansion, the readability test and whole-file reading. The fixture pins
 * HOME to a fixed path so that expansion has one known answer, and puts the old value back
 * afterwards. The reading test builds its files in a temporary directory, and tries ordinary,
 * empty, missing, unreadable and special ones.
 */
#include "brakel/file_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.hpp"

namespace brakel::file_util {
namespace {

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) {
      saved_ = home;
    }
    ::setenv("HOME", "/home/someone", 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Stays empty when HOME was unset, so that TearDown unsets it again instead of leaving it set to
  // an empty string.
  std::optional<std::string> saved_;
};

TEST_F(HomeTest, TildeExpandsOnlyAloneOrBeforeASlash) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& [in, out] : {Case{"~", "/home/someone"},
                                Case{"~/.corvaneworks/token", "/home/someone/.corvaneworks/token"},
                                Case{"~other/x", "~other/x"}, Case{"a/~/b", "a/~/b"}, Case{"", ""},
                                Case{"/abs", "/abs"}, Case{"rel", "rel"}}) {
    EXPECT_EQ(tilde_expand(in), out) << in;
  }
}

TEST(FileUtilTest, ReadsRegularFilesOnly) {
  testsupport::TempDir dir;
  // The length of 8 keeps the bytes from the NUL on: four letters, CR, LF, NUL and x.
  auto file = dir.Write("f.txt", std::string("line\r\n\0x", 8));
  EXPECT_TRUE(file_readable(file));
  EXPECT_EQ(read(file), std::string("line\r\n\0x", 8));
  auto empty = dir.Write("empty", "");
  EXPECT_TRUE(file_readable(empty));
  EXPECT_EQ(read(empty), "");

  EXPECT_FALSE(file_readable(dir / "missing"));
  EXPECT_FALSE(file_readable(dir.Path()));
  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(file_readable(fifo));
  // With no writer, a blocking open of a FIFO would wait forever, so read must refuse it first.
  EXPECT_THROW(read(fifo), std::runtime_error);
  try {
    read(dir / "missing");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "missing").string()), std::string::npos);
  }
  // Root bypasses permission bits, so mode 0000 would not make the file unreadable.
  if (::geteuid() != 0) {
    auto secret = dir.Write("secret", "x", 0000);
    EXPECT_FALSE(file_readable(secret));
  }
}

}  // namespace
}  // namespace brakel::file_util
