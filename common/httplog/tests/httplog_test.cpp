/*
 * Runs the handlers through an in-memory router, without sockets, and compares the log lines they
 * produce. The fixture's loggers write to memory with a fixed wall time, and a counting clock
 * makes latency exact, so whole lines can be compared as text. Tests build a request with Req,
 * pass it to ServeRequest and read the captured lines. Two of them set up a router of their own to
 * change the options or leave out a log, and the last one opens real files.
 */
#include "common/httplog/httplog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"

namespace common::httplog {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

std::chrono::system_clock::time_point WallTime() {
  return std::chrono::system_clock::time_point(1'900'000'000s);  // 2030-03-17T17:46:40Z
}

class HttpLogTest : public ::testing::Test {
 protected:
  // The time zone is set before any entry is written, so that the time does not depend on the
  // machine running the test.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    access_ = logger::NewLoggerTo("info", "kx-adapter", access_out_, {WallTime});
    error_ = logger::NewLoggerTo("info", "kx-adapter", error_out_, {WallTime});
    // Each call moves the clock on by latency_. AccessHandler reads it twice per request, so with
    // 1234 µs the first request sees 1 s and then 1.001234 s, a difference of exactly latency_.
    // Capturing this lets a test change latency_ after SetUp.
    options_.Clock = [this] {
      auto t = std::chrono::steady_clock::time_point(1s) + ticks_ * latency_;
      ++ticks_;
      return t;
    };
    // The order matters: the panic handler has to enclose the access handler for a throwing route
    // to leave no access entry.
    router_.Use(PanicHandler(error_, options_));
    router_.Use(AccessHandler(access_, error_, options_));
    router_.GET("/healthz", [](server::RequestContext& c) {
      c.JSON(200, ordered_json{{"status", "ok"}});  // {"status":"ok"}: 15 bytes
    });
    router_.POST("/bridge/v1/event", [](server::RequestContext& c) { c.Status(202); });
    // Records one error with meta text and one without, to cover both forms of the router_errors
    // text.
    router_.POST("/bridge/v1/submit", [](server::RequestContext& c) {
      c.Error(common::Error("bad body"), "meta data");
      c.Error(common::Error("second"));
      c.JSON(503, ordered_json{{"error", "stopping"}});
    });
    router_.GET("/boom",
                [](server::RequestContext&) -> void { throw std::runtime_error("nil map"); });
  }

  // The spaces around the host show that it is trimmed before logging. The remote address carries
  // a port, which must not appear in client_ip.
  server::Request Req(std::string method, std::string path) {
    server::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.proto = "HTTP/1.1";
    r.host = " localhost:8443 ";
    r.remote_addr = "10.1.2.3:5555";
    return r;
  }

  std::shared_ptr<logger::MemoryWriter> access_out_ = std::make_shared<logger::MemoryWriter>();
  std::shared_ptr<logger::MemoryWriter> error_out_ = std::make_shared<logger::MemoryWriter>();
  std::shared_ptr<logger::Logger> access_, error_;
  Options options_;
  int ticks_ = 0;
  std::chrono::microseconds latency_ = 1234us;
  server::Router router_;
};

TEST_F(HttpLogTest, AccessEntryHasTheKeysInOrder) {
  auto req = Req("GET", "/healthz");
  // LogQuery is off in the fixture, so this query must not show up in the logged path.
  req.raw_query = "token=secret";
  // The id's header is found despite its lower-case name and its value is trimmed; the client
  // address is the first one in X-Forwarded-For.
  req.headers = {{"User-Agent", "curl/8"},
                 {"x-request-id", "  abc  "},
                 {"X-Forwarded-For", "192.0.2.7, 10.0.0.1"}};
  auto resp = router_.ServeRequest(req);
  EXPECT_EQ(resp.status, 200);
  ASSERT_EQ(access_out_->Lines().size(), 1u);
  // After the module the keys come out sorted, although AccessHandler passes "type" first;
  // comparing the whole line pins that order.
  EXPECT_EQ(access_out_->Lines()[0],
            R"({"level":"info","service":"kx-adapter","module":"access","bytes_out":15,)"
            R"("client_ip":"192.0.2.7","host":"localhost:8443","latency_ms":1.234,)"
            R"("method":"GET","path":"/healthz","proto":"HTTP/1.1","request_id":"abc",)"
            R"("status":200,"type":"access","user_agent":"curl/8",)"
            R"("time":"2030-03-17T17:46:40Z","message":"http request"})");
  EXPECT_TRUE(error_out_->Lines().empty());
}

TEST_F(HttpLogTest, StatusOnlyAndOptionalKeys) {
  latency_ = 2000us;
  auto req = Req("POST", "/bridge/v1/event");
  req.host = "";
  req.proto = "";
  req.raw_query = "a=1";
  auto resp = router_.ServeRequest(req);
  EXPECT_EQ(resp.status, 202);
  ASSERT_EQ(access_out_->Lines().size(), 1u);
  // The route sets a status and writes no body, which is logged as -1 bytes and not 0. The empty
  // host and protocol drop out with their keys, while user_agent is a fixed field and stays as an
  // empty string. 2000 µs appears as 2, without a fraction.
  EXPECT_EQ(access_out_->Lines()[0],
            R"({"level":"info","service":"kx-adapter","module":"access","bytes_out":-1,)"
            R"("client_ip":"10.1.2.3","latency_ms":2,"method":"POST","path":"/bridge/v1/event",)"
            R"("status":202,"type":"access","user_agent":"",)"
            R"("time":"2030-03-17T17:46:40Z","message":"http request"})");
}

TEST_F(HttpLogTest, ServerErrorAlsoGoesToTheErrorLog) {
  auto resp = router_.ServeRequest(Req("POST", "/bridge/v1/submit"));
  EXPECT_EQ(resp.status, 503);
  ASSERT_EQ(access_out_->Lines().size(), 1u);
  auto access = ordered_json::parse(access_out_->Lines()[0]);
  EXPECT_EQ(access["status"], 503);
  EXPECT_EQ(access["router_errors"],
            "Error #01: bad body\n     Meta: meta data\nError #02: second\n");
  ASSERT_EQ(error_out_->Lines().size(), 1u);
  // The error entry has a short field list of its own: the recorded errors, latency and user agent
  // are only in the access entry.
  EXPECT_EQ(error_out_->Lines()[0],
            R"({"level":"error","service":"kx-adapter","module":"access","client_ip":"10.1.2.3",)"
            R"("method":"POST","path":"/bridge/v1/submit","status":503,)"
            R"("time":"2030-03-17T17:46:40Z","message":"http request failed"})");
}

// A 404 is below the 500 limit, so the error log stays empty.
TEST_F(HttpLogTest, UnknownRouteIsOnlyAnAccessEntry) {
  auto resp = router_.ServeRequest(Req("GET", "/nope"));
  EXPECT_EQ(resp.status, 404);
  ASSERT_EQ(access_out_->Lines().size(), 1u);
  EXPECT_EQ(ordered_json::parse(access_out_->Lines()[0])["status"], 404);
  EXPECT_TRUE(error_out_->Lines().empty());
}

TEST_F(HttpLogTest, PanicBecomesABare500WithoutAccessEntry) {
  auto req = Req("GET", "/boom");
  // There is no X-Forwarded-For here, so the client address comes from X-Real-IP and not from the
  // connection.
  req.headers = {{"User-Agent", "ua"}, {"X-Request-Id", "r-1"}, {"X-Real-IP", "198.51.100.4"}};
  auto resp = router_.ServeRequest(req);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "");
  EXPECT_TRUE(access_out_->Lines().empty());
  ASSERT_EQ(error_out_->Lines().size(), 1u);
  auto entry = ordered_json::parse(error_out_->Lines()[0]);
  std::vector<std::string> keys;
  // An ordered_json keeps the keys in the order of the text; a plain json object would sort them
  // and hide a change of order.
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "service", "module", "client_ip", "method",
                                            "panic", "path", "request_id", "stack", "type",
                                            "user_agent", "time", "message"}));
  EXPECT_EQ(entry["level"], "error");
  EXPECT_EQ(entry["module"], "panic");
  EXPECT_EQ(entry["message"], "panic recovered");
  EXPECT_EQ(entry["panic"], "nil map");
  EXPECT_EQ(entry["type"], "panic");
  EXPECT_EQ(entry["client_ip"], "198.51.100.4");
  EXPECT_EQ(entry["request_id"], "r-1");
  // The frames differ between builds and machines, so the text is only checked for being present.
  EXPECT_FALSE(entry["stack"].get<std::string>().empty());
}

