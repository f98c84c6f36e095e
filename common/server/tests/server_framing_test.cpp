// How HTTP/1.1 requests are framed: a request whose body cannot be told
// apart from the next request is refused and its connection closed, so that
// nothing hidden in a body is ever served as a request of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server_fixture.hpp"
#include "testsupport/raw_tls_client.hpp"

namespace common::server {
namespace {

using namespace std::chrono_literals;
using testsupport::RawTlsClient;
using FramingTest = servertest::ServerFixture;

constexpr std::string_view kSmuggled = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";

// The status lines ("200 OK") of the answers in `bytes`, in order; with
// `whole`, only those complete. An answer without Content-Length runs to the
// end, as the refusals do.
std::vector<std::string> StatusLines(std::string_view bytes, bool whole) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const auto head_end = bytes.find("\r\n\r\n");
    if (!bytes.starts_with("HTTP/1.") || head_end == std::string_view::npos) {
      if (!whole) out.push_back("unreadable: " + std::string(bytes));
      break;
    }
    const auto head = bytes.substr(0, head_end + 2);
    std::size_t length = bytes.size() - head_end - 4;
    if (const auto at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
      length = std::stoul(std::string(head.substr(at + 18)));
    }
    if (head_end + 4 + length > bytes.size()) break;
    out.emplace_back(head.substr(9, head.find("\r\n") - 9));
    bytes.remove_prefix(head_end + 4 + length);
  }
  return out;
}

struct Answers {
  std::vector<std::string> status_lines;
  bool closed = false;
};

// Reads until the server closes, or, with `open`, until `count` answers have
// come whole; at most 10 s.
Answers ReadAnswers(RawTlsClient& client, std::size_t count, bool open) {
  Answers got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!open || StatusLines(client.Received(), true).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) break;
    // Not readable may also mean a TLS message without data came.
    if (!client.Readable(100ms)) continue;
    if (!client.ReadSome()) {
      got.closed = true;
      break;
    }
  }
  got.status_lines = StatusLines(client.Received(), !got.closed);
  return got;
}

