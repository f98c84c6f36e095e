#include "adapter/httpserver/httpserver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "testsupport/temp_dir.hpp"

namespace adapter::httpserver {
namespace {

class NoDeregistration final : public deregister::Deregistration {
 public:
  common::Status Handle(const std::string&) override { return {}; }
};

common::server::Response Serve(const common::server::Router& router, std::string method,
                               std::string path) {
  common::server::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = "{}";
  r.remote_addr = "127.0.0.1:1";
  return router.ServeRequest(r);
}

TEST(NewRouter, RoutesAndLogs) {
  testsupport::TempDir dir;
  common::config::KxAdapterConfig cfg;
  cfg.Logging.Dir = (dir / "log").string();
  cfg.Logging.Level = "info";
  auto log = common::logger::NewLoggerTo("info", "kx-adapter",
                                         std::make_shared<common::logger::MemoryWriter>());
  auto registry = common::registry::NewInMemoryRegistry();
  RouterDeps deps{registry,
                  worker::NewPool(log, registry, nullptr,
                                  {worker::WithCapabilities(capability::NewRegistry())}),
                  std::make_shared<NoDeregistration>(), log};

  auto full = NewRouter(cfg, deps);
  ASSERT_TRUE(full.ok()) << full.error().Text();
  EXPECT_EQ(Serve(**full, "GET", "/healthz").status, 200);
  EXPECT_EQ(Serve(**full, "POST", "/bridge/v1/event").status, 400);
  EXPECT_EQ(Serve(**full, "GET", "/bridge/v1/event").status, 404);
  EXPECT_TRUE(std::filesystem::exists(dir / "log/kx-adapter-access.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "log/kx-adapter-error.log"));

  // Without all four collaborators there is no event route.
  deps.Deregistration = nullptr;
  auto partial = NewRouter(cfg, deps);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(Serve(**partial, "POST", "/bridge/v1/event").status, 404);
  auto bare = NewRouter(cfg, std::nullopt);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(Serve(**bare, "GET", "/healthz").status, 200);

  cfg.Logging.Dir = " ";
  auto failed = NewRouter(cfg, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "log directory is required");
}

}  // namespace
}  // namespace adapter::httpserver
