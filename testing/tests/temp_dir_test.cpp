/*
 * Checks that TempDir owns a private directory, removes it on destruction and passes it on when
 * moved, and that WriteFile and ReadFile preserve modes and bytes. The tests work on the real file
 * system and change the process-wide TMPDIR and umask, which they restore afterwards.
 */
#include "testsupport/temp_dir.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Drops the file type bits, keeping permissions plus setuid, setgid and sticky.
  return st.st_mode & 07777;
}

TEST(TempDirTest, CreatesPrivateDirectoryAndRemovesItWithContent) {
  std::filesystem::path kept;
  {
    TempDir dir("tempdir-test");
    kept = dir.Path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    EXPECT_EQ(ModeOf(kept), 0700u);
    EXPECT_EQ(kept.filename().string().rfind("tempdir-test-", 0), 0u);
    dir.Write("a/b/c.txt", "deep");
    // A directory a test locked up must not survive either.
    std::filesystem::create_directories(dir / "locked/inner");
    dir.Write("locked/inner/file", "x");
    // For an ordinary user, mode 0 blocks listing inner and 0500 blocks deleting from locked, so
    // removal has to restore permissions first.
    ASSERT_EQ(::chmod((dir / "locked/inner").c_str(), 0), 0);
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0500), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDirTest, HonoursTmpdir) {
  TempDir outer;
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", outer.Path().c_str(), 1);
  TempDir inner;
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(inner.Path().parent_path(), outer.Path());
}

TEST(TempDirTest, MoveHandsOverOwnership) {
  TempDir a;
  const auto path = a.Path();
  TempDir b(std::move(a));
  EXPECT_TRUE(a.Path().empty());
  EXPECT_EQ(b.Path(), path);
  TempDir c;
  const auto c_path = c.Path();
  c = std::move(b);
  // Assigning over c removes the directory it held before.
  EXPECT_FALSE(std::filesystem::exists(c_path));
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(TempDirTest, WriteFileSetsExactModeAndReadFileReturnsContent) {
  TempDir dir;
  // Under this mask a plain create with 0644 yields 0600, so the mode check needs WriteFile to
  // override the umask.
  const ::mode_t old_mask = ::umask(077);
  for (const mode_t mode : {0600u, 0644u, 0755u, 0400u}) {
    const auto path = dir / ("f" + std::to_string(mode));
    // The explicit length 12 keeps the bytes after the NUL; the bare literal would end after 5.
    WriteFile(path, std::string("line\n\0binary", 12), mode);
    EXPECT_EQ(ModeOf(path), mode);
    EXPECT_EQ(ReadFile(path), std::string("line\n\0binary", 12));
  }
  ::umask(old_mask);
  // Rewriting truncates.
  WriteFile(dir / "g", "longer content");
  WriteFile(dir / "g", "short");
  EXPECT_EQ(ReadFile(dir / "g"), "short");
  EXPECT_THROW((void)ReadFile(dir / "missing"), std::runtime_error);
  EXPECT_THROW(WriteFile(dir / "no/such/dir/file", "x"), std::system_error);
}

}  // namespace
}  // namespace testsupport
