/*
 * Exercises reading, writing and deleting a token file on a real file system, inside temporary
 * directories. The read tests fix which contents count as a token and which messages failures
 * give. The write tests check contents, permission bits and that no temporary file remains, after
 * success and after a failed rename. The delete test walks one path through several states, so its
 * steps depend on their order. The last test covers the default location.
 */
#include "kxsdk/filetoken.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "core/os_error.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"

namespace kxsdk::filetoken {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;

mode_t ModeOf(const fs::path& p) {
  // lstat reports on the path itself, so a symbolic link would show its own mode and not its
  // target's.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask keeps the set-id and sticky bits along with the permissions, which the 01777 check
  // below relies on.
  return st.st_mode & 07777;
}

TEST(TokenRead, FormatsTable) {
  struct Case {
    std::string content;
    bool ok;
    std::string token;
  };
  // Some rows differ by a small step: line breaks at the end are dropped from the token, but a
  // space at the end or a line break inside makes the content invalid.
  const std::vector<Case> cases = {
      {"abcd.efgh.ijkl\r\n\r\n", true, "abcd.efgh.ijkl"},
      {"abc", true, "abc"},
      {"ab.cd.ef", false, ""},
      {"abcd.efgh.ijkl and more words", true, "abcd.efgh.ijkl and more words"},
      {"", false, ""},
      {"plain ", false, ""},
      {"x=abcd.efgh.ijkl=", true, "x=abcd.efgh.ijkl="},
      {"abcd..efgh.ijkl", false, ""},
      {"\n\r\n", false, ""},
      {"abc\ndef", false, ""},
      // Valid by form, but a line break inside would reach a header.
      {"abcd.efgh.ijkl\nX-Other: 1", false, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Each row overwrites the same file, so a token left from an earlier row would show up as a
    // wrong result.
    auto path = dir.Write("token", c.content, 0600);
    auto r = FileToken(path.string()).Read();
    ASSERT_EQ(r.ok(), c.ok) << "content: " << c.content;
    if (c.ok) {
      EXPECT_EQ(*r, c.token);
    }
  }
  testsupport::WriteFile(dir / "token", "ab.cd.ef");
  EXPECT_EQ(FileToken((dir / "token").string()).Read().error().Text(),
            "Malformed token: token does not match expected formats");
  // The form is otherwise valid, so this pins the separate message for control characters.
  testsupport::WriteFile(dir / "token", "abcd.efgh.ijkl\x01");
  EXPECT_EQ(FileToken((dir / "token").string()).Read().error().Text(),
            "Malformed token: token contains control characters");
}

TEST(TokenRead, FileSystemErrors) {
  TempDir dir;
  auto missing = (dir / "none").string();
  auto r = FileToken(missing).Read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(common::IsNotExist(r.error()));
  // A directory can be opened for reading but not read, so the message names the read step and not
  // the open.
  r = FileToken(dir.Path().string()).Read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "read " + dir.Path().string() + ": is a directory");
}

TEST(TokenWrite, CreatesDirectoryAndReplacesAtomically) {
  TempDir dir;
  // Two levels are absent, so the write has to create both before it can place the file.
  fs::path path = dir / "a" / "b" / "token";
  ASSERT_THAT(FileToken(path.string()).Write("tok1.abcd.efgh"), testsupport::IsOk());
  EXPECT_EQ(ReadFile(path), "tok1.abcd.efgh");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "a" / "b"), 0700u);

  // Directory created earlier by this write stays 0700; a wide file mode is reset.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_THAT(FileToken(path.string()).Write("second"), testsupport::IsOk());
  EXPECT_EQ(ReadFile(path), "second");
  EXPECT_EQ(ModeOf(path), 0600u);
  // No temporary file is left behind.
  std::size_t entries = 0;
  // The comparison adds 1 for each entry other than the token itself, so zero means the directory
  // holds nothing else.
  for (const auto& e : fs::directory_iterator(dir / "a" / "b")) entries += e.path() != path;
  EXPECT_EQ(entries, 0u);
}

TEST(TokenWrite, ExistingSharedDirectoryKeepsItsMode) {
  TempDir dir;
  fs::path shared = dir / "shared";
  fs::create_directory(shared);
  // The mode is set explicitly because create_directory is subject to the process's umask.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_THAT(FileToken((shared / "token").string()).Write("abc"), testsupport::IsOk());
  EXPECT_EQ(ModeOf(shared), 01777u);
  EXPECT_EQ(ModeOf(shared / "token"), 0600u);
}

TEST(TokenWrite, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir / "token";
  fs::create_directories(target / "occupied");  // a non-empty directory cannot be replaced
  auto st = FileToken(target.string()).Write("abc");
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix only, leaving the rest of the temporary name open.
  EXPECT_EQ(st.error().Text().rfind("rename " + dir.Path().string() + "/temp", 0), 0u)
      << st.error().Text();
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.Path())) entries += e.path() != target;
  EXPECT_EQ(entries, 0u);
}

TEST(TokenDelete, GuardsAndMessages) {
  TempDir dir;
  std::ostringstream out;
  fs::path path = dir / "token";

  testsupport::WriteFile(path, "ab.cd.ef");
  // Without force, content that is not a token blocks the deletion; with force the same file is
  // removed.
  auto st = FileToken(path.string()).Delete(false, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), std::string(kMalformedToken));
  ASSERT_THAT(FileToken(path.string()).Delete(true, out), testsupport::IsOk());
  EXPECT_FALSE(fs::exists(path));
  // The stream has served both calls, so a single line proves that the refused one printed
  // nothing.
  EXPECT_EQ(out.str(), "Token file deleted\n");

  testsupport::WriteFile(dir / "real", "abcd");
  fs::create_symlink(dir / "real", path);
  // The link's target holds an acceptable token, so the refusal comes from the link itself, and
  // force does not lift it.
  for (bool force : {false, true}) {
    st = FileToken(path.string()).Delete(force, out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(),
              "Cannot delete token because it is a symbolic link instead of a token file:" +
                  path.string());
    EXPECT_TRUE(fs::is_symlink(path));
  }
  // Removing the target leaves a dangling link, which an unforced deletion reports as not
  // existing.
  fs::remove(dir / "real");
  st = FileToken(path.string()).Delete(false, out);
  EXPECT_TRUE(common::IsNotExist(st.error()));
  // This removes the link, so the next case starts with nothing at the path.
  fs::remove(path);

  // Force does not turn a missing file into success.
  st = FileToken(path.string()).Delete(true, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "lstat " + path.string() + ": no such file or directory");
  EXPECT_TRUE(common::IsNotExist(st.error()));

  // A directory named as the token file is never removed, even when empty.
  fs::create_directory(path);
  st = FileToken(path.string()).Delete(true, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "remove " + path.string() + ": is a directory");
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(TokenPath, DefaultIsInHomeFromUserDatabase) {
  auto home = HomeDirectory();
  ASSERT_THAT(home, testsupport::IsOk());
  EXPECT_EQ(DefaultPath(), *home + "/.corvaneworks/token");
  // An empty path selects the default location.
  EXPECT_EQ(FileToken("").Path(), DefaultPath());
}

}  // namespace
}  // namespace kxsdk::filetoken
