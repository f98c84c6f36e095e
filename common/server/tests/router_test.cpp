/*
 * Drives a Router in memory, without sockets, and checks what handlers and middleware observe and
 * what the finished Response holds. Each test builds its own Router, registers middleware and
 * routes, then passes a Request to ServeRequest, which runs the chain before it returns. Lambdas
 * capture test locals by reference, so what they saw can be compared right after that call. Some
 * expectations sit inside the handlers themselves, where the request accessors are at hand.
 */
#include "common/server/router.hpp"
#include "testsupport/matchers.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace common::server {
namespace {

// The default remote address carries a port, as ClientIP is expected to strip it. Headers go in as
// given, with their case and order kept, which the lookup tests depend on.
Request Req(std::string method, std::string path, HeaderList headers = {},
            std::string remote = "10.1.2.3:4567") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.proto = "HTTP/1.1";
  r.headers = std::move(headers);
  r.remote_addr = std::move(remote);
  return r;
}

TEST(RouterTest, RoutesByMethodAndExactPathAndAnswersUnknownThroughTheChain) {
  Router router;
  std::vector<std::string> seen;
  // The middleware logs on both sides of Next(), so the log shows that it wrapped the answer and
  // that the final status was already set when control came back. For PUT /a it must read "before
  // /a", "after 404".
  router.Use([&seen](RequestContext& c) {
    seen.push_back("before " + c.Path());
    c.Next();
    seen.push_back("after " + std::to_string(c.StatusCode()));
  });
  router.GET("/a", [](RequestContext& c) { c.String(200, "get a"); });
  router.POST("/a", [](RequestContext& c) { c.String(201, "post a"); });

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // A known path with another method is answered 404, not 405, and "/a/" does not match "/a":
  // paths are compared exactly, with no redirect.
  const std::vector<Case> cases = {
      {"GET", "/a", 200, "get a"},
      {"POST", "/a", 201, "post a"},
      {"PUT", "/a", 404, "404 page not found"},
      {"GET", "/a/", 404, "404 page not found"},
      {"GET", "/b", 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    // One router serves all the cases and its middleware keeps appending, so entries of the
    // previous case have to go first.
    seen.clear();
    const Response r = router.ServeRequest(Req(tc.method, tc.path));
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(r.body, tc.body) << tc.method << " " << tc.path;
    EXPECT_EQ(seen, (std::vector<std::string>{"before " + tc.path,
                                              "after " + std::to_string(tc.status)}));
  }
  EXPECT_EQ(router.ServeRequest(Req("GET", "/zz")).Header("content-type"),
            "text/plain; charset=utf-8");
}

TEST(RouterTest, ARouteRegisteredTwiceIsRefusedAndTheFirstStays) {
  Router router;
  const auto answer = [](std::string text) {
    return [text](RequestContext& c) { c.String(200, text); };
  };
  router.GET("/a", answer("first"));
  router.POST("/a", answer("post"));  // another method: another route
  router.GET("/b", answer("b"));
  // The same path under another method is no duplicate, so the three routes so far must pass
  // before the clashes are added.
  EXPECT_THAT(router.Validate(), testsupport::IsOk());
  router.GET("/a", answer("second"));
  router.GET("/b", answer("second b"));
  const Status st = router.Validate();
  ASSERT_FALSE(st.ok());
  // Both /a and /b clash by now, yet the text names just the first clash. Registering a duplicate
  // does not throw; it shows up when Validate() is called.
  EXPECT_EQ(st.error().Text(), "route GET /a registered twice");
  EXPECT_EQ(router.ServeRequest(Req("GET", "/a")).body, "first");
  EXPECT_EQ(router.ServeRequest(Req("POST", "/a")).body, "post");
  EXPECT_EQ(router.ServeRequest(Req("GET", "/b")).body, "b");
}

TEST(RouterTest, NoRouteReplacesTheDefaultAnswer) {
  Router router;
  router.NoRoute([](RequestContext& c) { c.String(418, "teapot " + c.Method()); });
  const Response r = router.ServeRequest(Req("DELETE", "/x"));
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "teapot DELETE");
}

