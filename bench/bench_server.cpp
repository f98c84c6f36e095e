// A minimal mTLS HTTPS server on the project's server library, for the load
// benchmark: GET /small answers a short text, GET /hang waits until the
// client goes away (at most 2 s), POST /upload answers the byte count of the
// body it received. Prints "port=<n>" once listening; stops on SIGINT/SIGTERM.
// --max-connections and --stalled-connection-time (seconds) replace the
// server's defaults, so that a benchmark can reach the cap with a few
// connections and see a stalled one closed soon.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/server/router.hpp"
#include "common/server/server.hpp"
#include "common/service/idle_trim.hpp"
#include "common/service/run.hpp"
#include "core/context.hpp"
#include "core/signal_context.hpp"

namespace {

struct Args {
  std::string listen = "127.0.0.1:0";
  std::string cert;
  std::string key;
  std::string ca;
  unsigned threads = 0;
  int max_connections = 0;  // 0: the server's default
  int stalled_seconds = 0;  // 0: the server's default
};

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "bench_server: %s\n", why.c_str());
  std::exit(1);
}

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) Fail("missing value for " + flag);
    std::string value = argv[++i];
    if (flag == "--listen") {
      a.listen = value;
    } else if (flag == "--cert") {
      a.cert = value;
    } else if (flag == "--key") {
      a.key = value;
    } else if (flag == "--ca") {
      a.ca = value;
    } else if (flag == "--threads") {
      a.threads = static_cast<unsigned>(std::atoi(value.c_str()));
    } else if (flag == "--max-connections") {
      a.max_connections = std::atoi(value.c_str());
    } else if (flag == "--stalled-connection-time") {
      a.stalled_seconds = std::atoi(value.c_str());
    } else {
      Fail("unknown flag " + flag);
    }
  }
  if (a.cert.empty() || a.key.empty() || a.ca.empty()) {
    Fail(
        "usage: bench_server --cert FILE --key FILE --ca FILE [--listen ADDR] [--threads N] "
        "[--max-connections N] [--stalled-connection-time S]");
  }
  return a;
}

// Same settings as the nginx side: TLS 1.2 or later, client certificates
// required and verified against the CA.
std::shared_ptr<SSL_CTX> ServerTls(const Args& a) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!ctx) Fail("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), a.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), a.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    Fail("cannot load certificate and key");
  }
  if (SSL_CTX_load_verify_locations(ctx.get(), a.ca.c_str(), nullptr) != 1) Fail("cannot load CA");
  SSL_CTX_set_client_CA_list(ctx.get(), SSL_load_client_CA_file(a.ca.c_str()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Without a session id context OpenSSL refuses every resumed session of a
  // verified client with an internal-error alert.
  static const unsigned char kSessionContext[] = "bench_server";
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  common::BlockTerminationSignals();
  const Args args = Parse(argc, argv);
  auto router = std::make_shared<common::server::Router>();
  // Gives freed memory back once idle, as the services do.
  router->Use(common::service::MarkActivity);
  router->GET("/small", [](common::server::RequestContext& c) { c.String(200, "hello\n"); });
  // Bounded, so that a server that notices a vanished client late still
  // stops in time.
  router->GET("/hang", [](common::server::RequestContext& c) {
    (void)c.Ctx().WaitFor(std::chrono::seconds(2));
  });
  // The count lets a client tell that the whole body arrived.
  router->POST("/upload", [](common::server::RequestContext& c) {
    c.String(200, std::to_string(c.Body().size()) + "\n");
  });
  auto server =
      common::server::NewHTTPServer(args.listen, router, ServerTls(args),
                                    {common::server::WithMaxConnections(args.max_connections)});
  if (args.threads > 0) {
    server->io_threads = args.threads;
  }
  if (args.stalled_seconds > 0) {
    server->stalled_connection_time = std::chrono::seconds(args.stalled_seconds);
  }
  if (auto s = server->Listen(); !s) Fail(s.error().Text());
  std::printf("port=%u\n", static_cast<unsigned>(server->Port()));
  std::fflush(stdout);
  common::SignalContext signals(common::Context::Background());
  auto [trim_ctx, stop_trim] = common::WithCancel(signals.Ctx());
  std::thread trimmer([ctx = trim_ctx] { (void)common::service::TrimWhenIdle(ctx); });
  auto s = common::server::Run(signals.Ctx(), *server,
                               common::server::WithShutdownTimeout(std::chrono::seconds(5)));
  stop_trim();
  trimmer.join();
  if (!s) Fail(s.error().Text());
  return 0;
}
