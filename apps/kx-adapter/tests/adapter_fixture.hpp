#pragma once

// The built kx-adapter in a private mount namespace (so that
// /etc/halvern/kx-adapter is the test's own), between the fake bridge and the
// fake inventory database and platform server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/fake_bridge.hpp"
#include "testsupport/fake_corvanedb.hpp"
#include "testsupport/https_client.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/sandbox.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/wait.hpp"

namespace adapter::testing {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class AdapterTest : public ::testing::Test {
 protected:
  static constexpr const char* kConfigPath = "/etc/halvern/kx-adapter/kx-adapter.yaml";

  void SetUp() override {
    if (!testsupport::Sandbox::Unavailable().empty()) {
      GTEST_SKIP() << testsupport::Sandbox::Unavailable();
    }
    pki_ = bridge_.WritePki(box_.Dir() / "pki");
    corvane_ca_ = box_.Dir().Write("corvane/ca.pem", platform_.CaPem());
    std::filesystem::create_directories(box_.Dir() / "log");
    port_ = testsupport::FreeLoopbackPort();
    config_ = {
        {"server", {{"host", "127.0.0.1"}, {"port", port_}}},
        {"pki",
         {{"ca", pki_.ca.string()}, {"cert", pki_.cert.string()}, {"key", pki_.key.string()}}},
        {"data_dir", (box_.Dir() / "data").string()},
        {"log_dir", (box_.Dir() / "log").string()},
        {"log_level", "debug"},
        {"corvanedb", db_.BaseUrl()},
        {"corvane_ca", corvane_ca_.string()},
        {"bridge", {{"submit_url", bridge_.SubmitUrl()}}},
        {"pool_size", 0},
        {"queue_size", 0},
    };
  }

  void TearDown() override {
    if (process_) {
      process_->Signal(SIGTERM);
      (void)process_->WaitFor(20s);
    }
  }

  // The configuration file inside the namespace (JSON is YAML).
  [[nodiscard]] std::filesystem::path ConfigFile() const {
    return box_.Etc() / "halvern/kx-adapter/kx-adapter.yaml";
  }
  void WriteConfig() {
    box_.Dir().Write("etc-upper/halvern/kx-adapter/kx-adapter.yaml", config_.dump());
  }

  testsupport::ProcessOptions Options() const {
    auto o = box_.Options(KX_ADAPTER_BIN, {});
    for (const auto& [k, v] : env_) o.env[k] = v;
    return o;
  }

  // Runs the adapter to its end (for start-up failures).
  testsupport::ProcessResult RunToEnd() {
    WriteConfig();
    return testsupport::RunProcess(Options());
  }

  // Starts the adapter and waits until it answers.
  void Start() {
    WriteConfig();
    process_ = testsupport::Process::Start(Options());
    bool ended = false;
    const bool up = testsupport::WaitFor(
                        [&] {
                          ended = process_->WaitFor(0ms).has_value();
                          auto r = Get("/healthz");
                          return ended || (r.ok() && r.status == 200);
                        },
                        20s, 20ms) &&
                    !ended;
    ASSERT_TRUE(up) << Log() << process_->Output(testsupport::OutputStream::kStderr);
  }

  [[nodiscard]] std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  testsupport::FetchResult Get(const std::string& path) const {
    testsupport::FetchOptions o;
    o.ca_pem = bridge_.Ca().CertPem();
    o.cert_pem = bridge_.Shared().cert_pem;
    o.key_pem = bridge_.Shared().key_pem;
    o.timeout = 2s;
    return testsupport::Fetch(Url(path), o);
  }

  testsupport::FetchResult Post(const std::string& body) const {
    return bridge_.PostEvent(Url("/bridge/v1/event"), body);
  }

  // The main log as text.
  [[nodiscard]] std::string Log() const {
    std::ifstream in(box_.Dir() / "log/kx-adapter.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The main log's entries with this message.
  [[nodiscard]] std::vector<Json> Entries(const std::string& message) const {
    std::vector<Json> out;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("message", "") == message) out.push_back(j);
    }
    return out;
  }
  bool WaitForEntry(const std::string& message, std::size_t n = 1) const {
    return testsupport::WaitFor([&] { return Entries(message).size() >= n; }, 20s, 10ms);
  }

  static Json DataOf(const common::protocol::AdapterResponse& r) {
    return Json::parse(r.Data.Text());
  }

  testsupport::Sandbox box_;
  testsupport::FakeBridge bridge_;
  testsupport::PlatformPki platform_{testsupport::RandomLoopbackHost()};
  testsupport::FakeCorvaneDB db_{{.pki = &platform_}};
  testsupport::PemFiles pki_;
  std::filesystem::path corvane_ca_;
  std::uint16_t port_ = 0;
  Json config_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<testsupport::Process> process_;
};

}  // namespace adapter::testing