TEST_F(HttpLogTest, StartedResponseStaysAsItWas) {
  server::Router router;
  // A null error log turns off the entry but not the catching, so the exception still does not
  // reach ServeRequest's caller.
  router.Use(PanicHandler(nullptr, options_));
  router.GET("/half", [](server::RequestContext& c) {
    // The body is written before the throw, so the handler finds the response started and must not
    // replace the 202 with a 500.
    c.Data(202, "text/plain", "partial");
    throw std::logic_error("late");
  });
  auto resp = router.ServeRequest(Req("GET", "/half"));
  EXPECT_EQ(resp.status, 202);
  EXPECT_EQ(resp.body, "partial");
}

TEST_F(HttpLogTest, QueryAndRequestIdOptions) {
  server::Router router;
  Options o = options_;
  o.LogQuery = true;
  o.RequestIDHeader = "X-Correlation";
  router.Use(AccessHandler(access_, nullptr, o));
  router.GET("/q", [](server::RequestContext& c) { c.String(200, "x"); });
  struct Case {
    std::string query;
    server::HeaderList headers;
    // The first case has both headers and the configured one wins; the second has only
    // X-Request-ID, which is the fallback; the third has neither, so the key is missing. An empty
    // query adds no question mark even though LogQuery is on.
    std::string path, request_id;
  } cases[] = {
      {"a=1&b=2", {{"x-correlation", " c-9 "}, {"X-Request-ID", "r"}}, "/q?a=1&b=2", "c-9"},
      {"", {{"X-Request-ID", " r "}}, "/q", "r"},
      {"", {}, "/q", ""},
  };
  for (const auto& c : cases) {
    auto req = Req("GET", "/q");
    req.raw_query = c.query;
    req.headers = c.headers;
    (void)router.ServeRequest(req);
    // The cases share one log, so the newest line belongs to the request just served.
    auto entry = ordered_json::parse(access_out_->Lines().back());
    EXPECT_EQ(entry["path"], c.path);
    EXPECT_EQ(entry.value("request_id", ""), c.request_id);
    EXPECT_EQ(entry.contains("request_id"), !c.request_id.empty());
  }
}

