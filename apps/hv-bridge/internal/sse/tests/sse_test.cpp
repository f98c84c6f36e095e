/*
 * Exercises the event-stream client from its parts up to full reconnect runs. The retry state,
 * line scanner and event assembler are tested alone with literal input and a hand-moved clock; the
 * fixture then builds real clients against a fake cloud over TLS and checks the returned error,
 * the log lines and the events handed to the handler. Connect blocks until its stream ends, so
 * tests that act on a live stream run it on a second thread, wait until the stream is up, act, and
 * then collect the result. Settings go into the fixture's configuration and timing before the
 * client is made.
 */
#include "bridge/sse/sse.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/tlsconfig/tlsconfig.hpp"
#include "testsupport/fake_cloud.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/wait.hpp"

namespace bridge::sse {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeCloud;

TEST(RetryStateTest, DoublesUpToTheCapAndGivesUpOnTheInjectedClock) {
  // The first failure falls on the clock's epoch, so the state cannot use a zero time to mean "no
  // failure yet": the second attempt would then restart the count at 1 s and the 60 s check below
  // would fail.
  common::Clock::time_point now{};
  Timing timing;
  timing.now = [&now] { return now; };
  RetryState s(std::chrono::minutes(1), timing);
  EXPECT_FALSE(s.Expired());  // no failure yet
  std::vector<Duration> delays;
  for (int i = 0; i < 7; ++i) {
    s.RecordAttempt();
    // The delay is read before the increase, so the first entry is the initial delay. The sixth
    // would be 32 s and is cut to 30 s, where the seventh stays.
    delays.push_back(s.Delay());
    s.IncreaseBackoff();
    now += 1s;
  }
  const std::vector<Duration> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  EXPECT_EQ(delays, want);
  EXPECT_EQ(s.Attempts(), 7);
  EXPECT_FALSE(s.Expired());
  // The loop has already moved the clock by 7 s, so this lands exactly on the one-minute limit,
  // which counts as expired.
  now += 53s;  // 60 s after the first failure
  EXPECT_TRUE(s.Expired());
  s.Reset();
  EXPECT_FALSE(s.Expired());
  EXPECT_EQ(s.Delay(), 1s);
  EXPECT_EQ(s.Attempts(), 0);
}

// Feeds the chunks in order and stops at the first error, returning the lines found so far. Finish
// runs only when each chunk was accepted; it hands out a last line that has no line feed. err is
// left untouched on success.
std::vector<std::string> Lines(LineScanner& scanner, const std::vector<std::string>& chunks,
                               std::optional<common::Error>* err = nullptr) {
  std::vector<std::string> out;
  auto collect = [&out](std::string_view l) {
    // Copies the view into a string, so the result does not depend on how long the scanner keeps
    // the bytes.
    out.emplace_back(l);
    return true;
  };
  for (const auto& c : chunks) {
    auto st = scanner.Feed(c, collect);
    if (!st) {
      if (err != nullptr) *err = st.error();
      return out;
    }
  }
  (void)scanner.Finish(collect);
  return out;
}

TEST(LineScannerTest, SplitsAtLineFeedsAndHoldsTheLimit) {
  {
    LineScanner s(64);
    // The second line is split across two chunks and must come out whole as "bc". A carriage
    // return is dropped only directly before a line feed; the one inside "x\ry" stays.
    EXPECT_EQ(Lines(s, {"a\r\nb", "c\n\r\n", "x\ry\nlast"}),
              (std::vector<std::string>{"a", "bc", "", "x\ry", "last"}));
  }
  {
    LineScanner s(8);  // seven bytes and the line feed fit
    std::vector<std::string> bytes;
    // One byte per chunk, to show that the limit applies to the line and not to how it arrives.
    for (char c : std::string("1234567\n")) bytes.emplace_back(1, c);
    EXPECT_EQ(Lines(s, bytes), std::vector<std::string>{"1234567"});
  }
  // Each of these needs more than 8 bytes. The carriage return counts, so 7 + 2 makes 9, and eight
  // bytes without a line feed already fail in Feed, because no room is left for the line feed.
  for (const auto& chunks : std::vector<std::vector<std::string>>{
           {"12345678\n"}, {"1234", "5678", "\n"}, {"1234567\r\n"}, {"12345678"}}) {
    LineScanner s(8);
    std::optional<common::Error> err;
    Lines(s, chunks, &err);
    ASSERT_TRUE(err.has_value()) << chunks[0];
    EXPECT_TRUE(err->Is(ErrLineTooLong()));
  }
}

TEST(EventAssemblerTest, JoinsDataUpToTheLimitAndGivesEventsAtBlankLines) {
  EventAssembler a(10);
  // An error also comes back as nullopt, so the check inside is what tells a failed line from one
  // that merely completes no event.
  const auto take = [&a](std::string_view line) {
    auto r = a.Take(line);
    EXPECT_THAT(r, testsupport::IsOk()) << line;
    return r.ok() ? *r : std::nullopt;
  };
  EXPECT_EQ(take("data: 01234"), std::nullopt);
  EXPECT_EQ(take(": a comment between data lines"), std::nullopt);
  EXPECT_EQ(take("data: 0123"), std::nullopt);  // 5 + line feed + 4: exactly the limit
  EXPECT_EQ(take(""), (Event{"", "", "01234\n0123"}));
  EXPECT_EQ(take(""), std::nullopt);  // nothing under way
  EXPECT_EQ(take("event: only a type"), std::nullopt);
  EXPECT_EQ(take(""), std::nullopt);  // neither data nor id: kept, not given out
  EXPECT_EQ(take("id: 5"), std::nullopt);
  // An id alone is enough for an event. The type set before the previous blank line is still
  // there, since that blank line gave nothing out.
  EXPECT_EQ(take(""), (Event{"5", "only a type", ""}));

  // Data of the event given out earlier no longer counts: with it, these five bytes would already
  // pass the limit. The next line makes 5 + 1 + 5 = 11.
  EXPECT_EQ(take("data: 01234"), std::nullopt);
  auto over = a.Take("data: 01234");  // one byte past the limit
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(ErrLineTooLong()));
  EXPECT_EQ(over.error().Text(), "event data exceeds 10 bytes");

