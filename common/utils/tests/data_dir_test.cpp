/*
 * Runs RemoveDataDir and WriteDeregisterMarker against real temporary directories and checks what
 * is left on disk. Both calls must refuse a path that is relative or names the root, and neither
 * may act on what a symbolic link points to. Tests that touch the disk build their own TempDir, so
 * they share no state.
 */
#include "common/utils/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"

namespace common::utils {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link would report its own mode, not its target's. The mask drops the file
// type bits.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DataDirTest, RefusesRootAndRelativePaths) {
  for (const char* dir : {"/", "//", "/./", "data", "./data", "../x"}) {
    auto removed = RemoveDataDir(dir);
    ASSERT_FALSE(removed.ok()) << dir;
    EXPECT_NE(removed.error().Text().find("not an absolute path below /"), std::string::npos);
    EXPECT_FALSE(WriteDeregisterMarker(dir, 0700, std::chrono::system_clock::now()).ok()) << dir;
  }
}

TEST(DataDirTest, RemovesTreeWithoutFollowingLinks) {
  testsupport::TempDir tmp;
  const fs::path outside = tmp.Write("outside/keep.txt", "keep");
  tmp.Write("data/sub/file", "x");
  fs::create_directory_symlink(tmp / "outside", tmp / "data/link");
  ASSERT_THAT(RemoveDataDir((tmp / "data").string()), testsupport::IsOk());
  EXPECT_FALSE(fs::exists(tmp / "data"));
  EXPECT_TRUE(fs::exists(outside));
  // A directory that does not exist counts as removed, so a removal can be repeated.
  EXPECT_THAT(RemoveDataDir((tmp / "missing").string()), testsupport::IsOk());
}

TEST(DataDirTest, MarkerHoldsTheTimeWithModes) {
  testsupport::TempDir tmp;
  const fs::path dir = tmp / "a/b";
  ASSERT_THAT(WriteDeregisterMarker(dir.string(), 0700, std::chrono::system_clock::now()),
              testsupport::IsOk());
  const fs::path marker = dir / ".deregistered";
  EXPECT_EQ(DeregisterMarkerPath(dir.string()), marker.string());
  EXPECT_TRUE(std::regex_match(testsupport::ReadFile(marker),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
  // The 0700 passed in applies to the directories, including the created parent a, and not to the
  // marker.
  EXPECT_EQ(ModeOf(marker), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(tmp / "a"), 0700u);
}

TEST(DataDirTest, MarkerNeverWritesThroughALink) {
  testsupport::TempDir tmp;
  const fs::path target = tmp.Write("target", "untouched");
  fs::create_directories(tmp / "data");
  // The link sits at the marker's own name, so a plain open for writing would reach target.
  fs::create_symlink(target, tmp / "data/.deregistered");
  EXPECT_FALSE(
      WriteDeregisterMarker((tmp / "data").string(), 0755, std::chrono::system_clock::now()).ok());
  EXPECT_EQ(testsupport::ReadFile(target), "untouched");
}

}  // namespace
}  // namespace common::utils
