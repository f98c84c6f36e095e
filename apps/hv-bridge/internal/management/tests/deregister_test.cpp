/*
 * Runs the deregister handler against real files in a temporary directory, with the forward,
 * report and shutdown functions replaced by recorders. The recorders append to one shared list, so
 * the tests can check the order of these calls as well as their content. What was deleted is read
 * back from disk, and the warnings are read from a spy logger. Each test adjusts the options first
 * and builds the handler afterwards, because the handler works on its own copy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "bridge/management/management.hpp"
#include "common/timeutil/timeutil.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/spy_logger.hpp"
#include "testsupport/temp_dir.hpp"

namespace bridge::management {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// One recorded outside call: which function ran, and its arguments flattened into text for easy
// comparison.
struct Call {
  std::string what;
  std::string detail;
};

// Sets up a fully configured host with every removable file present, so a test only has to take
// away or change what it is about.
class DeregisterTest : public ::testing::Test {
 protected:
  DeregisterTest() {
    etc_ = dir_ / "etc";
    opts_.Config.PKI.CA = dir_.Write("etc/pki/ca.pem", "ca").string();
    opts_.Config.PKI.Cert = dir_.Write("etc/pki/bridge.crt", "cert").string();
    opts_.Config.PKI.Key = dir_.Write("etc/pki/bridge.key", "key").string();
    opts_.Config.CloudCerts = dir_.Write("etc/cloud-roots.pem", "roots").string();
    opts_.Config.DataDir = (dir_ / "data").string();
    dir_.Write("data/state/cache.bin", "x");
    // The first adapter's address is never contacted, since the forward function is a recorder;
    // the second has no URL and covers the skip.
    opts_.Config.Adapters = {{"kx", "https://127.0.0.1:1/bridge/v1/event"}, {"empty", ""}};
    opts_.ConfigPath = dir_.Write("etc/hv-bridge.yaml", "server: {}").string();
    opts_.HeadersPath = dir_.Write("etc/headers.yaml", "X-Tenant: acme\n").string();
    opts_.RegistrationTokenPath = dir_.Write("etc/registration-token", "tok").string();
    // A fixed time makes the text in the marker file predictable.
    opts_.Now = [] { return std::chrono::system_clock::from_time_t(1893553445); };
    opts_.Forward = [this](const common::Context&, const std::string& url,
                           const event::ParsedEvent& ev) -> common::Status {
      calls_.push_back({"forward", url + " " + ev.ID});
      return {};
    };
    opts_.Report = [this](const common::Context&, const event::ParsedEvent& ev,
                          const RawJSON& result,
                          const common::httputil::HeaderMap& headers) -> common::Status {
      std::string h;
      for (const auto& [k, v] : headers) h += k + "=" + v + ";";
      // The files are gone by now; the snapshot still holds the entries.
      calls_.push_back({"report", ev.ID + " " + std::string(result.Text()) + " " + h +
                                      (fs::exists(opts_.HeadersPath) ? " file" : " nofile")});
      return {};
    };
    opts_.Shutdown = [this] { calls_.push_back({"shutdown", ""}); };
    event_.ID = "ev-1";
    event_.Operation = "deregister";
  }

  // Builds the handler at call time so that it sees the latest edits to the options. The copied
  // functions still point at this fixture, so their records land in the same list.
  common::Result<RawJSON> Run() {
    auto handler = NewDeregisterHandler(opts_, log_);
    return handler->Handle(common::Context::Background(), event_, {});
  }

  // Counts as logged when the message occurred at least once since the log was last cleared.
  bool Logged(std::string_view message) const { return log_->Count(message) > 0; }

  testsupport::TempDir dir_;
  fs::path etc_;
  DeregisterOptions opts_;
  event::ParsedEvent event_;
  std::vector<Call> calls_;
  std::shared_ptr<testsupport::SpyLogger> log_ = std::make_shared<testsupport::SpyLogger>();
};

TEST_F(DeregisterTest, RemovesEverythingReportsOnceThenStops) {
  auto handler = NewDeregisterHandler(opts_, log_);
  EXPECT_TRUE(handler->ReportsOwnSuccess());
  auto got = handler->Handle(common::Context::Background(), event_, {});
  ASSERT_THAT(got, testsupport::IsOk());
  EXPECT_EQ(got->Bytes(), "{}");

  // Two adapters are configured but only one forward is recorded, because the empty URL is
  // skipped; report and shutdown make three.
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].what, "forward");
  EXPECT_EQ(calls_[0].detail, "https://127.0.0.1:1/bridge/v1/event ev-1");
  EXPECT_EQ(calls_[1].what, "report");
  // Reads as event ID, result, header entries, then whether the header file still existed.
  // `X-Tenant=acme;` next to `nofile` shows that the entries were taken before the deletion.
  EXPECT_EQ(calls_[1].detail, "ev-1 {} X-Tenant=acme; nofile");
  EXPECT_EQ(calls_[2].what, "shutdown");

  for (const auto& p :
       {opts_.Config.PKI.CA, opts_.Config.PKI.Cert, opts_.Config.PKI.Key, opts_.Config.CloudCerts,
        opts_.ConfigPath, opts_.HeadersPath, opts_.RegistrationTokenPath}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "data")) {
    left.push_back(e.path().filename().string());
  }
  // The old `state/cache.bin` is gone, and the marker is the sole entry in the directory.
  EXPECT_THAT(left, ElementsAre(".deregistered"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
  // The directory is private to its owner, and the marker inside gets the narrower 0600 checked
  // below.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "data/.deregistered").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The marker holds the handler's own clock value in local time, so the expected text is built by
  // the same formatting and does not depend on the machine's time zone.
  EXPECT_EQ(testsupport::ReadFile(dir_ / "data/.deregistered"),
            common::timeutil::FormatRFC3339(
                common::timeutil::Local(std::chrono::system_clock::from_time_t(1893553445))));

  for (auto m : {"deregister handler running", "Adapter has empty URL, skipping",
                 "Forwarded deregister to adapter", "Removing PKI file", "Removed data dir",
                 "Created deregister marker", "Removed config file", "Removed cloud certs",
                 "Removed headers file", "Removed registration token",
                 "Requesting shutdown due to deregister"}) {
    EXPECT_TRUE(Logged(m)) << m;
  }
}

// Several steps fail in one run, yet the result stays `{}` and the later steps still happen.
TEST_F(DeregisterTest, FailedStepsAreOnlyWarnings) {
  opts_.Forward = [](const common::Context&, const std::string&,
                     const event::ParsedEvent&) -> common::Status {
    return common::Error("adapter request failed: connection refused");
  };
  fs::remove(opts_.ConfigPath);
  fs::remove(opts_.RegistrationTokenPath);
  // An empty path still reaches unlink, which rejects it, so the run logs a warning and does not
  // skip the step.
  opts_.Config.CloudCerts = "";
  auto got = Run();
  ASSERT_THAT(got, testsupport::IsOk());
  EXPECT_EQ(got->Bytes(), "{}");
  EXPECT_TRUE(Logged("Failed to forward deregister to adapter"));
  EXPECT_TRUE(Logged("Failed to remove config file"));
  EXPECT_TRUE(Logged("Failed to remove cloud certs"));
  // A token that was already gone gives neither the success message nor the warning, unlike the
  // config file removed just above.
  EXPECT_FALSE(Logged("Removed registration token"));
  EXPECT_FALSE(Logged("Failed to remove registration token"));
  EXPECT_TRUE(fs::exists(dir_ / "data/.deregistered"));
}

// Paths too dangerous or unclear to wipe are refused, and no marker is written for them either.
// The options are shared by all rounds, so after the first round the other files are already gone
// and merely cause warnings.
TEST_F(DeregisterTest, DataDirThatIsRootRelativeOrEmptyIsLeftAlone) {
  for (const std::string data_dir : {"", "/", "relative-data", "/.."}) {
    // Cleared so that messages from the previous path cannot satisfy this round's checks.
    log_->Clear();
    opts_.Config.DataDir = data_dir;
    auto got = Run();
    ASSERT_THAT(got, testsupport::IsOk());
    EXPECT_FALSE(Logged("Removed data dir")) << data_dir;
    EXPECT_FALSE(Logged("Created deregister marker")) << data_dir;
    // The empty path is skipped without a word, while `/`, `relative-data` and `/..` each have to
    // produce a warning.
    EXPECT_EQ(Logged("Failed to remove data dir"), !data_dir.empty()) << data_dir;
  }
  // A relative path must not be created in the working directory by the marker step.
  EXPECT_FALSE(fs::exists("relative-data"));
  EXPECT_TRUE(fs::exists(dir_ / "data/state/cache.bin"));
}

TEST_F(DeregisterTest, LinksInsideTheDataDirAreNotFollowed) {
  dir_.Write("outside/keep.txt", "keep");
  // The link leads out of the data directory: the removal may delete the link but must not reach
  // the file behind it.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "data/link");
  ASSERT_THAT(Run(), testsupport::IsOk());
  EXPECT_TRUE(fs::exists(dir_ / "outside/keep.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "data/.deregistered"));
}

// With no report function the handler must say that it has not reported, and shutdown still has to
// be requested.
TEST_F(DeregisterTest, WithoutReportFunctionThePoolReports) {
  opts_.Report = nullptr;
  opts_.Forward = nullptr;
  auto handler = NewDeregisterHandler(opts_, log_);
  EXPECT_FALSE(handler->ReportsOwnSuccess());
  ASSERT_THAT(handler->Handle(common::Context::Background(), event_, {}), testsupport::IsOk());
  // This comes from the adapter that has a URL; the one without is caught by the earlier check.
  EXPECT_TRUE(Logged("No forward function configured, skipping adapter"));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].what, "shutdown");
}

}  // namespace
}  // namespace bridge::management