  EXPECT_TRUE(EventAssembler::IsComment(":"));
  // The colon has to be the very first byte, and an empty line is the end of an event, not a
  // comment.
  EXPECT_FALSE(EventAssembler::IsComment(" :x"));
  EXPECT_FALSE(EventAssembler::IsComment(""));
}

// Sets up mutual TLS between client and fake cloud: the cloud is given the authority that issued
// the client's certificate, and roots.pem holds the cloud's own. A client made here calls back
// into the fixture, so it must not outlive the test.
class SseTest : public ::testing::Test {
 protected:
  SseTest() {
    const auto files = ca_.Issue({.common_name = "bridge"}).WritePemFiles(dir_.Path(), "bridge");
    cfg_.PKI = {files.ca.string(), files.cert.string(), files.key.string()};
    cfg_.CloudCerts = dir_.Write("roots.pem", cloud_.CaPem()).string();
    // The blanks around the address are deliberate: each test that connects also shows that the
    // client copes with them.
    cfg_.URLs.SSEURL = " " + cloud_.SseUrl() + " ";
    timing_.initial_delay = 5ms;
    timing_.max_delay = 20ms;
    out_ = std::make_shared<common::logger::MemoryWriter>();
    log_ = common::logger::NewLoggerTo("debug", "hv-bridge", out_);
  }