TEST(RouterTest, AbortStopsTheChainButEarlierMiddlewareRegainsControl) {
  Router router;
  bool after = false;
  bool handler_ran = false;
  // The flag is read after Next(), once the inner middleware has aborted; read before it, the
  // abort would not have happened yet.
  router.Use([&after](RequestContext& c) {
    c.Next();
    after = c.IsAborted();
  });
  router.Use([](RequestContext& c) { c.AbortWithStatusJSON(401, {{"error", "no"}}); });
  // The route matches the request, so a handler that did not run means the chain was cut, not that
  // routing missed.
  router.GET("/", [&handler_ran](RequestContext&) { handler_ran = true; });
  const Response r = router.ServeRequest(Req("GET", "/"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"no"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(after);
  EXPECT_FALSE(handler_ran);
}

TEST(RouterTest, StatusAndBytesWrittenSeenByMiddleware) {
  struct Case {
    std::string name;
    Handler handler;
    int status;
    std::int64_t bytes;
  };
  // A byte count of -1 means no body was written, while AbortWithStatus counts as a write of 0
  // bytes. {"ok":true} is 11 bytes, and separate writes add up: 2 + 3 = 5.
  const std::vector<Case> cases = {
      {"status only", [](RequestContext& c) { c.Status(202); }, 202, -1},
      {"nothing", [](RequestContext&) {}, 200, -1},
      {"json 11 bytes",
       [](RequestContext& c) {
         c.JSON(200, {{"ok", true}});
       },
       200, 11},
      {"abort with status", [](RequestContext& c) { c.AbortWithStatus(503); }, 503, 0},
      {"status after write is ignored",
       [](RequestContext& c) {
         // The first write fixes the status, so the later 500 must leave 201 in place.
         c.String(201, "abc");
         c.Status(500);
       },
       201, 3},
      {"two writes",
       [](RequestContext& c) {
         c.Write("ab");
         c.Write("cde");
       },
       200, 5},
  };
  for (const auto& tc : cases) {
    Router router;
    int status = 0;
    std::int64_t bytes = 0;
    router.Use([&status, &bytes](RequestContext& c) {
      c.Next();
      status = c.StatusCode();
      bytes = c.BytesWritten();
    });
    router.GET("/", tc.handler);
    const Response r = router.ServeRequest(Req("GET", "/"));
    EXPECT_EQ(status, tc.status) << tc.name;
    EXPECT_EQ(bytes, tc.bytes) << tc.name;
    EXPECT_EQ(r.status, tc.status) << tc.name;
  }
}

TEST(RouterTest, RecordsErrorsWithMeta) {
  Router router;
  std::vector<RecordedError> errors;
  router.Use([&errors](RequestContext& c) {
    c.Next();
    errors = c.Errors();
  });
  // Recording an error neither ends the handler nor picks the status: the 400 comes from the
  // explicit Status() call.
  router.GET("/", [](RequestContext& c) {
    c.Error(Error("first"));
    c.Error(Error("second"), "detail");
    c.Status(400);
  });
  EXPECT_EQ(router.ServeRequest(Req("GET", "/")).status, 400);
  // Fatal on a mismatch, since the lines below index both entries.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].error.Text(), "first");
  EXPECT_FALSE(errors[0].meta);
  EXPECT_EQ(errors[1].error.Text(), "second");
  EXPECT_EQ(errors[1].meta, "detail");
}

TEST(RouterTest, ClientIP) {
  struct Case {
    HeaderList headers;
    std::string remote;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "10.1.2.3:4567", "10.1.2.3"},
      {{}, "[::1]:443", "::1"},
      {{{"X-Forwarded-For", " 1.1.1.1 , 2.2.2.2"}}, "10.1.2.3:1", "1.1.1.1"},
      {{{"x-forwarded-for", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}}, "10.1.2.3:1", "1.1.1.1"},
      {{{"X-Forwarded-For", "1.1.1.1, bogus"}, {"X-Real-IP", "3.3.3.3"}}, "10.1.2.3:1", "3.3.3.3"},
      {{{"X-Forwarded-For", "bogus"}, {"X-Real-Ip", "nope"}}, "10.1.2.3:1", "10.1.2.3"},
      {{{"X-Forwarded-For", "2001:db8::1"}}, "10.1.2.3:1", "2001:db8::1"},
      {{{"X-Forwarded-For", ""}}, "10.1.2.3:1", "10.1.2.3"},
  };
  for (const auto& tc : cases) {
    Router router;
    std::string ip;
    router.GET("/", [&ip](RequestContext& c) { ip = c.ClientIP(); });
    (void)router.ServeRequest(Req("GET", "/", tc.headers, tc.remote));
    EXPECT_EQ(ip, tc.want) << tc.remote;
  }
}

TEST(RouterTest, RequestAccessors) {
  Router router;
  router.POST("/p", [](RequestContext& c) {
    // Names match in any case, but values keep their surrounding spaces.
    EXPECT_EQ(c.GetHeader("x-request-id"), " abc ");
    EXPECT_EQ(c.HeaderValues("X-MULTI"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(c.GetHeader("missing"), "");
    EXPECT_EQ(c.Query("a"), "x y");
    EXPECT_EQ(c.Query("b"), "&=");
    EXPECT_EQ(c.Query("c"), "");
    EXPECT_EQ(c.Query("zz"), "");
    c.Data(200, "application/octet-stream", c.Body());
  });
  Request r = Req("POST", "/p", {{"X-Request-ID", " abc "}, {"x-multi", "1"}, {"X-Multi", "2"}});
  // Pairs are split before they are decoded, so %26%3D becomes the value "&=" rather than new
  // separators, and "+" becomes a space. A key without "=" reads as empty, just like a missing
  // one.
  r.raw_query = "a=x+y&b=%26%3D&c";
  // The explicit length is needed: built from the literal alone, the string would stop at the
  // leading NUL and be empty.
  r.body = std::string("\0bin", 4);
  const Response resp = router.ServeRequest(std::move(r));
  EXPECT_EQ(resp.body, std::string("\0bin", 4));
}

TEST(RouterTest, JSONReplacesInvalidUTF8) {
  Router router;
  // The byte 0xFF never occurs in valid UTF-8; it must come out as U+FFFD, the bytes EF BF BD,
  // instead of making the serialisation fail.
  router.GET("/", [](RequestContext& c) { c.JSON(200, {{"s", std::string("a\xff")}}); });
  EXPECT_EQ(router.ServeRequest(Req("GET", "/")).body, "{\"s\":\"a\xEF\xBF\xBD\"}");
}

TEST(RouterTest, UncaughtExceptionBecomesBare500) {
  Router router;
  router.GET("/", [](RequestContext& c) {
    c.SetHeader("X-Partial", "1");
    c.String(200, "partial");
    // Thrown after a header and a body were set, to show that the partial answer is dropped whole
    // and not sent along with the 500.
    throw std::runtime_error("boom");
  });
  const Response r = router.ServeRequest(Req("GET", "/"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("X-Partial"), "");
}

TEST(RouterTest, SetHeaderReplacesEveryValue) {
  Router router;
  router.GET("/", [](RequestContext& c) {
    c.AddHeader("X-A", "1");
    c.AddHeader("x-a", "2");
    // Three spellings of one name: the two added values must collapse into the single "3".
    c.SetHeader("X-a", "3");
  });
  const Response r = router.ServeRequest(Req("GET", "/"));
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].value, "3");
}

TEST(RouterTest, StreamInMemoryCollectsPushedBytes) {
  Router router;
  router.GET("/s", [](RequestContext& c) {
    c.SetHeader("Content-Type", "text/event-stream");
    EXPECT_TRUE(c.StartStream());
    EXPECT_TRUE(c.Push("data: 1\n\n"));
    // Once the stream has started, Write() and Push() append to the same body in call order.
    c.Write("data: 2\n\n");
  });
  const Response r = router.ServeRequest(Req("GET", "/s"));
  EXPECT_TRUE(r.streamed);
  EXPECT_EQ(r.body, "data: 1\n\ndata: 2\n\n");
}

}  // namespace
}  // namespace common::server
