/*
 * Tests the recognition of deregister events and the handler's effects on real files in a
 * temporary directory. The fixture lays out PKI files, a data directory and a config file, and
 * each handler test changes options_ or the files before calling Run, which builds a new handler
 * from a copy of the options. Results are read from the file system, the shutdown counter and the
 * spy logger, whose message order shows the order of the steps.
 */
#include "adapter/deregister/deregister.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/matchers.hpp"
#include "testsupport/spy_logger.hpp"
#include "testsupport/temp_dir.hpp"

namespace adapter::deregister {
namespace {

namespace fs = std::filesystem;

TEST(IsDeregisterEvent, Shapes) {
  struct Case {
    const char* data;
    bool want;
  };
  // Each row is raw event data and the expected verdict; the text is printed on a mismatch, since
  // the loop goes on after a failed row.
  const std::vector<Case> cases = {
      // The whole cloud envelope, as the bridge forwards it.
      {R"({"destination":"kx-adapter","not-after":"x","operation":"deregister","payload":null})",
       true},
      {R"({"payload":{"operation":"deregister"}})", true},
      {R"({"payload":{"operation":"other"},"operation":"deregister"})", true},
      {R"({"payload":"deregister","operation":"deregister"})", true},
      {R"({"payload":{"operation":7},"operation":"deregister"})", true},
      // Keys regardless of case; the exactly named key wins.
      {R"({"Operation":"deregister"})", true},
      {R"({"PAYLOAD":{"OPERATION":"deregister"}})", true},
      {R"({"operation":"query","Operation":"deregister"})", false},
      // The value compares exactly.
      {R"({"operation":"Deregister"})", false},
      {R"({"operation":" deregister"})", false},
      {R"({"operation":["deregister"]})", false},
      {R"({"payload":{"operation":"DEREGISTER"}})", false},
      {R"(["deregister"])", false},
      {R"("deregister")", false},
      {"null", false},
      {"not json at all", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDeregisterEvent(c.data), c.want) << c.data;
}

// Permission bits of the path itself: lstat does not follow a link, and the mask drops the file
// type, so a regular file of mode 0600 gives 0600 and not 0100600.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class HandlerTest : public ::testing::Test {
 protected:
  // Everything lives below dir_, so a handler run cannot touch the host. ProtectedCA names a path
  // that is not created here, which leaves all three PKI files removable unless a test points
  // PKI.CA at it.
  void SetUp() override {
    options_.Config.PKI.CA = dir_.Write("pki/ca.pem", "ca").string();
    options_.Config.PKI.Cert = dir_.Write("pki/cert.pem", "cert").string();
    options_.Config.PKI.Key = dir_.Write("pki/key.pem", "key").string();
    options_.Config.CorvaneCA = dir_.Write("corvane/ca.pem", "platform ca").string();
    options_.Config.DataDir = (dir_ / "data").string();
    dir_.Write("data/state/file", "x");
    options_.ConfigPath = dir_.Write("etc/kx-adapter.yaml", "server: {}").string();
    options_.ProtectedCA = (dir_ / "protected/ca.pem").string();
    options_.Shutdown = [this] { ++shutdowns_; };
  }

  // The messages logged, all or those of one level.
  std::vector<std::string> Messages(std::optional<common::logger::Level> level = {}) const {
    std::vector<std::string> out;
    for (const auto& e : log_->Entries()) {
      EXPECT_EQ(e.module, "lifecycle") << e.message;
      if (!level || e.level == *level) out.push_back(e.message);
    }
    return out;
  }

  // The umask is fixed because the tests compare exact modes: 0755 with the bits of 022 cleared is
  // still 0755, whereas a stricter umask of the test runner could take bits away. It applies to
  // the whole process and is not restored.
  common::Status Run() {
    umask(022);
    return NewHandler(options_, log_)->Handle("ev-1");
  }

  testsupport::TempDir dir_;
  Options options_;
  int shutdowns_ = 0;
  std::shared_ptr<testsupport::SpyLogger> log_ =
      std::make_shared<testsupport::SpyLogger>(common::logger::Level::kDebug);
};

TEST_F(HandlerTest, RemovesEverythingOfTheAdapterAndLeavesTheMarker) {
  // A fixed time, the epoch, keeps the marker independent of the system clock.
  options_.Clock = [] { return std::chrono::system_clock::from_time_t(0); };
  ASSERT_THAT(Run(), testsupport::IsOk());
  EXPECT_FALSE(fs::exists(options_.Config.PKI.CA));
  EXPECT_FALSE(fs::exists(options_.Config.PKI.Cert));
  EXPECT_FALSE(fs::exists(options_.Config.PKI.Key));
  // The shared CA named in the config is only logged by the handler, so its file must survive.
  EXPECT_TRUE(fs::exists(options_.Config.CorvaneCA));
  EXPECT_FALSE(fs::exists(options_.ConfigPath));
  // The old content must be gone although the directory exists again for the marker.
  EXPECT_FALSE(fs::exists(dir_ / "data/state"));
  const fs::path marker = dir_ / "data/.deregistered";
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(Mode(marker), 0600);
  EXPECT_EQ(Mode(dir_ / "data"), 0755);
  // The marker must not end in a line feed. The call to back() needs a file that is not empty.
  EXPECT_EQ(testsupport::ReadFile(marker).back() != '\n', true);
  EXPECT_EQ(shutdowns_, 1);
  // The full list pins the order as well as the text: one line for each of the three PKI files,
  // the marker after the data directory, the shutdown request at the end.
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Deregister handler running",
                            "Cleaning up adapter PKI (NOT touching CorvaneCA)",
                            "Removing PKI file",
                            "Removing PKI file",
                            "Removing PKI file",
                            "Removed data dir",
                            "Created deregister marker",
                            "Removed config file",
                            "Requesting shutdown due to deregister",
                        }));
}