  // Builds a client from the present values of cfg_, timing_ and log_. A test that needs other
  // settings changes them first and calls this again.
  std::shared_ptr<Client> Make() {
    auto tls = common::tlsconfig::ClientTLSWithRootCA(cfg_.CloudCerts, cfg_.PKI.Cert, cfg_.PKI.Key,
                                                      true, 0, {});
    EXPECT_THAT(tls, testsupport::IsOk());
    auto http = common::httpclient::New(*tls);
    EXPECT_THAT(http, testsupport::IsOk());
    return NewClient(cfg_, log_, *http,
                     {WithTiming(timing_), WithEventHandler([this](const Event& e) {
                        // The handler runs while Connect is at work on another thread, and the
                        // test reads the same vector.
                        std::lock_guard<std::mutex> lock(mu_);
                        events_.push_back(e);
                      })});
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Finds log lines by their whole message, in the order written. The closing quote is part of the
  // search, so a message that only begins with the given text does not match.
  std::vector<std::string> LogLines(std::string_view message) const {
    std::vector<std::string> out;
    for (const auto& l : out_->Lines()) {
      if (l.find("\"message\":\"" + std::string(message) + "\"") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

  testsupport::TempDir dir_;
  // Must stay declared before cloud_, whose initializer reads this certificate.
  testsupport::CertificateAuthority ca_ = testsupport::CertificateAuthority::Create("Bridge CA");
  FakeCloud cloud_{{.client_ca_pem = ca_.CertPem()}};
  common::config::HvBridgeConfig cfg_;
  Timing timing_;
  std::shared_ptr<common::logger::MemoryWriter> out_;
  std::shared_ptr<common::logger::Logger> log_;
  // Guards events_.
  std::mutex mu_;
  std::vector<Event> events_;
};

TEST_F(SseTest, ReadsTheWireFormat) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::vector<std::string>> want;  // id, type, data
  };
  // Field names are case-sensitive, and "data" without a colon is ignored. An empty first data
  // line adds no line feed, so the result is "x" and not "\nx". Once an event is given out its
  // fields are cleared, which is why the event with data "e" has no id.
  const std::vector<Case> cases = {
      {"one event, values trimmed",
       "event: workload \nid:  42\ndata: abc \n\n",
       {{"42", "workload", "abc"}}},
      {"multi-line data", "data: a\ndata: b\nid: 1\n\n", {{"1", "", "a\nb"}}},
      {"empty first data line", "data:\ndata: x\n\n", {{"", "", "x"}}},
      {"type carries over", "event: management\n\nid: 7\n\n", {{"7", "management", ""}}},
      {"CR LF", "event: workload\r\nid: 42\r\ndata: abc\r\n\r\n", {{"42", "workload", "abc"}}},
      {"ignored lines", ": heartbeat\nretry: 10\nID: x\nData: y\ndata\n\n", {}},
      {"later id replaces, fields reset",
       "id: 1\nid: 2\ndata: d\n\ndata: e\n\n",
       {{"2", "", "d"}, {"", "", "e"}}},
      {"unfinished event is lost", "id: 9\ndata: z\n", {}},
  };
  auto client = Make();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.clear();
    }
    auto done = std::async(std::launch::async,
                           [&client] { return client->Connect(common::Context::Background()); });
    // The number is a running total: earlier streams have ended by now, yet case i waits for i +
    // 1.
    ASSERT_TRUE(cloud_.WaitForLiveStreams(i + 1, 5000ms));
    cloud_.Push(c.body);
    cloud_.EndStream();
    // Waiting for Connect to return before reading the events ensures that the pushed body has
    // been dealt with.
    auto st = done.get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "SSE connection lost: SSE connection closed by server");
    // A cause is present only for a stream that was established and then lost; the refused
    // connections in the next test must give null.
    ASSERT_NE(ConnectionLostCause(st.error()), nullptr);
    const auto got = Events();
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t j = 0; j < got.size(); ++j) {
      EXPECT_EQ(got[j].ID, c.want[j][0]);
      EXPECT_EQ(got[j].Type, c.want[j][1]);
      EXPECT_EQ(got[j].Data, c.want[j][2]);
    }
  }
}

