// The memory bound on buffered request bodies: the accounting on its own,
// then through the server with peers that park their bodies.

#include "../src/body_budget.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/server/server.hpp"
#include "server_fixture.hpp"
#include "testsupport/https_client.hpp"
#include "testsupport/raw_tls_client.hpp"
#include "testsupport/wait.hpp"

namespace common::server {
namespace {

using namespace std::chrono_literals;
using detail::BodyBudget;

TEST(BodyBudgetTest, SmallHoldingsAtOnceWithinTheirShareAndBodiesWholeInLine) {
  BodyBudget budget;
  // A quarter of the server's 100 bytes for small holdings; 10 guaranteed
  // to each connection.
  budget.SetLimits(/*server_bytes=*/100, /*connection_bytes=*/60, /*guaranteed_bytes=*/10);
  EXPECT_EQ(budget.LargestWhole(), 60u);
  std::map<std::string, int> woken;
  std::map<std::string, std::shared_ptr<BodyBudget::Account>> accounts;
  for (const std::string name : {"a", "b"}) {
    accounts[name] = budget.OpenAccount([&woken, name] { ++woken[name]; });
  }
  std::map<std::string, BodyBudget::Reservation> held;
  struct Step {
    std::string what;
    std::string request;
    bool whole;  // in line rather than at once
    std::uint64_t bytes;
    bool admitted;
    std::uint64_t reserved;  // drawn from the server's budget afterwards
  };
  const std::vector<Step> steps = {
      {"within the connection's guaranteed part", "a1", false, 8, true, 0},
      {"past it, from the server's budget", "a2", false, 5, true, 3},
      {"another connection's own part first", "b1", false, 30, true, 23},
      {"small holdings past their quarter are refused", "b2", false, 3, false, 23},
      {"up to the quarter", "a3", false, 2, true, 25},
      {"a body admitted whole", "a1", true, 60, true, 85},
      {"one that does not fit waits in line", "b1", true, 20, false, 85},
      {"and so does one behind it, though it would fit", "b2", true, 1, false, 85},
      {"past the connection's share: in line too", "a2", true, 1, false, 85},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto [it, added] = held.try_emplace(s.request, accounts.at(s.request.substr(0, 1)));
    EXPECT_EQ(s.whole ? it->second.Await(s.bytes) : it->second.Take(s.bytes), s.admitted);
    EXPECT_EQ(it->second.Waiting(), s.whole && !s.admitted);
    EXPECT_EQ(budget.Reserved(), s.reserved);
  }
  EXPECT_EQ(budget.Admitted(), 8u + 60 + 5 + 30 + 2);
  held.at("a3").Release();  // room for 2: the head still does not fit
  EXPECT_EQ(woken, (std::map<std::string, int>{}));
  held.at("a1").Release();  // the line moves in order
  EXPECT_EQ(woken, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_FALSE(held.at("b1").Waiting());
  EXPECT_EQ(held.at("b1").Bytes(), 50u);
  EXPECT_EQ(held.at("a2").Bytes(), 6u);
  EXPECT_EQ(budget.Reserved(), 23u + 20 + 1 + 1);
  held.clear();  // destroyed reservations give their bytes back
  EXPECT_EQ(budget.Reserved(), 0u);
  EXPECT_EQ(budget.Admitted(), 0u);
}

TEST(BodyBudgetTest, AReservationLeavingTheLineLetsTheNextOneIn) {
  BodyBudget budget;
  budget.SetLimits(/*server_bytes=*/100, /*connection_bytes=*/100, /*guaranteed_bytes=*/0);
  int woken = 0;
  auto account = budget.OpenAccount([&woken] { ++woken; });
  BodyBudget::Reservation holder(account), large(account), small(account);
  ASSERT_TRUE(holder.Await(60));
  EXPECT_FALSE(large.Await(50));
  EXPECT_FALSE(small.Await(10));
  large.Release();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(small.Bytes(), 10u);
}

TEST(BodyBudgetTest, StalledHoldersAreReportedOnlyWhileOthersWait) {
  using Clock = BodyBudget::Clock;
  BodyBudget budget;
  budget.SetLimits(/*server_bytes=*/100, /*connection_bytes=*/100, /*guaranteed_bytes=*/0,
                   /*stall_time=*/10s);
  auto account = budget.OpenAccount(nullptr);
  std::map<std::string, int> stalled;
  std::map<std::string, BodyBudget::Reservation> held;
  for (const std::string name : {"stalled", "complete", "waiting"}) {
    held[name] = BodyBudget::Reservation(account);
    held[name].OnStall([&stalled, name] { ++stalled[name]; });
  }
  ASSERT_TRUE(held["stalled"].Await(30));
  ASSERT_TRUE(held["complete"].Await(30));
  held["complete"].Complete();
  const auto later = Clock::now() + 11s;
  budget.Sweep(later);  // nobody wants budget
  EXPECT_EQ(stalled, (std::map<std::string, int>{}));

  ASSERT_TRUE(held["waiting"].Take(10));
  ASSERT_FALSE(held["waiting"].Await(40));
  budget.Sweep(Clock::now() + 5s);  // not yet
  EXPECT_EQ(stalled, (std::map<std::string, int>{}));
  budget.Sweep(later);
  budget.Sweep(later + 1s);  // once
  EXPECT_EQ(stalled, (std::map<std::string, int>{{"stalled", 1}}));
  held["stalled"].Release();  // what its connection does
  EXPECT_FALSE(held["waiting"].Waiting());
  budget.Sweep(later + 11s);  // nobody waits any more
  EXPECT_EQ(stalled, (std::map<std::string, int>{{"stalled", 1}}));
}

// A POST over HTTP/1.1, announced or chunked, sent in parts as the test
// says. The server may leave them unread for a while, so they go out beside
// the test, one part after the other.
class Http1Upload {
 public:
  // Without a length: chunked.
  Http1Upload(std::uint16_t port, const testsupport::RawTlsOptions& options,
              std::optional<std::size_t> length, std::string extra_head = "")
      : client_(port, options), length_(length), extra_head_(std::move(extra_head)) {}
  [[nodiscard]] testsupport::RawTlsClient& Client() { return client_; }
  // The head alone, once.
  void SendHead() {
    if (head_sent_) return;
    head_sent_ = true;
    Queue("POST /upload HTTP/1.1\r\nHost: x\r\n" +
          (length_ ? "Content-Length: " + std::to_string(*length_)
                   : std::string("Transfer-Encoding: chunked")) +
          "\r\n" + extra_head_ + "\r\n");
  }
  // The head (first time) and the next `bytes` of the body.
  void Send(std::size_t bytes) {
    SendHead();
    std::string text(bytes, 'x');
    if (!length_) text = ToHex(bytes) + "\r\n" + text + "\r\n";
    Queue(std::move(text));
  }
  // The end of a chunked body.
  void Finish() {
    if (!length_) Queue("0\r\n\r\n");
  }
  // Waits for what was sent so far, then for the answer.
  bool Answered(std::string_view text) {
    return (!sending_.valid() || sending_.get()) && client_.ReadUntil(text);
  }

 private:
  static std::string ToHex(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
  }
  void Queue(std::string text) {
    sending_ = std::async(std::launch::async,
                          [this, before = std::move(sending_), text = std::move(text)]() mutable {
                            return (!before.valid() || before.get()) && client_.Send(text);
                          });
  }

  testsupport::RawTlsClient client_;
  std::optional<std::size_t> length_;
  std::string extra_head_;
  bool head_sent_ = false;
  std::future<bool> sending_;
};

constexpr std::size_t kBudget = std::size_t{1} << 20;
// The largest body such a server takes whole: three quarters of the budget.
constexpr std::size_t kLargest = kBudget / 4 * 3;
constexpr std::size_t kUpload = 700 * 1024;

class BodyBudgetServerTest : public servertest::ServerFixture {
 protected:
  BodyBudgetServerTest() {
    router_->POST("/upload", [](RequestContext& c) {
      c.String(200, "got " + std::to_string(c.Body().size()));
    });
    tune_ = [](HTTPServer& s) {
      s.server_body_budget = kBudget;
      s.body_stall_timeout = 300ms;
    };
    Start();
  }

  std::uint64_t Reserved() const { return detail::ReservedBodyBytes(*server_); }

  // A small upload from another client, over both protocols.
  void ExpectSmallUploadsServed() {
    for (const bool h2 : {false, true}) {
      SCOPED_TRACE(h2 ? "small upload, HTTP/2" : "small upload, HTTP/1.1");
      auto o = Client(h2);
      o.method = "POST";
      o.body = std::string(1000, 'y');
      const auto r = testsupport::Fetch(Url("/upload"), o);
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "got 1000");
    }
  }
};

// Uploads that each need most of the budget, sent at the same pace, one
// piece of each in turn: each is admitted whole in its turn, so none waits
// on another for ever.
TEST_F(BodyBudgetServerTest, UploadsTogetherPastTheBudgetAreEachServedInTurn) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<std::unique_ptr<Http1Upload>> uploads;
  for (const bool chunked : {true, true, false, false}) {
    uploads.push_back(std::make_unique<Http1Upload>(
        server_->Port(), Raw("http/1.1"),
        chunked ? std::nullopt : std::optional<std::size_t>(kUpload)));
    ASSERT_TRUE(uploads.back()->Client().Ok()) << uploads.back()->Client().Error();
  }
  for (std::size_t sent = 0; sent < kUpload; sent += kPiece) {
    for (auto& u : uploads) u->Send(std::min(kPiece, kUpload - sent));
  }
  // Meanwhile a client that cannot wait for the budget is served.
  ExpectSmallUploadsServed();
  for (auto& u : uploads) u->Finish();
  for (auto& u : uploads) EXPECT_TRUE(u->Answered("got " + std::to_string(kUpload)));
  EXPECT_TRUE(testsupport::WaitFor([this] { return Reserved() == 0; }, 10s)) << Reserved();