TEST(NewFileLoggersTest, OpensBothFiles) {
  testsupport::TempDir dir;
  auto logs_dir = (dir / "logs").string();
  // The spaces and the trailing slash check that the directory is trimmed and the path normalized:
  // neither may show in the resulting names.
  auto loggers = NewFileLoggers("info", "hv-bridge", " " + logs_dir + "/ ");
  ASSERT_THAT(loggers, testsupport::IsOk());
  EXPECT_EQ(loggers->AccessPath, logs_dir + "/hv-bridge-access.log");
  EXPECT_EQ(loggers->ErrorPath, logs_dir + "/hv-bridge-error.log");
  loggers->Access->Info("a", "access");
  loggers->Error->Warn("e", "access");
  // Read back while the loggers are still open, so an entry has to reach the file without waiting
  // for them to close.
  EXPECT_NE(testsupport::ReadFile(loggers->AccessPath).find(R"("message":"a")"), std::string::npos);
  EXPECT_NE(testsupport::ReadFile(loggers->ErrorPath).find(R"("message":"e")"), std::string::npos);

  auto blank = NewFileLoggers("info", "hv-bridge", "  ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Text(), "log directory is required");

  // A regular file stands where the directory should be. The logger's own error comes through
  // unchanged, with no text added by NewFileLoggers.
  testsupport::WriteFile(dir / "file", "");
  auto not_dir = NewFileLoggers("info", "hv-bridge", (dir / "file").string());
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().Text(), "mkdir " + (dir / "file").string() + ": not a directory");
}

}  // namespace
}  // namespace common::httplog