TEST_F(SseTest, RefusedConnections) {
  const std::vector<std::pair<testsupport::Answer, std::string>> cases = {
      {testsupport::Respond(503, "down"), "SSE connection returned status 503"},
      {testsupport::Respond(200, "x", {{"Content-Type", "text/plain"}}),
       "unexpected content type: text/plain"},
      {testsupport::Respond(200), "unexpected content type: "},
      {testsupport::CloseConnection(), "SSE connection failed: ..."},
  };
  auto client = Make();
  for (const auto& [answer, want] : cases) {
    cloud_.QueueConnection(answer);
    auto st = client->Connect(common::Context::Background());
    ASSERT_FALSE(st.ok());
    // A trailing "..." asks for a prefix match, because the rest of the text comes from the
    // transport.
    if (want.ends_with("...")) {
      EXPECT_EQ(st.error().Text().rfind(want.substr(0, want.size() - 3), 0), 0u)
          << st.error().Text();
    } else {
      EXPECT_EQ(st.error().Text(), want);
    }
    EXPECT_EQ(ConnectionLostCause(st.error()), nullptr);
  }
  ASSERT_EQ(LogLines("SSE connection returned non-200 status").size(), 1u);
  EXPECT_NE(LogLines("SSE connection returned non-200 status")[0].find(
                R"("status":"503 Service Unavailable","status_code":503)"),
            std::string::npos);
  // Two, since an answer without a content type is refused just like text/plain.
  EXPECT_EQ(LogLines("SSE connection returned unexpected content type").size(), 2u);

  // A character-set parameter is fine.
  cloud_.QueueConnection(
      testsupport::Stream(std::make_shared<testsupport::EventStream>(), 200,
                          {{"Content-Type", "text/event-stream; charset=utf-8"}}));
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  auto done = std::async(std::launch::async, [&client, ctx = ctx] { return client->Connect(ctx); });
  // Cancelling before the stream is up would not show that the content type was accepted.
  ASSERT_TRUE(testsupport::WaitFor(
      [this] { return !LogLines("SSE connection established").empty(); }, 5000ms));
  cancel();
  EXPECT_THAT(done.get(), testsupport::IsOk());
}

TEST_F(SseTest, DroppedConnectionIsALostStream) {
  auto client = Make();
  auto done = std::async(std::launch::async,
                         [&client] { return client->Connect(common::Context::Background()); });
  ASSERT_TRUE(testsupport::WaitFor(
      [this] { return !LogLines("SSE connection established").empty(); }, 5000ms));
  cloud_.Push("id: 1\n");
  // Breaks the connection off instead of ending it, so the client reports a read error and not a
  // close by the server.
  cloud_.AbortStream();
  auto st = done.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("SSE connection lost: SSE read error: ", 0), 0u)
      << st.error().Text();
  ASSERT_NE(ConnectionLostCause(st.error()), nullptr);
  EXPECT_FALSE(ConnectionLostCause(st.error())->Is(ErrLineTooLong()));
}

TEST_F(SseTest, SendsTheFixedHeadersAndTheHeaderFile) {
  // One header the client does not set, one that replaces its fixed value, and one that must not
  // reach the request even though the file names it.
  dir_.Write("headers.yaml", "X-Tenant: t1\nAccept: application/json\nContent-Length: 5\n");
  for (const bool withFile : {false, true}) {
    cfg_.HeadersPath = withFile ? (dir_ / "headers.yaml").string() : "";
    auto client = Make();
    // A 204 makes Connect return at once; only the recorded request matters, so its result is
    // dropped.
    cloud_.QueueConnection(testsupport::Respond(204));
    (void)client->Connect(common::Context::Background());
    const auto log = cloud_.Peer().Log();
    const auto& r = log.back();
    EXPECT_EQ(r.Header("Accept"), withFile ? "application/json" : "text/event-stream");
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    EXPECT_EQ(r.Header("X-Tenant"), withFile ? "t1" : "");
    EXPECT_EQ(r.Header("Content-Length"), "");
  }
  // A YAML list instead of a mapping. The client can still be made; the error appears when it
  // connects.
  dir_.Write("bad.yaml", "- a\n- b\n");
  cfg_.HeadersPath = (dir_ / "bad.yaml").string();
  auto st = Make()->Connect(common::Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("load headers: parse headers yaml: ", 0), 0u);
}

