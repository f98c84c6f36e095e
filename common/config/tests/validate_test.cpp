/*
 * Checks configuration validation against real files in a temporary directory. The fixture builds
 * a configuration that passes, each case changes a copy of it, and the test compares the first
 * error reported with the exact expected text. Some cases break two settings at once to fix which
 * check runs first. A second test calls the file and directory checks directly with a path that
 * fails for a reason other than being absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/config/config.hpp"
#include "test_helpers.hpp"
#include "testsupport/temp_dir.hpp"

namespace common::config {
namespace {

// GoogleTest builds a new fixture for each test, so no test sees files left by another.
class ValidateCommonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The contents are plain words, not certificates. The unchanged configuration still has to
    // pass, so validation may look at the paths but must not parse the files.
    ca_ = dir_.Write("ca.crt", "ca").string();
    cert_ = dir_.Write("server.crt", "cert").string();
    key_ = dir_.Write("server.key", "key").string();
    logs_ = (dir_ / "logs").string();
    std::filesystem::create_directory(logs_);
  }

  // Returns a new object on each call, so the change made by one case cannot leak into the next.
  CommonConfig Valid() const {
    CommonConfig c;
    c.Server = {"localhost", 8443};
    c.PKI = {ca_, cert_, key_};
    c.Logging = {logs_, "info"};
    return c;
  }

  testsupport::TempDir dir_;
  std::string ca_, cert_, key_, logs_;
};

TEST_F(ValidateCommonTest, FirstFailureInFixedOrder) {
  // Nothing is created under this name, so every case that uses it gets a path that does not
  // exist.
  const std::string missing = (dir_ / "missing").string();
  struct Case {
    const char* name;
    std::function<void(CommonConfig&)> change;
    std::string want;  // empty: valid
  };
  // Ports 0 and -1 both count as missing. Paths are trimmed before they are checked and reported:
  // a CA of " " followed by the missing path gives an error that ends in the path without the
  // blank. The log level only has to be non-blank, so "chatty" passes.
  const std::vector<Case> cases = {
      {"valid", [](CommonConfig&) {}, ""},
      {"valid with blanks around paths",
       [&](CommonConfig& c) {
         c.PKI.CA = "  " + ca_ + " ";
         c.Logging.Dir = logs_ + "\t";
       },
       ""},
      {"host blank", [](CommonConfig& c) { c.Server.Host = "  "; },
       "missing server host: set YAML 'server.host' or ENV HV_BRIDGE_SERVER_HOST"},
      {"missing host hides missing key",
       [](CommonConfig& c) {
         // Two faults at once: the host error must win, since only the first failure is returned.
         c.Server.Host.clear();
         c.PKI.Key.clear();
       },
       "missing server host: set YAML 'server.host' or ENV HV_BRIDGE_SERVER_HOST"},
      {"port zero", [](CommonConfig& c) { c.Server.Port = 0; },
       "missing server port: set YAML 'server.port' or ENV HV_BRIDGE_SERVER_PORT"},
      {"port negative", [](CommonConfig& c) { c.Server.Port = -1; },
       "missing server port: set YAML 'server.port' or ENV HV_BRIDGE_SERVER_PORT"},
      {"ca blank", [](CommonConfig& c) { c.PKI.CA = " "; },
       "missing PKI CA: set YAML 'pki.ca' or ENV HV_BRIDGE_PKI_CA"},
      {"cert blank", [](CommonConfig& c) { c.PKI.Cert.clear(); },
       "missing PKI cert: set YAML 'pki.cert' or ENV HV_BRIDGE_PKI_CERT"},
      {"key blank checked before files",
       [&](CommonConfig& c) {
         // The CA path is filled in but does not exist, and the key is empty. Expecting the key
         // error shows that blank paths are looked for before any file is examined.
         c.PKI.Key.clear();
         c.PKI.CA = missing;
       },
       "missing PKI key: set YAML 'pki.key' or ENV HV_BRIDGE_PKI_KEY"},
      {"ca missing", [&](CommonConfig& c) { c.PKI.CA = " " + missing; },
       "PKI CA (pki.ca / HV_BRIDGE_PKI_CA) does not exist: " + missing},
      {"ca directory", [&](CommonConfig& c) { c.PKI.CA = logs_; },
       "PKI CA (pki.ca / HV_BRIDGE_PKI_CA) is a directory, expected file: " + logs_},
      {"cert missing", [&](CommonConfig& c) { c.PKI.Cert = missing; },
       "PKI cert (pki.cert / HV_BRIDGE_PKI_CERT) does not exist: " + missing},
      {"key missing", [&](CommonConfig& c) { c.PKI.Key = missing; },
       "PKI key (pki.key / HV_BRIDGE_PKI_KEY) does not exist: " + missing},
      {"log dir blank", [](CommonConfig& c) { c.Logging.Dir = ""; },
       "missing log directory: set YAML 'log_dir' or ENV HV_BRIDGE_LOG_DIR"},
      {"log dir missing", [&](CommonConfig& c) { c.Logging.Dir = missing; },
       "log directory (log_dir / HV_BRIDGE_LOG_DIR) does not exist: " + missing},
      {"log dir is a file", [&](CommonConfig& c) { c.Logging.Dir = ca_; },
       "log directory (log_dir / HV_BRIDGE_LOG_DIR) is not a directory: " + ca_},
      {"level blank", [](CommonConfig& c) { c.Logging.Level = " \n"; },
       "missing log level: set YAML 'log_level' or ENV HV_BRIDGE_LOG_LEVEL"},
      {"any level text passes", [](CommonConfig& c) { c.Logging.Level = "chatty"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommonConfig cfg = Valid();
    c.change(cfg);
    // The prefix is used to build the variable names in the messages, such as HV_BRIDGE_PKI_CA.
    const Status s = ValidateCommon("HV_BRIDGE", cfg);
    testing::ExpectError(s, c.want);
  }
}

TEST_F(ValidateCommonTest, StatFailureOtherThanMissing) {
  // A path below a regular file fails with "not a directory", not "does not exist".
  const std::string below = ca_ + "/x";
  // "L" is the label placed in the message. The path appears twice in the text because the outer
  // error wraps the one from the stat call, which names the path itself.
  Status s = FileExists(below, "L");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "stat L (" + below + "): stat " + below + ": not a directory");
  // The underlying error must stay reachable as the cause, not only as part of the text.
  ASSERT_NE(s.error().Cause(), nullptr);
  // The directory check has to report the same failure in the same form, not as "is not a
  // directory".
  s = DirExists(below, "D");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "stat D (" + below + "): stat " + below + ": not a directory");
}

}  // namespace
}  // namespace common::config
