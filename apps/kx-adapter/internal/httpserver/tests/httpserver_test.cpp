/*
 * Drives the assembled router in process, without a socket, and checks both the answers and the
 * log files it leaves on disk. Deps wires up the collaborators, Serve turns a method, path and
 * body into a request, and each test writes its logs below a temporary directory of its own. The
 * pool is never started here, so the tests look at the intake's answer and not at the execution of
 * an event.
 */
#include "adapter/httpserver/httpserver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "common/timeutil/timeutil.hpp"
#include "testsupport/json_lines.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"

namespace adapter::httpserver {
namespace {

// Answers with an empty Status and does nothing else; it is needed because NewRouter leaves the
// event route out when Deregistration is null.
class NoDeregistration final : public deregister::Deregistration {
 public:
  common::Status Handle(const std::string&) override { return {}; }
};

// The four collaborators of the event route.
RouterDeps Deps(const std::shared_ptr<common::logger::Logger>& log,
                const std::shared_ptr<common::registry::InMemoryRegistry>& registry) {
  // The values follow the field order of RouterDeps. Route and pool share one registry, and the
  // pool gets no corvanedb client.
  return {registry,
          worker::NewPool(log, registry, nullptr,
                          {worker::WithCapabilities(capability::NewRegistry())}),
          std::make_shared<NoDeregistration>(), log};
}

// The default body is valid JSON but not a valid event, so a POST to the event route that relies
// on it is answered with 400.
common::server::Response Serve(const common::server::Router& router, std::string method,
                               std::string path, std::string body = "{}") {
  common::server::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  r.remote_addr = "127.0.0.1:1";
  return router.ServeRequest(r);
}

TEST(NewRouter, RoutesAndLogs) {
  testsupport::TempDir dir;
  common::config::KxAdapterConfig cfg;
  // The test does not create this subdirectory itself; the file checks below pass only if
  // NewRouter does.
  cfg.Logging.Dir = (dir / "log").string();
  cfg.Logging.Level = "info";
  auto log = common::logger::NewLoggerTo("info", "kx-adapter",
                                         std::make_shared<common::logger::MemoryWriter>());
  RouterDeps deps = Deps(log, common::registry::NewInMemoryRegistry());

  auto full = NewRouter(cfg, deps);
  ASSERT_THAT(full, testsupport::IsOk());
  EXPECT_EQ(Serve(**full, "GET", "/healthz").status, 200);
  // A 400 shows that the handler was reached, where a missing route would give 404.
  EXPECT_EQ(Serve(**full, "POST", "/bridge/v1/event").status, 400);
  // Routes match on method and path together, so the wrong method gives 404 and not 405.
  EXPECT_EQ(Serve(**full, "GET", "/bridge/v1/event").status, 404);
  EXPECT_TRUE(std::filesystem::exists(dir / "log/kx-adapter-access.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "log/kx-adapter-error.log"));

  // Without all four collaborators there is no event route.
  deps.Deregistration = nullptr;
  auto partial = NewRouter(cfg, deps);
  ASSERT_THAT(partial, testsupport::IsOk());
  EXPECT_EQ(Serve(**partial, "POST", "/bridge/v1/event").status, 404);
  auto bare = NewRouter(cfg, std::nullopt);
  ASSERT_THAT(bare, testsupport::IsOk());
  EXPECT_EQ(Serve(**bare, "GET", "/healthz").status, 200);

  // A blank directory is refused like a missing one, even when no event route is asked for.
  cfg.Logging.Dir = " ";
  auto failed = NewRouter(cfg, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "log directory is required");
}

// The access log counts body bytes: an acceptance carries none and is logged
// with -1; a refusal is logged with the length of its JSON body.
TEST(NewRouter, AccessLogTellsAnswersWithoutBody) {
  testsupport::TempDir dir;
  common::config::KxAdapterConfig cfg;
  cfg.Logging.Dir = dir.Path().string();
  cfg.Logging.Level = "info";
  auto log = common::logger::NewLoggerTo("info", "kx-adapter",
                                         std::make_shared<common::logger::MemoryWriter>());
  RouterDeps deps = Deps(log, common::registry::NewInMemoryRegistry());
  auto router = NewRouter(cfg, deps);
  ASSERT_THAT(router, testsupport::IsOk());

  // An hour ahead, so that the deadline cannot pass while the test runs.
  const std::string not_after = common::timeutil::FormatRFC3339(
      common::timeutil::Local(std::chrono::system_clock::now() + std::chrono::hours(1)));
  const std::string event =
      R"({"id":"e1","not-after":")" + not_after + R"(","operation":"x","data":{"a":1}})";
  // These 32 bytes are the size expected in the log for the refused event.
  const std::string refusal = R"({"error":"invalid request body"})";
  struct Case {
    std::string method, path, body;
    testsupport::AccessOutcome want;
  } cases[] = {
      {"GET", "/healthz", "", {200, 11}},
      {"POST", "/bridge/v1/event", "{}", {400, static_cast<std::int64_t>(refusal.size())}},
      {"POST", "/bridge/v1/event", event, {202, -1}},
      {"POST", "/bridge/v1/event", event, {202, -1}},
  };
  std::vector<testsupport::AccessOutcome> logged;
  // The expected outcomes are collected in sending order and compared with the log file, so the
  // order of the cases matters. The same event goes out twice, and the repeat must also be
  // answered with 202.
  for (const auto& c : cases) {
    EXPECT_EQ(Serve(**router, c.method, c.path, c.body).status, c.want.status) << c.body;
    logged.push_back(c.want);
  }
  EXPECT_TRUE(testsupport::AccessEntriesAre(dir / "kx-adapter-access.log", logged));
}

}  // namespace
}  // namespace adapter::httpserver