TEST_F(SseTest, LimitsLinesAndEventData) {
  cfg_.SSEMaxLineBytes = 16;
  timing_.max_event_bytes = 20;
  auto client = Make();
  const std::vector<std::string> bodies = {std::string(20, 'x') + "\n",
                                           "data: 0123456789\ndata: 0123456789\n"};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto done = std::async(std::launch::async,
                           [&client] { return client->Connect(common::Context::Background()); });
    ASSERT_TRUE(cloud_.WaitForLiveStreams(i + 1, 5000ms));
    cloud_.Push(bodies[i]);
    // Nothing ends the stream from the cloud's side, so this returns only because the client gives
    // up on the input itself.
    auto st = done.get();
    ASSERT_FALSE(st.ok());
    const common::Error* cause = ConnectionLostCause(st.error());
    ASSERT_NE(cause, nullptr);
    EXPECT_TRUE(cause->Is(ErrLineTooLong())) << st.error().Text();
    EXPECT_EQ(st.error().Text().rfind("SSE connection lost: SSE read error: ", 0), 0u);
  }
  EXPECT_EQ(LogLines("SSE line exceeded maximum size, increase sse_max_line_bytes").size(), 2u);
  EXPECT_TRUE(Events().empty());
}

TEST_F(SseTest, IdleWatchdogAndHeaderWaitForceAReconnect) {
  cfg_.SSEIdleTimeout = "50ms";
  auto client = Make();
  auto done = std::async(std::launch::async,
                         [&client] { return client->Connect(common::Context::Background()); });
  ASSERT_TRUE(cloud_.WaitForLiveStreams(1, 5000ms));
  auto st = done.get();  // nothing is sent: the watchdog ends the connection
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "SSE connection lost: SSE idle timeout after 50ms");
  ASSERT_EQ(LogLines("SSE idle timeout exceeded, closing connection to force reconnect").size(),
            1u);

  // A short header wait only here: on a busy machine the first stream's
  // headers may well take longer than 100 ms.
  timing_.response_header_timeout = 100ms;
  client = Make();
  auto gate = std::make_shared<testsupport::Gate>();
  // The answer is held back until the gate opens, so the client's header wait runs out first. That
  // counts as a failed connection, not a lost one.
  cloud_.QueueConnection(testsupport::HeldBy(gate, testsupport::Respond(200)));
  st = client->Connect(common::Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "SSE connection failed: timeout awaiting response headers");
  gate->Release();
}

TEST_F(SseTest, SettingsFromTheConfiguration) {
  struct Case {
    std::string idle, timeout;
    Duration wantIdle, wantTimeout;
    int warnings;
  };
  // An idle time of zero or below gives 0 without a warning, while the reconnect limit must be
  // positive: "0" and "-5m" fall back to 3 h with one warning each. Unreadable text also falls
  // back with a warning. " 2.5h " is trimmed and gives 2.5 × 3600 = 9000 s.
  const std::vector<Case> cases = {
      {"", "", 60s, 3h, 0},      {"0s", "90s", 0s, 90s, 0},       {"-1s", "1m30s", 0s, 90s, 0},
      {"soon", "0", 60s, 3h, 2}, {" 2.5h ", "-5m", 9000s, 3h, 1},
  };
  for (const auto& c : cases) {
    // A fresh writer per case, because the count below takes in each line logged while the client
    // is made.
    out_ = std::make_shared<common::logger::MemoryWriter>();
    log_ = common::logger::NewLoggerTo("debug", "hv-bridge", out_);
    cfg_.SSEIdleTimeout = c.idle;
    cfg_.SSETimeout = c.timeout;
    auto client = Make();
    EXPECT_EQ(client->SSEIdleTimeout(), c.wantIdle) << c.idle;
    EXPECT_EQ(client->SSETimeout(), c.wantTimeout) << c.timeout;
    EXPECT_EQ(static_cast<int>(out_->Lines().size()), c.warnings);
  }
  cfg_.SSEMaxLineBytes = -1;
  EXPECT_EQ(Make()->SSEMaxLineBytes(), 1048576u);
}