  // Two bodies without a length on one HTTP/2 connection.
  servertest::H2Client h2(server_->Port(), Raw("h2"));
  ASSERT_TRUE(h2.Ok()) << h2.Error();
  const auto first = h2.Open("/upload", std::nullopt, kUpload);
  const auto second = h2.Open("/upload", std::nullopt, kUpload);
  ASSERT_TRUE(h2.PumpUntil([&] { return h2.Get(first).closed && h2.Get(second).closed; }));
  for (const auto id : {first, second}) {
    EXPECT_EQ(h2.Get(id).status, 200);
    EXPECT_EQ(h2.Get(id).answer, "got " + std::to_string(kUpload));
  }
}

TEST_F(BodyBudgetServerTest, Http11ClientLeavingInTheMiddleOfItsBodyGivesItsBytesBack) {
  auto first = std::make_unique<Http1Upload>(server_->Port(), Raw("http/1.1"), kLargest);
  first->Send(300 * 1024);
  ASSERT_TRUE(testsupport::WaitFor([this] { return Reserved() == kLargest; }, 10s)) << Reserved();
  Http1Upload second(server_->Port(), Raw("http/1.1"), kLargest);
  second.Send(kLargest);
  first.reset();
  EXPECT_TRUE(second.Answered("got " + std::to_string(kLargest)));
  EXPECT_TRUE(testsupport::WaitFor([this] { return Reserved() == 0; }, 10s)) << Reserved();
}

// A peer that announces a large body and sends next to nothing holds the
// budget only while nobody waits for it; a body that keeps coming is never
// ended.
TEST_F(BodyBudgetServerTest, AHolderThatStallsWhileOthersWaitIsEndedWith408) {
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "stalled over HTTP/2" : "stalled over HTTP/1.1");
    std::unique_ptr<Http1Upload> h1_holder;
    std::unique_ptr<servertest::H2Client> h2_holder;
    std::int32_t stream = 0;
    if (h2) {
      h2_holder = std::make_unique<servertest::H2Client>(server_->Port(), Raw("h2"));
      stream = h2_holder->Open("/upload", std::to_string(kLargest), kLargest, 1);
      // Its first bytes may come from the connection's own part.
      ASSERT_TRUE(h2_holder->PumpUntil(
          [this] { return Reserved() >= kLargest - detail::kGuaranteedBytes; }));
    } else {
      h1_holder = std::make_unique<Http1Upload>(server_->Port(), Raw("http/1.1"), kLargest);
      h1_holder->Send(1);
      ASSERT_TRUE(testsupport::WaitFor([this] { return Reserved() >= kLargest; }, 10s));
    }
    // Nobody waits: the holder keeps its budget past the stall time.
    ASSERT_FALSE(h2 ? h2_holder->PumpUntil([] { return false; }, 600ms)
                    : h1_holder->Client().Readable(600ms));

