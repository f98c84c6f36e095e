/*
 * Checks the token reader against files with accepted and refused contents, and the default token
 * path against the user database. Refusals are checked twice over: an error must be raised, and
 * its message must not repeat the content.
 */
#include "corvane_access/corvane_access.hpp"

#include <pwd.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.hpp"

namespace corvane_access {
namespace {

TEST(ReadTokenTest, AcceptsTheTwoFormsWithoutTheWhiteSpaceAround) {
  testsupport::TempDir dir;
  struct Case {
    std::string content;
    std::string token;
  };
  const std::string jwt = "eyJhbGciOi.eyJzdWIiOiJ.SflKxwRJSMeKKF2QT4fwpM";
  // A file that is empty or holds only white space yields an empty token, not an error, so callers
  // have to handle that case. The last entry shows that 30,000 characters are still accepted.
  for (const auto& [content, token] : {
           Case{jwt, jwt},
           Case{jwt + "\r\n\r\n", jwt},
           Case{"abc\n", "abc"},
           Case{"0VjXYZ-_q", "0VjXYZ-_q"},
           Case{"", ""},
           Case{"  \t\n", ""},
           Case{" \tabc \n", "abc"},
           Case{"secret ", "secret"},
           Case{"\t" + jwt + " \r\n", jwt},
           Case{std::string(30'000, 'x'), std::string(30'000, 'x')},
       }) {
    auto path = dir.Write("token", content);
    EXPECT_EQ(read_token(path), token) << content;
  }
}

TEST(ReadTokenTest, RefusesAnythingElseWithoutShowingIt) {
  testsupport::TempDir dir;
  for (const std::string content : {
           "ab.cd.ef",              // dotted runs shorter than four
           "abcd.efgh",             // two parts
           "abcd.efgh.ijkl.mnop",   // four parts
           "secret\r\nX-Other: 1",  // a header smuggled behind a line end
           "secret\nmore",          //
           "abcd.efgh.ijkl extra",  // words after a dotted token
           "sec ret",               //
           "sec\tret",              //
           "sec\x01ret",            //
           " abcd.efgh .ijkl",      //
           "s%C3%A9cret",           //
       }) {
    // The error message names this path, so the file name must not contain the words searched for
    // below.
    auto path = dir.Write("token", content);
    try {
      read_token(path);
      // This ends the whole test, so contents after the first one wrongly accepted are not tried.
      FAIL() << content;
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("token does not match expected formats"), std::string::npos);
      EXPECT_EQ(message.find("secret"), std::string::npos) << message;
      EXPECT_EQ(message.find("abcd"), std::string::npos) << message;
    }
  }
  EXPECT_THROW(read_token(dir / "missing"), std::runtime_error);
  // A directory must raise the same type of error as a missing file, not read as empty.
  EXPECT_THROW(read_token(dir.Path()), std::runtime_error);
}

TEST(DefaultTokenFileTest, IsInTheUserDatabaseHomeNotInHome) {
  // The expected path is built from the database entry of the real user ID, so the HOME variable
  // plays no part in it.
  struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(config::get_default_token_file(), std::string(entry->pw_dir) + "/.corvaneworks/token");
  EXPECT_TRUE(fix_utf8_paths_on_windows());
}

}  // namespace
}  // namespace corvane_access
