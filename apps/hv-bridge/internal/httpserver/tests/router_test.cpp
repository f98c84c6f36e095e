/*
 * Checks which routes NewRouter sets up and what its access log records, by passing requests
 * straight to the router without a network. Log files go to a temporary directory, while the
 * bridge's own logger writes to memory, so the files found on disk come from the router's
 * configuration alone.
 */
#include "bridge/httpserver/router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "testsupport/json_lines.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"

namespace bridge::httpserver {
namespace {

// The default body holds no ID, so a submit that reaches the handler is refused with 400. That
// tells a registered route from a missing one, which gives 404.
common::server::Response Serve(const common::server::Router& router, std::string method,
                               std::string path, std::string body = "{}") {
  common::server::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.body = std::move(body);
  req.remote_addr = "127.0.0.1:4000";
  return router.ServeRequest(req);
}

TEST(RouterTest, RoutesAndAccessLog) {
  testsupport::TempDir dir;
  common::config::HvBridgeConfig cfg;
  cfg.Logging.Dir = (dir / "log").string();
  cfg.Logging.Level = "info";
  auto log = common::logger::NewLoggerTo("info", "hv-bridge",
                                         std::make_shared<common::logger::MemoryWriter>());
  auto registry = common::registry::NewInMemoryRegistry();
  auto pool = response::NewPool(log, 1);

  auto full = NewRouter(cfg, registry, pool, log);
  ASSERT_THAT(full, testsupport::IsOk());
  EXPECT_EQ(Serve(**full, "GET", "/healthz").status, 200);
  EXPECT_EQ(Serve(**full, "POST", "/bridge/v1/submit").status, 400);
  // A known path with the wrong method is answered like an unknown path, with 404 and not 405.
  EXPECT_EQ(Serve(**full, "GET", "/bridge/v1/submit").status, 404);
  EXPECT_EQ(Serve(**full, "POST", "/other").status, 404);
  EXPECT_TRUE(std::filesystem::exists(dir / "log/hv-bridge-access.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "log/hv-bridge-error.log"));
  // Read straight after the requests with no wait, so the entry must be in the file by the time
  // ServeRequest returns.
  auto access = testsupport::ReadFile(dir / "log/hv-bridge-access.log");
  EXPECT_NE(access.find(R"("path":"/healthz")"), std::string::npos);

  // One missing dependency is enough to drop the submit route, yet building the router still
  // succeeds.
  auto health_only = NewRouter(cfg, registry, nullptr, log);
  ASSERT_THAT(health_only, testsupport::IsOk());
  EXPECT_EQ(Serve(**health_only, "POST", "/bridge/v1/submit").status, 404);

  // A directory name of only a blank counts as not given, and the error comes back without a
  // prefix.
  cfg.Logging.Dir = " ";
  auto no_dir = NewRouter(cfg, registry, pool, log);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().Text(), "log directory is required");
}

// The access log counts body bytes: the submit answers carry none, so each
// is logged with -1, while the health answer {"ok":true} is 11 bytes.
TEST(RouterTest, AccessLogTellsAnswersWithoutBody) {
  testsupport::TempDir dir;
  common::config::HvBridgeConfig cfg;
  cfg.Logging.Dir = dir.Path().string();
  cfg.Logging.Level = "info";
  auto log = common::logger::NewLoggerTo("info", "hv-bridge",
                                         std::make_shared<common::logger::MemoryWriter>());
  auto registry = common::registry::NewInMemoryRegistry();
  registry->Register({"live", std::chrono::system_clock::now() + std::chrono::hours(1), ""});
  // Never started: it holds one result, then refuses.
  auto pool = response::NewPool(log, 1);
  auto router = NewRouter(cfg, registry, pool, log);
  ASSERT_THAT(router, testsupport::IsOk());

  // The rows build on each other: the first post for "live" takes the pool's single place, so the
  // same body sent again is answered with 503.
  struct Case {
    std::string method, path, body;
    testsupport::AccessOutcome want;
  } cases[] = {
      {"GET", "/healthz", "", {200, 11}},
      {"POST", "/bridge/v1/submit", "not json", {400, -1}},
      {"POST", "/bridge/v1/submit", R"({"id":"never"})", {400, -1}},
      {"POST", "/bridge/v1/submit", R"({"id":"live"})", {202, -1}},
      {"POST", "/bridge/v1/submit", R"({"id":"live"})", {503, -1}},
  };
  std::vector<testsupport::AccessOutcome> logged;
  for (const auto& c : cases) {
    EXPECT_EQ(Serve(**router, c.method, c.path, c.body).status, c.want.status) << c.body;
    // Collects the expected outcome, not the actual one, in the order of the requests, for the
    // comparison with the whole log at the end.
    logged.push_back(c.want);
  }
  EXPECT_TRUE(testsupport::AccessEntriesAre(dir / "hv-bridge-access.log", logged));
}

}  // namespace
}  // namespace bridge::httpserver