    Http1Upload waiting(server_->Port(), Raw("http/1.1"), kUpload);
    waiting.Send(kUpload);
    if (h2) {
      ASSERT_TRUE(h2_holder->PumpUntil([&] { return h2_holder->Get(stream).closed; }));
      EXPECT_EQ(h2_holder->Get(stream).status, 408);
    } else {
      EXPECT_TRUE(h1_holder->Client().ReadUntil("HTTP/1.1 408 Request Timeout"));
    }
    EXPECT_TRUE(waiting.Answered("got " + std::to_string(kUpload)));
  }
}

// The peer may send no more than was admitted: past its first bytes a body
// waiting in line gets no window, and 100 Continue comes only once it is
// admitted.
TEST_F(BodyBudgetServerTest, AWaitingBodyGetsNoWindowAndNoContinueUntilAdmitted) {
  Http1Upload holder(server_->Port(), Raw("http/1.1"), kLargest);
  holder.Send(1000);
  ASSERT_TRUE(testsupport::WaitFor([this] { return Reserved() == kLargest; }, 10s)) << Reserved();

  servertest::H2Client h2(server_->Port(), Raw("h2"));
  const auto stream = h2.Open("/upload", std::nullopt, kUpload);
  ASSERT_TRUE(h2.PumpUntil([&] { return h2.Get(stream).sent >= detail::kFirstBodyBytes; }));
  ASSERT_TRUE(h2.RoundTrip());  // the server has taken those bytes: the body is in line
  Http1Upload continued(server_->Port(), Raw("http/1.1"), kUpload, "Expect: 100-continue\r\n");
  continued.SendHead();
  // Long enough for a window or an answer to come if the server gave one.
  EXPECT_FALSE(h2.PumpUntil([&] { return h2.Get(stream).sent > detail::kFirstBodyBytes; }, 200ms));
  EXPECT_FALSE(continued.Client().Readable(100ms));

  // In the order they came: the HTTP/2 body, then the one that waits for
  // its 100 Continue.
  holder.Send(kLargest - 1000);
  EXPECT_TRUE(holder.Answered("got " + std::to_string(kLargest)));
  ASSERT_TRUE(h2.PumpUntil([&] { return h2.Get(stream).closed; }));
  EXPECT_EQ(h2.Get(stream).answer, "got " + std::to_string(kUpload));
  EXPECT_TRUE(continued.Client().ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  continued.Send(kUpload);
  EXPECT_TRUE(continued.Answered("got " + std::to_string(kUpload)));
}

TEST(BodyBudgetOptionsTest, OptionsIgnoreNonPositiveValues) {
  auto server = NewHTTPServer("127.0.0.1:0", std::make_shared<Router>(), nullptr,
                              {WithConnectionBodyBudget(0), WithServerBodyBudget(-1)});
  EXPECT_EQ(server->connection_body_budget, kDefaultConnectionBodyBudget);
  EXPECT_EQ(server->server_body_budget, kDefaultServerBodyBudget);
  server = NewHTTPServer("127.0.0.1:0", std::make_shared<Router>(), nullptr,
                         {WithConnectionBodyBudget(7), WithServerBodyBudget(9)});
  EXPECT_EQ(server->connection_body_budget, 7);
  EXPECT_EQ(server->server_body_budget, 9);
}

}  // namespace
}  // namespace common::server