TEST_F(FramingTest, ARequestWhoseBodyCannotBeFramedGetsOneAnswerAndItsConnectionCloses) {
  std::atomic<int> served{0};
  router_->Use([&served](RequestContext& c) {
    ++served;
    c.Next();
  });
  router_->GET("/ok", [](RequestContext& c) { c.String(200, "fine"); });
  router_->POST("/echo", [](RequestContext& c) { c.String(200, c.Body()); });
  Start();

  const auto post = [](std::string_view fields) {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n";
  };
  const std::string chunked_abc = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string sent;
    std::vector<std::string> status_lines;
    bool open = false;  // after the answers
  };
  const std::vector<Case> cases = {
      {"chunked, then identity",
       post("Transfer-Encoding: chunked, identity\r\n") + std::string(kSmuggled),
       {"400 Bad Request"}},
      {"xchunked",
       post("Transfer-Encoding: xchunked\r\n") + std::string(kSmuggled),
       {"400 Bad Request"}},
      {"gzip alone",
       post("Transfer-Encoding: gzip\r\n") + std::string(kSmuggled),
       {"400 Bad Request"}},
      {"chunked, then gzip",
       post("Transfer-Encoding: chunked, gzip\r\n") + chunked_abc + std::string(kSmuggled),
       {"400 Bad Request"}},
      {"chunked twice",
       post("Transfer-Encoding: chunked,  CHUNKED\r\n") + chunked_abc + std::string(kSmuggled),
       {"400 Bad Request"}},
      {"gzip, then chunked",
       post("Transfer-Encoding: gzip , chunked\r\n") + chunked_abc + std::string(kSmuggled),
       {"501 Not Implemented"}},
      {"gzip and chunked on two lines",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + chunked_abc +
           std::string(kSmuggled),
       {"501 Not Implemented"}},
      {"chunked with Content-Length after it",
       post("Transfer-Encoding: chunked\r\nContent-Length: 0\r\n") + chunked_abc +
           std::string(kSmuggled),
       {"400 Bad Request"}},
      {"Content-Length with chunked after it",
       post("Content-Length: 0\r\nTransfer-Encoding: chunked\r\n") + chunked_abc +
           std::string(kSmuggled),
       {"400 Bad Request"}},
      {"HTTP/1.0 with Transfer-Encoding",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_abc,
       {"400 Bad Request"}},
      {"no Host", "GET /ok HTTP/1.1\r\n\r\n" + std::string(kSmuggled), {"400 Bad Request"}},
      {"two Host lines",
       "GET /ok HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + std::string(kSmuggled),
       {"400 Bad Request"}},
      // Nothing after them: no CRLF comes that the parser would wait for.
      {"chunks ended by bare LFs",
       post("Transfer-Encoding: chunked\r\n") + "3\nabc\n0\n\n",
       {"400 Bad Request"}},
      {"chunk data ended by a bare LF",
       post("Transfer-Encoding: chunked\r\n") + "3\r\nabc\n0\r\n\r\n" + std::string(kSmuggled),
       {"400 Bad Request"}},
      {"a chunk line without end",
       post("Transfer-Encoding: chunked\r\n") + "3;x=" + std::string(100 * 1024, 'x'),
       {"400 Bad Request"}},
      {"a valid chunked POST, then a GET",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunked_abc +
           std::string(kSmuggled),
       {"200 OK", "200 OK"},
       true},
      {"HTTP/1.0 without Host", "GET /ok HTTP/1.0\r\n\r\n", {"200 OK"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawTlsClient client(server_->Port(), Raw());
    ASSERT_TRUE(client.Ok()) << client.Error();
    const int served_before = served.load();
    ASSERT_TRUE(client.Send(tc.sent));
    const auto got = ReadAnswers(client, tc.status_lines.size(), tc.open);
    EXPECT_EQ(got.status_lines, tc.status_lines) << client.Received();
    EXPECT_EQ(got.closed, !tc.open) << client.Received();
    int ok = 0;
    for (const auto& line : tc.status_lines) ok += line == "200 OK" ? 1 : 0;
    EXPECT_EQ(served.load() - served_before, ok);
    if (tc.status_lines.front() == "501 Not Implemented") {
      EXPECT_TRUE(client.Received().ends_with("\r\n\r\n501 Not Implemented")) << client.Received();
    }
    if (tc.open) {
      // Still open: it serves the next request.
      client.Clear();
      ASSERT_TRUE(client.Send(kSmuggled));
      EXPECT_EQ(ReadAnswers(client, 1, true).status_lines, std::vector<std::string>{"200 OK"});
    }
  }
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

// What a handler sees of a request with a body is its head and its body:
// trailers are dropped (they must not supply what the head lacked), and an
// HTTP/1.0 client, to which 100 Continue means nothing, is not sent one.
TEST_F(FramingTest, AHandlerSeesNoTrailersAndHttp10GetsNoContinue) {
  const auto values = [](const RequestContext& c, std::string_view name) {
    std::string out;
    for (const auto& v : c.HeaderValues(name)) out += "[" + v + "]";
    return out;
  };
  router_->POST("/seen", [values](RequestContext& c) {
    c.String(200, "host=" + values(c, "Host") + " authorization=" + values(c, "Authorization") +
                      " x-tag=" + values(c, "X-Tag") + " body=" + c.Body());
  });
  Start();

  struct Case {
    std::string name;
    std::string sent;
    std::string answer_start;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"trailers after a chunked body",
       "POST /seen HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX-Tag: head\r\n\r\n"
       "3\r\nabc\r\n0\r\nAuthorization: x\r\nHost: y\r\nX-Tag: trailer\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "host=[x] authorization= x-tag=[head] body=abc"},
      {"HTTP/1.0 expecting 100 Continue",
       "POST /seen HTTP/1.0\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc",
       "HTTP/1.0 200 OK\r\n", "host=[x] authorization= x-tag= body=abc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawTlsClient client(server_->Port(), Raw());
    ASSERT_TRUE(client.Ok()) << client.Error();
    ASSERT_TRUE(client.Send(tc.sent));
    const auto got = ReadAnswers(client, 1, true);
    EXPECT_EQ(got.status_lines, std::vector<std::string>{"200 OK"}) << client.Received();
    EXPECT_TRUE(client.Received().starts_with(tc.answer_start)) << client.Received();
    EXPECT_TRUE(client.Received().ends_with("\r\n\r\n" + tc.seen)) << client.Received();
  }
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

// Trailers count with the head against the head's bound (1 MiB), as
// they are: a trailer that repeats a head field's name is not taken for a
// larger field of the head.
TEST_F(FramingTest, TrailersCountWithTheHeadAgainstItsBound) {
  router_->POST("/echo", [](RequestContext& c) { c.String(200, c.Body()); });
  Start();
  // Some 1,010,000 bytes: within the bound with a small trailer and what is
  // read along with the head, past it if its last field were taken for a
  // trailer.
  std::string head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nX-Meta: a\r\nTransfer-Encoding: chunked\r\n";
  for (int i = 0; i < 16; ++i) head += "X-Pad: " + std::string(60000, 'p') + "\r\n";
  head += "X-Last: " + std::string(50000, 'l') + "\r\n\r\n";
  struct Case {
    std::string name;
    std::string trailers;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"a trailer repeating a head field's name", "X-Meta: b\r\n", "200 OK"},
      {"trailers past the bound", "X-Sum: " + std::string(50000, 's') + "\r\n",
       "431 Request Header Fields Too Large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawTlsClient client(server_->Port(), Raw());
    ASSERT_TRUE(client.Ok()) << client.Error();
    ASSERT_TRUE(client.Send(head + "3\r\nabc\r\n0\r\n" + tc.trailers + "\r\n"));
    EXPECT_EQ(ReadAnswers(client, 1, true).status_lines, std::vector<std::string>{tc.status_line})
        << client.Received().substr(0, 200);
  }
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

// A single field the parser cannot hold (past 64 KiB) is a head too large
// like any other, not a failure of the connection.
TEST_F(FramingTest, AFieldPastWhatTheParserHoldsGets431) {
  router_->GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  Start();
  RawTlsClient client(server_->Port(), Raw());
  ASSERT_TRUE(client.Ok()) << client.Error();
  ASSERT_TRUE(
      client.Send("GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65600, 'b') + "\r\n\r\n"));
  EXPECT_EQ(ReadAnswers(client, 1, true).status_lines,
            std::vector<std::string>{"431 Request Header Fields Too Large"})
      << client.Received().substr(0, 200);
  EXPECT_THAT(Stop(), testsupport::IsOk());
}

}  // namespace
}  // namespace common::server