TEST_F(SseTest, ReconnectsWithBackoffAndGivesUp) {
  // The give-up clock only moves when the test says so.
  std::atomic<int> hoursLater{0};
  const auto base = common::Clock::now();
  timing_.now = [&hoursLater, base] { return base + std::chrono::hours(hoursLater.load()); };
  cfg_.SSETimeout = "1m";
  cloud_.QueueConnection(testsupport::Respond(503));
  cloud_.QueueConnection(testsupport::Respond(503));
  auto client = Make();
  auto done = std::async(std::launch::async, [&client] {
    return client->ConnectWithRetry(common::Context::Background());
  });
  ASSERT_TRUE(cloud_.WaitForLiveStreams(1, 5000ms));
  // Queued before the stream ends; otherwise the client could reconnect to a live stream and the
  // series of failures would stop. There are far more than the test needs, as retries go on until
  // the clock moves.
  for (int i = 0; i < 1000; ++i) cloud_.QueueConnection(testsupport::Respond(503));
  cloud_.EndStream();  // an established stream that is lost starts a fresh series
  ASSERT_TRUE(testsupport::WaitFor(
      [this] { return LogLines("SSE connection failed, retrying").size() >= 5; }, 5000ms));
  // One hour is well past the one-minute limit, so the next check gives up. How many attempts were
  // made by then depends on timing, so the number is left out of the checks below.
  hoursLater = 1;
  auto st = done.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("SSE reconnect timeout exceeded after 1m0s (", 0), 0u)
      << st.error().Text();
  EXPECT_NE(st.error().Text().find(" attempts): last error: SSE connection returned status 503"),
            std::string::npos);

  const auto retries = LogLines("SSE connection failed, retrying");
  ASSERT_GE(retries.size(), 5u);
  // Two refusals wait 5 and 10 ms, then the stream opens. Its loss starts again at attempt 1 with
  // 5 ms, and the doubling goes on to the 20 ms cap.
  const std::vector<std::string> want = {
      R"("attempt":1,"error":"SSE connection returned status 503","retry_in":"5ms")",
      R"("attempt":2,"error":"SSE connection returned status 503","retry_in":"10ms")",
      R"("attempt":1,"error":"SSE connection lost: SSE connection closed by server","retry_in":"5ms")",
      R"("attempt":2,"error":"SSE connection returned status 503","retry_in":"10ms")",
      R"("attempt":3,"error":"SSE connection returned status 503","retry_in":"20ms")",
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NE(retries[i].find(want[i]), std::string::npos) << retries[i];
  }
  EXPECT_EQ(LogLines("SSE reconnect timeout exceeded, giving up").size(), 1u);
}

TEST_F(SseTest, StopsQuietlyWhenTheServiceStops) {
  timing_.initial_delay = 1h;  // the stop has to cut the wait short
  auto client = Make();
  // The first round stops a live stream, the second a client waiting between attempts. The log is
  // shared, so each round waits for a message that the other does not write.
  for (const bool waiting : {false, true}) {
    if (waiting) cloud_.QueueConnection(testsupport::Respond(503));
    auto [ctx, cancel] = common::WithCancel(common::Context::Background());
    auto done = std::async(std::launch::async,
                           [&client, ctx = ctx] { return client->ConnectWithRetry(ctx); });
    if (waiting) {
      ASSERT_TRUE(testsupport::WaitFor(
          [this] { return !LogLines("SSE connection failed, retrying").empty(); }, 5000ms));
    } else {
      ASSERT_TRUE(testsupport::WaitFor(
          [this] { return !LogLines("SSE connection established").empty(); }, 5000ms));
      cloud_.Heartbeat();
    }
    cancel();
    EXPECT_THAT(done.get(), testsupport::IsOk());
  }
  // Either wording will do for the live stream, but only one line in all: stopping during the wait
  // logs neither.
  EXPECT_EQ(LogLines("SSE connection closed (context cancelled)").size() +
                LogLines("SSE connection closed (shutdown requested)").size(),
            1u);
}

}  // namespace
}  // namespace bridge::sse
