/*
 * Runs an adapter binary as a child process and gives a test its config, its HTTPS endpoint and
 * its log. The config lives in memory as JSON, and RunToEnd and Start write it to disk just before
 * they launch the binary, so a change made after that does not reach the running process. Get then
 * talks to the port named in that config. The log readers read the whole file again on each call
 * and keep no position between calls.
 */
#include "testsupport/adapter_host.hpp"

#include <csignal>
#include <fstream>
#include <sstream>

#include "testsupport/ports.hpp"
#include "testsupport/wait.hpp"

namespace testsupport {

using namespace std::chrono_literals;

AdapterHost::AdapterHost(AdapterHostOptions options) : options_(std::move(options)) {
  corvane_ca_ = box_.Dir().Write("corvane/ca.pem", options_.corvane_ca_pem);
  std::filesystem::create_directories(LogDir());
  // The port and the CA path must be set before ResetConfig, which copies both into the config.
  // ResetConfig reuses them, so the URL stays the same after a reset.
  port_ = FreeLoopbackPort();
  ResetConfig();
}

AdapterHost::~AdapterHost() {
  // process_ is null when Start was never called. Otherwise SIGTERM asks for an orderly exit, and
  // the wait gives it up to 20 seconds.
  if (process_) {
    process_->Signal(SIGTERM);
    (void)process_->WaitFor(20s);
  }
}

void AdapterHost::ResetConfig() {
  // Variables that a test added are dropped together with its config changes.
  env_.clear();
  config_ = {
      {"server", {{"host", "127.0.0.1"}, {"port", port_}}},
      {"pki",
       {{"ca", options_.pki.ca.string()},
        {"cert", options_.pki.cert.string()},
        {"key", options_.pki.key.string()}}},
      {"data_dir", DataDir().string()},
      {"log_dir", LogDir().string()},
      {"log_level", options_.log_level},
      {"corvanedb", options_.corvanedb_url},
      {"corvane_ca", corvane_ca_.string()},
      {"bridge", {{"submit_url", options_.submit_url}}},
      {"pool_size", 0},
      {"queue_size", 0},
  };
}

std::filesystem::path AdapterHost::ConfigFile() const {
  return box_.Etc() / "halvern/kx-adapter/kx-adapter.yaml";
}
std::filesystem::path AdapterHost::DataDir() const { return box_.Dir() / "data"; }
std::filesystem::path AdapterHost::LogDir() const { return box_.Dir() / "log"; }

std::string AdapterHost::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void AdapterHost::WriteConfig() const {
  std::filesystem::create_directories(ConfigFile().parent_path());
  // The file is named .yaml but holds JSON, which a YAML parser reads as flow style.
  WriteFile(ConfigFile(), config_.dump(), 0644);
}

ProcessOptions AdapterHost::Options(const std::string& binary) const {
  auto o = box_.Options(binary, {});
  // A variable in env_ replaces one of the same name that the sandbox options already set.
  for (const auto& [k, v] : env_) o.env[k] = v;
  return o;
}

ProcessResult AdapterHost::RunToEnd(const std::string& binary) const {
  WriteConfig();
  return RunProcess(Options(binary));
}

// Returns an empty string once the server answers, and otherwise a message with the log and stderr
// for the test to print.
std::string AdapterHost::Start(const std::string& binary,
                               std::chrono::milliseconds process_timeout) {
  WriteConfig();
  auto o = Options(binary);
  o.timeout = process_timeout;
  process_ = testsupport::Process::Start(std::move(o));
  bool ended = false;
  const bool up = WaitFor(
                      [&] {
                        // Waiting 0 ms only asks whether the process has ended. An early exit also
                        // satisfies the wait, so a crash at startup is reported at once and not
                        // after 20 seconds; the check of ended below then turns it into a failure.
                        ended = process_->WaitFor(0ms).has_value();
                        auto r = Get("/healthz");
                        return ended || (r.ok() && r.status == 200);
                      },
                      20s, 20ms) &&
                  !ended;
  if (up) return {};
  return "kx-adapter does not serve; log:\n" + Log() + "stderr:\n" +
         process_->Output(OutputStream::kStderr);
}

FetchResult AdapterHost::Get(const std::string& path) const {
  FetchOptions o = options_.client;
  o.timeout = 2s;
  return Fetch(Url(path), o);
}

std::string AdapterHost::Log() const {
  // While the log file does not exist the stream fails to open, nothing is inserted, and the
  // result is an empty string.
  std::ifstream in(LogDir() / "kx-adapter.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<nlohmann::ordered_json> AdapterHost::Entries(const std::string& message) const {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that is not JSON, such as one still being written, gives a
    // discarded value. That is no object, so the line is skipped.
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (j.is_object() && j.value("message", "") == message) out.push_back(std::move(j));
  }
  return out;
}

bool AdapterHost::WaitForEntry(const std::string& message, std::size_t count,
                               std::chrono::milliseconds timeout) const {
  // The test is "at least count", so entries from earlier in the same log count too.
  return WaitFor([&] { return Entries(message).size() >= count; }, timeout, 10ms);
}

}  // namespace testsupport
