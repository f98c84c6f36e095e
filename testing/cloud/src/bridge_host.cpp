/*
 * Sets up a box directory in which a bridge program can run against a fake cloud, then talks to
 * that program as an HTTPS client. The constructor issues a certificate, writes it to disk, starts
 * the cloud and picks a port. Settings() turns these into configuration values, and WriteConfig
 * puts them on disk before Start or Run launches a binary. Get, Post and WaitForServing reach the
 * program on the chosen port, and the log methods read back the JSON lines it wrote.
 */
#include "testsupport/bridge_host.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testsupport/ports.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/wait.hpp"

namespace testsupport {

namespace {

// A JSON string literal is also a valid double-quoted YAML scalar, so a colon, quote or backslash
// in a value cannot break the document: a"b becomes "a\"b".
std::string Quoted(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

std::string BridgeSettings::Yaml() const {
  std::ostringstream y;
  y << "server:\n  host: " << Quoted(host) << "\n  port: " << port << "\n";
  y << "pki:\n  ca: " << Quoted(ca) << "\n  cert: " << Quoted(cert) << "\n  key: " << Quoted(key)
    << "\n";
  y << "data_dir: " << Quoted(data_dir) << "\nlog_dir: " << Quoted(log_dir)
    << "\nlog_level: " << Quoted(log_level) << "\n";
  y << "bridge_id: " << Quoted(bridge_id) << "\n";
  y << "urls:\n  registration_url: " << Quoted(registration_url)
    << "\n  sse_url: " << Quoted(sse_url) << "\n  submission_url: " << Quoted(submission_url)
    << "\n";
  // An empty map must be spelled {}, because a bare "adapters:" reads as null in YAML.
  if (adapters.empty()) {
    y << "adapters: {}\n";
  } else {
    y << "adapters:\n";
    for (const auto& [name, url] : adapters)
      y << "  " << Quoted(name) << ": " << Quoted(url) << "\n";
  }
  y << "cloud_certs: " << Quoted(cloud_certs) << "\nheaders_path: " << Quoted(headers_path)
    << "\nsse_timeout: " << Quoted(sse_timeout)
    << "\nsse_idle_timeout: " << Quoted(sse_idle_timeout)
    << "\nsse_max_line_bytes: " << sse_max_line_bytes << "\n";
  return y.str();
}

BridgeHost::BridgeHost() {
  // A year keeps the certificate well clear of the 30 days before expiry in which the services
  // start to warn.
  leaf_ = ca_.Issue({.common_name = "bridge-host",
                     .not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 365)});
  std::filesystem::create_directories(box_.Dir() / "pki");
  pki_ = leaf_.WritePemFiles(box_.Dir() / "pki", "bridge");
  std::filesystem::create_directories(EtcDir());
  std::filesystem::create_directories(LogDir());
  std::filesystem::create_directories(DataDir());
  // The cloud gets the CA that issued leaf_, so the bridge can use its server certificate as its
  // client certificate too.
  cloud_ = std::make_unique<FakeCloud>(FakeCloudOptions{.client_ca_pem = ca_.CertPem()});
  WriteEtcFile("cloud-roots.pem", cloud_->CaPem(), 0644);
  port_ = FreeLoopbackPort();
}

BridgeHost::~BridgeHost() = default;

std::filesystem::path BridgeHost::EtcDir() const { return box_.Etc() / "halvern" / "hv-bridge"; }
std::filesystem::path BridgeHost::LogDir() const { return box_.Dir() / "log"; }
std::filesystem::path BridgeHost::DataDir() const { return box_.Dir() / "data"; }
std::string BridgeHost::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Fields not set here keep their defaults. The result is a copy that a test can alter before
// passing it to WriteConfig.
BridgeSettings BridgeHost::Settings() const {
  BridgeSettings s;
  s.port = port_;
  s.ca = pki_.ca.string();
  s.cert = pki_.cert.string();
  s.key = pki_.key.string();
  s.data_dir = DataDir().string();
  s.log_dir = LogDir().string();
  s.registration_url = cloud_->RegistrationUrl();
  s.sse_url = cloud_->SseUrl();
  s.submission_url = cloud_->SubmissionUrl();
  // The constructor writes this file under box_.Etc(), so the path names it only for a process
  // that sees the box's directory as /etc. The other paths are real ones.
  s.cloud_certs = "/etc/halvern/hv-bridge/cloud-roots.pem";
  return s;
}

void BridgeHost::WriteConfig(const BridgeSettings& s) const { WriteConfigText(s.Yaml()); }

void BridgeHost::WriteConfigText(const std::string& yaml) const {
  WriteEtcFile("hv-bridge.yaml", yaml, 0644);
}

std::filesystem::path BridgeHost::WriteEtcFile(const std::string& name, const std::string& content,
                                               mode_t mode) const {
  const auto path = EtcDir() / name;
  WriteFile(path, content, mode);
  return path;
}

std::unique_ptr<Process> BridgeHost::Start(const std::string& binary,
                                           const std::map<std::string, std::string>& env,
                                           std::chrono::milliseconds timeout,
                                           const std::vector<std::string>& args) const {
  auto o = box_.Options(binary, args);
  // Set after the box's own options, so a caller's value wins over one of the same name.
  for (const auto& [k, v] : env) o.env[k] = v;
  o.timeout = timeout;
  return Process::Start(std::move(o));
}

ProcessResult BridgeHost::Run(const std::string& binary,
                              const std::map<std::string, std::string>& env,
                              const std::vector<std::string>& args) const {
  // Blocks until the result is there. The temporary Process lives to the end of the full
  // expression, so it outlasts Wait().
  return Start(binary, env, std::chrono::seconds(60), args)->Wait();
}

// The client presents the same leaf that the bridge serves with, and trusts the CA that issued it.
FetchOptions BridgeHost::ClientOptions() const {
  FetchOptions o;
  o.ca_pem = ca_.CertPem();
  o.cert_pem = leaf_.cert_pem;
  o.key_pem = leaf_.key_pem;
  return o;
}

FetchResult BridgeHost::Get(const std::string& path) const {
  return Fetch(BaseUrl() + path, ClientOptions());
}

FetchResult BridgeHost::Post(const std::string& path, const std::string& body) const {
  FetchOptions o = ClientOptions();
  o.method = "POST";
  o.body = body;
  o.headers = {"Content-Type: application/json"};
  return Fetch(BaseUrl() + path, o);
}

bool BridgeHost::WaitForServing(std::chrono::milliseconds timeout) const {
  return WaitFor([this] { return Get("/healthz").status == 200; }, timeout,
                 std::chrono::milliseconds(20));
}

// Rereads the file from the start on each call. A file that does not exist yet gives an empty
// list.
std::vector<nlohmann::json> BridgeHost::Log() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(LogDir() / "hv-bridge.log");
  std::string line;
  while (std::getline(in, line)) {
    // Parsing with exceptions off lets a line that is still being written be skipped; a later call
    // reads it whole.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> BridgeHost::LogWith(const std::string& message) const {
  std::vector<nlohmann::json> out;
  for (auto& e : Log()) {
    // An entry without a message counts as having an empty one. value() requires each log line to
    // be a JSON object.
    if (e.value("message", "") == message) out.push_back(std::move(e));
  }
  return out;
}

// count is a total over the whole log, not the number of new entries: to wait for a second
// "started" after one was already logged, pass 2.
bool BridgeHost::WaitForLog(const std::string& message, std::chrono::milliseconds timeout,
                            std::size_t count) const {
  return WaitFor([&] { return LogWith(message).size() >= count; }, timeout,
                 std::chrono::milliseconds(20));
}

}  // namespace testsupport
