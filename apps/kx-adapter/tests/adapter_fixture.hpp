/*
 * Sets up the surroundings of one adapter process and gives tests short names for driving it.
 * SetUp writes the certificates to a temporary directory and builds the host from the fakes'
 * addresses, but starts nothing, so a test can change the configuration before calling Start or
 * RunToEnd. Most helpers pass straight through to adapter_, while posts go through the fake
 * bridge.
 */
#pragma once

// The built kx-adapter on a host of its own (testsupport::AdapterHost),
// between the fake bridge and the fake inventory database and platform server.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/adapter_host.hpp"
#include "testsupport/fake_bridge.hpp"
#include "testsupport/fake_corvanedb.hpp"
#include "testsupport/wait.hpp"

namespace adapter::testing {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class AdapterTest : public ::testing::Test {
 protected:
  static constexpr const char* kConfigPath = testsupport::AdapterHost::kConfigPath;

  void SetUp() override {
    // Skipping returns from SetUp with adapter_ still null. The test body is then not run, so the
    // helpers need no null check.
    if (!testsupport::AdapterHost::Unavailable().empty()) {
      GTEST_SKIP() << testsupport::AdapterHost::Unavailable();
    }
    testsupport::FetchOptions client;
    // Requests made through the host present the bridge's own certificate, without which the
    // adapter refuses the connection.
    client.ca_pem = bridge_.Ca().CertPem();
    client.cert_pem = bridge_.Shared().cert_pem;
    client.key_pem = bridge_.Shared().key_pem;
    pki_dir_ = std::make_unique<testsupport::TempDir>("adapter-pki");
    adapter_ = std::make_unique<testsupport::AdapterHost>(
        testsupport::AdapterHostOptions{.pki = bridge_.WritePki(pki_dir_->Path()),
                                        .client = client,
                                        .corvanedb_url = db_.BaseUrl(),
                                        .corvane_ca_pem = platform_.CaPem(),
                                        .submit_url = bridge_.SubmitUrl()});
  }

  // A reference to the live configuration: changes count for runs started afterwards, not for one
  // already running.
  [[nodiscard]] Json& Config() { return adapter_->Config(); }
  [[nodiscard]] std::filesystem::path ConfigFile() const { return adapter_->ConfigFile(); }
  [[nodiscard]] testsupport::ProcessOptions Options() const {
    return adapter_->Options(KX_ADAPTER_BIN);
  }
  // Runs the adapter to its end (for start-up failures).
  testsupport::ProcessResult RunToEnd() { return adapter_->RunToEnd(KX_ADAPTER_BIN); }
  // Starts the adapter and waits until it answers.
  void Start() { ASSERT_EQ(adapter_->Start(KX_ADAPTER_BIN), ""); }
  // Dereferences the process pointer, so it may be called only once Start has succeeded.
  [[nodiscard]] testsupport::Process& Proc() const { return *adapter_->Process(); }

  [[nodiscard]] std::string Url(const std::string& path) const { return adapter_->Url(path); }
  testsupport::FetchResult Get(const std::string& path) const { return adapter_->Get(path); }
  testsupport::FetchResult Post(const std::string& body) const {
    return bridge_.PostEvent(adapter_->EventUrl(), body);
  }

  [[nodiscard]] std::string Log() const { return adapter_->Log(); }
  [[nodiscard]] std::vector<Json> Entries(const std::string& message) const {
    return adapter_->Entries(message);
  }
  bool WaitForEntry(const std::string& message, std::size_t n = 1) const {
    return adapter_->WaitForEntry(message, n);
  }

  // The response carries its data as text. Text that isn't valid JSON makes parse throw, which
  // fails the test.
  static Json DataOf(const common::protocol::AdapterResponse& r) {
    return Json::parse(r.Data.Text());
  }

  testsupport::FakeBridge bridge_;
  testsupport::PlatformPki platform_{testsupport::RandomLoopbackHost()};
  // Keeps a pointer to platform_, which must therefore stay declared before it.
  testsupport::FakeCorvaneDB db_{{.pki = &platform_}};
  std::unique_ptr<testsupport::TempDir> pki_dir_;
  // Declared last and so destroyed first, while the certificate directory and the fakes it was set
  // up with still exist.
  std::unique_ptr<testsupport::AdapterHost> adapter_;
};

}  // namespace adapter::testing
