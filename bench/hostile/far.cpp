// Uploads over a far link: a relay that delays and paces both ways in
// front of the server, and of nginx for comparison when it is installed.

#include <filesystem>
#include <fstream>

#include "attack.hpp"
#include "attacks.hpp"
#include "testsupport/delay_relay.hpp"
#include "testsupport/ports.hpp"

namespace hostile {
namespace {

constexpr std::size_t kFarSize = 16 * kMiB;
constexpr auto kFarDelay = 50ms;
constexpr std::uint64_t kFarRates[] = {4 * kMiB, 2 * kMiB};
constexpr auto kFarTime = 30s;  // for each upload
constexpr double kFarGoalRatio = 0.8;
constexpr auto kNginxStart = 10s;
const char* const kNginx = "/usr/sbin/nginx";

// An upload's rate in MiB/s, from its start to its answer; one that was not
// answered counts what it sent in the time it had.
double Rate(const Upload& u, const Target& t) {
  const double mib = static_cast<double>(u.sent) / static_cast<double>(kMiB);
  if (Answered(u, t) && u.ended_s > 0) return mib / u.ended_s;
  return mib / Seconds(kFarTime);
}

std::string RateText(const Upload& u, const Target& t) {
  char out[80];
  std::snprintf(out, sizeof out, "%.2f MiB/s%s", Rate(u, t),
                Answered(u, t) ? "" : " (not answered)");
  return out;
}

// The three uploads, one after another, each on a connection of its own
// through the relay at relay_port: HTTP/1.1 with a length, HTTP/2 with one
// and without.
std::vector<Upload> FarUploads(const AttackContext& c, Target target, std::uint16_t relay_port,
                               const std::string& path) {
  target.port = relay_port;
  std::vector<Upload> out;
  {
    Target h1 = target;
    if (!path.empty()) h1.upload_path = path + "-h1";
    const AttackContext fc{h1, c.tls, c.gone, c.hold_seconds, c.pid, c.idle, c.idle_fds, c.missed};
    H1Uploads up(fc, {NewUpload(false, false, kFarSize)});
    up.Run(Clock::now() + kFarTime);
    out.push_back(up.Results().front());
  }
  for (const bool chunked : {false, true}) {
    Target h2 = target;
    if (!path.empty()) h2.upload_path = path + (chunked ? "-h2-unannounced" : "-h2");
    const AttackContext fc{h2, c.tls, c.gone, c.hold_seconds, c.pid, c.idle, c.idle_fds, c.missed};
    std::vector<Upload> one{NewUpload(true, chunked, kFarSize)};
    H2Uploads(fc, one, Clock::now() + kFarTime);
    out.push_back(one.front());
  }
  return out;
}

// nginx on 127.0.0.1 with TLS and HTTP/2, taking PUTs into a temporary
// directory; stopped when this goes away.
class Nginx {
 public:
  // Empty when it runs; else why not.
  std::string Start() {
    const auto ca = testsupport::CertificateAuthority::Create("Far Upload CA");
    const auto leaf = ca.Issue({.common_name = "localhost"});
    const auto files = leaf.WritePemFiles(dir_.Path(), "nginx");
    const auto prefix = dir_.Path();
    std::filesystem::create_directories(prefix / "www");
    std::filesystem::create_directories(prefix / "body");
    std::filesystem::create_directories(prefix / "logs");
    port_ = testsupport::FreeLoopbackPort();
    const std::string p = prefix.string();
    dir_.Write("nginx.conf",
               "master_process off;\nerror_log " + p + "/logs/error.log;\npid " + p +
                   "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
                   "  client_body_temp_path " +
                   p + "/body;\n  proxy_temp_path " + p + "/body;\n  fastcgi_temp_path " + p +
                   "/body;\n  uwsgi_temp_path " + p + "/body;\n  scgi_temp_path " + p +
                   "/body;\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                   " ssl http2;\n    ssl_certificate " + files.cert.string() +
                   ";\n    ssl_certificate_key " + files.key.string() + ";\n    root " + p +
                   "/www;\n    location / {\n      dav_methods PUT;\n"
                   "      client_max_body_size 100m;\n    }\n  }\n}\n",
               0644);
    testsupport::ProcessOptions o;
    o.argv = {kNginx, "-c", p + "/nginx.conf", "-p", p + "/", "-g", "daemon off;"};
    o.env = testsupport::BaseEnvironment(prefix);
    o.timeout = std::chrono::hours(1);
    process_ = testsupport::Process::Start(std::move(o));
    target_.name = "nginx";
    target_.port = port_;
    target_.client.ca_pem = ca.CertPem();
    target_.client.cert_pem = leaf.cert_pem;
    target_.client.key_pem = leaf.key_pem;
    target_.upload_path = "/far";
    target_.upload_method = "PUT";
    const auto until = Clock::now() + kNginxStart;
    while (Clock::now() < until) {
      if (process_->WaitFor(0ms)) break;
      Conn probe;
      if (probe.Tcp(port_, Clock::now() + 1s)) return {};
      std::this_thread::sleep_for(50ms);
    }
    std::ifstream log(prefix / "logs" / "error.log");
    std::stringstream text;
    text << log.rdbuf();
    return "nginx did not start: " + process_->Output(testsupport::OutputStream::kStderr) +
           text.str();
  }
  ~Nginx() {
    if (process_) process_->Signal(SIGKILL);
  }

