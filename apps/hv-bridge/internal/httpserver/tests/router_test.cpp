#include "bridge/httpserver/router.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/temp_dir.hpp"

namespace bridge::httpserver {
namespace {

common::server::Response Serve(const common::server::Router& router, std::string method,
                               std::string path) {
  common::server::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.body = "{}";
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
  ASSERT_TRUE(full.ok()) << full.error().Text();
  EXPECT_EQ(Serve(**full, "GET", "/healthz").status, 200);
  EXPECT_EQ(Serve(**full, "POST", "/bridge/v1/submit").status, 400);
  EXPECT_EQ(Serve(**full, "GET", "/bridge/v1/submit").status, 404);
  EXPECT_EQ(Serve(**full, "POST", "/other").status, 404);
  EXPECT_TRUE(std::filesystem::exists(dir / "log/hv-bridge-access.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "log/hv-bridge-error.log"));
  auto access = testsupport::ReadFile(dir / "log/hv-bridge-access.log");
  EXPECT_NE(access.find(R"("path":"/healthz")"), std::string::npos);

  auto health_only = NewRouter(cfg, registry, nullptr, log);
  ASSERT_TRUE(health_only.ok());
  EXPECT_EQ(Serve(**health_only, "POST", "/bridge/v1/submit").status, 404);

  cfg.Logging.Dir = " ";
  auto no_dir = NewRouter(cfg, registry, pool, log);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().Text(), "log directory is required");
}

}  // namespace
}  // namespace bridge::httpserver
