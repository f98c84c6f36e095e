/*
 * Runs the file system writer against real temporary directories and checks modes, contents,
 * owners and error texts. The fixture maps the service users to the user running the tests, so the
 * chown in each write succeeds without privileges; only the final test needs root, to see a real
 * change of owner. Several tests plant a link, FIFO or old file first and then check that the
 * writer refused it or changed just what it should.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "bridgecli/config/config.hpp"
#include "test_layout.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"

namespace bridgecli::config {
namespace {

namespace fs = std::filesystem;

// lstat reports on a link itself, not on its target, and the mask drops the file type but keeps
// the special bits. If the call fails, the zeroed struct makes the result 0.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class WriterTest : public ::testing::Test {
 protected:
  // Must be declared before writer and etc, which are initialised from it.
  testing::TempHost host;
  FilesystemWriter writer = host.Writer();
  std::string etc = host.paths.InstallDir;
};

TEST_F(WriterTest, ModesOfNewDirectoriesAndFiles) {
  // A mask of 077 would turn both 0750 and 0755 into 0700, so the modes expected below appear only
  // if the writer sets them explicitly after creating.
  const mode_t old = ::umask(077);
  const std::string key = etc + "/hv-bridge/ssl/server.key";
  ASSERT_THAT(writer.CreateSSLDir(etc + "/hv-bridge/ssl", kBridgeUser), testsupport::IsOk());
  ASSERT_THAT(writer.WriteFile(key, "k", kBridgeUser, FileMode::kSecret), testsupport::IsOk());
  ASSERT_THAT(writer.CreateDir(host.paths.BridgeLogDir, kBridgeUser), testsupport::IsOk());
  ::umask(old);
  EXPECT_EQ(ModeOf(etc + "/hv-bridge/ssl"), 0750u);
  // Created on the way, but the service's own directory.
  EXPECT_EQ(ModeOf(etc + "/hv-bridge"), 0750u);
  // Created on the way above the service's tree: services must pass through.
  EXPECT_EQ(ModeOf(fs::path(host.paths.BridgeLogDir).parent_path().string()), 0755u);
  EXPECT_EQ(ModeOf(host.paths.BridgeLogDir), 0750u);
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(testsupport::ReadFile(key), "k");
}

TEST_F(WriterTest, RewriteKeepsModeButSecretsAreNarrowed) {
  const std::string cfg = etc + "/hv-bridge/hv-bridge.yaml";
  const std::string token = etc + "/hv-bridge/registration-token";
  fs::create_directories(etc + "/hv-bridge");
  // Longer than the new content, so a missing truncation would leave a visible tail after "new".
  testsupport::WriteFile(cfg, "old content that is longer", 0644);
  // Starts out readable by everyone; rewriting it as a secret has to bring it down to 0600, while
  // the configuration file above keeps its 0644.
  testsupport::WriteFile(token, "old token", 0644);
  ASSERT_THAT(writer.WriteFile(cfg, "new", kBridgeUser, FileMode::kKeepExisting),
              testsupport::IsOk());
  ASSERT_THAT(writer.WriteFile(token, "tok", kBridgeUser, FileMode::kSecret), testsupport::IsOk());
  EXPECT_EQ(testsupport::ReadFile(cfg), "new");
  EXPECT_EQ(ModeOf(cfg), 0644u);
  EXPECT_EQ(testsupport::ReadFile(token), "tok");
  EXPECT_EQ(ModeOf(token), 0600u);
}

TEST_F(WriterTest, PlantedLinksAreNotFollowed) {
  testsupport::TempDir outside{"outside"};
  const auto target = outside.Write("target", "precious", 0644);
  fs::create_directories(etc + "/hv-bridge");
  // The link stands in the place of the file itself, so the refusal comes from opening the file,
  // after its directory was opened normally.
  fs::create_symlink(target, etc + "/hv-bridge/registration-token");
  auto st =
      writer.WriteFile(etc + "/hv-bridge/registration-token", "x", kBridgeUser, FileMode::kSecret);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed to write config file " + etc + "/hv-bridge/registration-token: open " + etc +
                "/hv-bridge/registration-token: too many levels of symbolic links");
  // Content and mode are both checked, since following the link could have truncated the target or
  // narrowed its mode.
  EXPECT_EQ(testsupport::ReadFile(target), "precious");
  EXPECT_EQ(ModeOf(target.string()), 0644u);

  // A directory link on the way.
  fs::create_directory_symlink(outside.Path(), etc + "/kx-adapter");
  // Here the parent is the link, so the call already fails while making the directory, and the
  // message speaks of that and not of the config file. The test pins only the text up to "open".
  st = writer.WriteFile(etc + "/kx-adapter/kx-adapter.yaml", "x", kAdapterUser,
                        FileMode::kKeepExisting);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("failed to create directory " + etc + "/kx-adapter: open ", 0),
            0u)
      << st.error().Text();
  EXPECT_FALSE(fs::exists(outside / "kx-adapter.yaml"));

  fs::create_symlink(target, etc + "/hv-bridge/new-link");
  // Renaming a link may succeed, since that moves the link and not its target; the one outcome
  // ruled out is a success that makes x appear in the outside directory.
  EXPECT_FALSE(writer.RenameFile(etc + "/hv-bridge/new-link", etc + "/hv-bridge/x").ok() &&
               fs::exists(outside / "x"));
}

TEST_F(WriterTest, HardLinksAndSpecialFilesAreRefused) {
  fs::create_directories(etc + "/hv-bridge");
  const auto target = fs::path(etc) / "other";
  testsupport::WriteFile(target, "keep", 0644);
  // Both names now share one file with a link count of 2. The writer must notice before
  // truncating, or "other" would lose its content as well.
  fs::create_hard_link(target, etc + "/hv-bridge/headers.yaml");
  auto st = writer.WriteFile(etc + "/hv-bridge/headers.yaml", "x", kBridgeUser, FileMode::kSecret);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(testsupport::ReadFile(target), "keep");
  // Nothing reads from this FIFO, so a blocking open for writing would hang the test instead of
  // returning an error.
  ASSERT_EQ(::mkfifo((etc + "/hv-bridge/fifo").c_str(), 0600), 0);
  st = writer.WriteFile(etc + "/hv-bridge/fifo", "x", kBridgeUser, FileMode::kKeepExisting);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("failed to write config file " + etc + "/hv-bridge/fifo: ", 0),
            0u);
}

TEST_F(WriterTest, MissingInstallRootAndUnknownUser) {
  fs::remove_all(etc);
  auto st = writer.WriteFile(etc + "/hv-bridge/x", "x", kBridgeUser, FileMode::kKeepExisting);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            etc + " does not exist; the kx-bridge package may not be installed correctly");
  // The install root is where the walk starts, and the writer only opens it; creation begins with
  // the components below it.
  st = writer.CreateSSLDir(etc + "/hv-bridge/ssl", kBridgeUser);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(etc)) << "the install root is never created";

  fs::create_directories(etc);
  // A lookup that knows nobody, to fail the step between making the directory and changing its
  // owner.
  FilesystemWriter nobody(host.paths, [](const std::string& name) -> common::Result<Owner> {
    return common::Error("user: unknown user " + name);
  });
  st = nobody.CreateSSLDir(etc + "/hv-bridge/ssl", kBridgeUser);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "failed to lookup user hv-bridge: user: unknown user hv-bridge");
  // The directory stays although the call failed, because it is made before the user is looked up.
  EXPECT_TRUE(fs::is_directory(etc + "/hv-bridge/ssl"));
}

TEST_F(WriterTest, RemoveAndRename) {
  EXPECT_THAT(writer.RemoveFile(etc + "/hv-bridge/ssl/none.new"), testsupport::IsOk());
  // Here the parent directory is missing too, which still counts as already removed.
  EXPECT_THAT(writer.RemoveFile(etc + "/absent-dir/none.new"), testsupport::IsOk());
  // The directory a does not exist yet; WriteFile makes it.
  ASSERT_THAT(writer.WriteFile(etc + "/a/f.new", "v", kBridgeUser, FileMode::kSecret),
              testsupport::IsOk());
  ASSERT_THAT(writer.RenameFile(etc + "/a/f.new", etc + "/a/f"), testsupport::IsOk());
  EXPECT_EQ(testsupport::ReadFile(etc + "/a/f"), "v");
  // The source is gone after the first rename. Unlike removal, renaming a missing file is an
  // error.
  auto st = writer.RenameFile(etc + "/a/f.new", etc + "/a/f");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "failed to rename " + etc + "/a/f.new to " + etc + "/a/f: rename " +
                                   etc + "/a/f.new " + etc + "/a/f: no such file or directory");
  ASSERT_THAT(writer.RemoveFile(etc + "/a/f"), testsupport::IsOk());
  EXPECT_FALSE(fs::exists(etc + "/a/f"));
}

TEST(WriterOwnerTest, OwnerIsSetOnEveryWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  testing::TempHost host;
  FilesystemWriter writer(host.paths, [](const std::string&) -> common::Result<Owner> {
    // User and group ids differ, so swapping them would be noticed.
    return Owner{4242, 4343};
  });
  const std::string f = host.paths.InstallDir + "/hv-bridge/ssl/ca.crt";
  fs::create_directories(host.paths.InstallDir + "/hv-bridge/ssl");
  testsupport::WriteFile(f, "old", 0640);
  ASSERT_THAT(writer.WriteFile(f, "new", kBridgeUser, FileMode::kKeepExisting),
              testsupport::IsOk());
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The directory that holds the file is chowned on each write, even if it was there before; the
  // one above it, checked last, is left alone.
  ASSERT_EQ(::stat((host.paths.InstallDir + "/hv-bridge/ssl").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  ASSERT_EQ(::stat((host.paths.InstallDir + "/hv-bridge").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "parents keep the tool's own user";
}

}  // namespace
}  // namespace bridgecli::config