  [[nodiscard]] const Target& Targeted() const { return target_; }

 private:
  testsupport::TempDir dir_{"hostile-nginx"};
  std::uint16_t port_ = 0;
  Target target_;
  std::unique_ptr<testsupport::Process> process_;
};

// One line of rates: HTTP/1.1, HTTP/2 with length, HTTP/2 without, and the
// HTTP/2 ones over HTTP/1.1's.
std::string RateLine(const std::vector<Upload>& u, const Target& t, double& ratio_length,
                     double& ratio_unannounced) {
  const double h1 = Rate(u[0], t);
  ratio_length = h1 > 0 ? Rate(u[1], t) / h1 : 0;
  ratio_unannounced = h1 > 0 ? Rate(u[2], t) / h1 : 0;
  char ratios[120];
  std::snprintf(ratios, sizeof ratios, "; HTTP/2 / HTTP/1.1: %.2f with length, %.2f without",
                ratio_length, ratio_unannounced);
  return "HTTP/1.1 " + RateText(u[0], t) + ", HTTP/2 with length " + RateText(u[1], t) +
         ", HTTP/2 without " + RateText(u[2], t) + ratios;
}

}  // namespace

std::string FarUpload(const AttackContext& c) {
  std::unique_ptr<Nginx> nginx;
  std::shared_ptr<SSL_CTX> nginx_tls;
  std::string nginx_note;
  // nginx is the same reference for every server: measured beside bench_server only.
  if (c.target.name == "bench_server" && std::filesystem::exists(kNginx)) {
    nginx = std::make_unique<Nginx>();
    nginx_note = nginx->Start();
    if (nginx_note.empty()) {
      nginx_tls = ClientTls(nginx->Targeted().client);
    } else {
      nginx.reset();
    }
  } else if (c.target.name == "bench_server") {
    nginx_note = std::string(kNginx) + " not installed";
  }
  char head[200];
  std::snprintf(head, sizeof head,
                "16 MiB uploads through a relay of %lld ms each way, one at a time (rates from "
                "the connection's start to the answer; goal HTTP/2 / HTTP/1.1 >= %.1f):",
                static_cast<long long>(kFarDelay.count()), kFarGoalRatio);
  std::string out = head;
  for (const std::uint64_t rate : kFarRates) {
    const testsupport::DelayRelay::Link link{kFarDelay, rate};
    const std::string at = std::to_string(rate / kMiB) + " MiB/s";
    {
      const testsupport::DelayRelay relay(c.target.port, link, link);
      const auto uploads = FarUploads(c, c.target, relay.Port(), "");
      double length = 0, unannounced = 0;
      out += "\n     " + at + ": " + RateLine(uploads, c.target, length, unannounced);
      for (const auto& u : uploads) out += "\n       " + Describe(u);
      if (length < kFarGoalRatio) c.Miss("HTTP/2 with length at " + at + " below 0.8 of HTTP/1.1");
      if (unannounced < kFarGoalRatio) {
        c.Miss("HTTP/2 without length at " + at + " below 0.8 of HTTP/1.1");
      }
    }
    if (nginx) {
      const testsupport::DelayRelay relay(nginx->Targeted().port, link, link);
      const AttackContext nc{nginx->Targeted(), nginx_tls.get(), c.gone,
                             c.hold_seconds,    c.pid,           c.idle,
                             c.idle_fds,        c.missed};
      const auto uploads =
          FarUploads(nc, nginx->Targeted(), relay.Port(), "/far-" + std::to_string(rate / kMiB));
      double length = 0, unannounced = 0;
      out += "\n     nginx at " + at + ": " +
             RateLine(uploads, nginx->Targeted(), length, unannounced);
      for (const auto& u : uploads) out += "\n       nginx " + Describe(u);
    }
  }
  if (!nginx_note.empty()) out += "\n     nginx: " + nginx_note;
  return out;
}

}  // namespace hostile