TEST_F(HandlerTest, TheProtectedCAStays) {
  // Writes the file at the very path that SetUp set as ProtectedCA, so the configured CA and the
  // protected one are the same file.
  options_.Config.PKI.CA = dir_.Write("protected/ca.pem", "shared").string();
  ASSERT_THAT(Run(), testsupport::IsOk());
  EXPECT_TRUE(fs::exists(options_.Config.PKI.CA));
  EXPECT_FALSE(fs::exists(options_.Config.PKI.Key));
}

TEST_F(HandlerTest, AMissingDataDirIsCreatedForTheMarker) {
  // Neither "never" nor "made" exists, so the marker step has to create both levels.
  options_.Config.DataDir = (dir_ / "never/made").string();
  ASSERT_THAT(Run(), testsupport::IsOk());
  EXPECT_TRUE(fs::exists(dir_ / "never/made/.deregistered"));
  EXPECT_EQ(Mode(dir_ / "never/made"), 0755);
}

TEST_F(HandlerTest, EmptySettingsSkipTheirSteps) {
  options_.Config.DataDir.clear();
  // Kept aside because the option is cleared next, and the file must be checked afterwards.
  const std::string config = options_.ConfigPath;
  options_.ConfigPath.clear();
  options_.Shutdown = nullptr;
  ASSERT_THAT(Run(), testsupport::IsOk());
  EXPECT_TRUE(fs::exists(config));
  EXPECT_TRUE(fs::exists(dir_ / "data/state/file"));
  EXPECT_EQ(shutdowns_, 0);
}

// A damaged data_dir must not wipe the host or the working directory; the
// step warns and no marker is written there.
TEST_F(HandlerTest, RootAndRelativeDataDirsAreRefused) {
  // Otherwise the first pass would remove the config file and each later one would add a third
  // warning for the missing file. The PKI files also go in the first pass, but their absence
  // causes no warning.
  options_.ConfigPath.clear();
  for (const std::string bad : {"/", "//", "relative/data", "."}) {
    log_->Clear();
    options_.Config.DataDir = bad;
    ASSERT_THAT(Run(), testsupport::IsOk());
    const auto warns = Messages(common::logger::Level::kWarn);
    EXPECT_EQ(warns, (std::vector<std::string>{"Failed to remove data dir",
                                               "Failed to create deregister marker"}))
        << bad;
  }
  EXPECT_TRUE(fs::exists(dir_ / "data/state/file"));
  EXPECT_FALSE(fs::exists("relative/data"));
}

TEST_F(HandlerTest, FailuresAreLoggedAndTheSequenceGoesOn) {
  fs::remove(options_.ConfigPath);
  fs::remove(options_.Config.PKI.Cert);
  ASSERT_THAT(Run(), testsupport::IsOk());
  const auto warns = Messages(common::logger::Level::kWarn);
  // Exactly one warning: a missing config file is reported, a missing certificate is not. The
  // shutdown count below shows that the later steps still ran.
  EXPECT_EQ(warns, std::vector<std::string>{"Failed to remove config file"});
  EXPECT_EQ(shutdowns_, 1);
}

}  // namespace
}  // namespace adapter::deregister
