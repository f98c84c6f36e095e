// The memory bound on buffered request bodies: the accounting on its own,
// then through the server with peers that park their bodies.

#include "../src/body_budget.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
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

TEST(BodyBudgetTest, AdmitsTheFreePartAlwaysAndTheRestWithinBothLimits) {
  BodyBudget budget;
  budget.SetLimits(/*server_bytes=*/100, /*connection_bytes=*/100, /*free_bytes=*/10);
  std::map<std::string, std::shared_ptr<BodyBudget::Account>> accounts = {
      {"a", budget.OpenAccount(nullptr)},
      {"b", budget.OpenAccount(nullptr)},
      {"c", budget.OpenAccount(nullptr)}};
  std::map<std::string, BodyBudget::Reservation> bodies;
  struct Step {
    std::string what;
    std::string account, body;
    std::uint64_t grow;
    bool whole;
    std::uint64_t admitted;
    std::uint64_t reserved;  // the server-wide figure afterwards
  };
  const std::vector<Step> steps = {
      {"within the free part", "a", "a1", 6, false, 6, 0},
      {"past the free part", "a", "a1", 10, false, 10, 6},
      {"a second body has a free part of its own", "a", "a2", 14, false, 14, 10},
      {"up to the server's limit", "b", "b1", 200, false, 100, 100},
      {"the server's budget is spent: only a free part", "c", "c1", 30, false, 10, 100},
      {"and no more for that body", "c", "c1", 1, false, 0, 100},
      {"another body of the same connection still has its free part", "c", "c2", 5, false, 5, 100},
      {"the connection's share bounds even a free part", "b", "b2", 5, false, 0, 100},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto [it, added] = bodies.try_emplace(s.body, accounts.at(s.account));
    EXPECT_EQ(it->second.Grow(s.grow, s.whole), s.admitted);
    EXPECT_EQ(budget.Reserved(), s.reserved);
  }
  EXPECT_EQ(budget.Admitted(), 16u + 14 + 100 + 10 + 5);
  bodies.at("b1").Release();
  EXPECT_EQ(budget.Reserved(), 10u);
  EXPECT_EQ(bodies.at("b1").Bytes(), 0u);
  // A body taken whole gets its free part while the rest does not fit (c's
  // share has 85 bytes left), then all it asks at once.
  bodies.try_emplace("c3", accounts.at("c"));
  EXPECT_EQ(bodies.at("c3").Grow(95, /*whole=*/true), 10u);
  EXPECT_EQ(budget.Reserved(), 10u);
  EXPECT_EQ(bodies.at("c1").Grow(50, /*whole=*/true), 50u);
  EXPECT_EQ(budget.Reserved(), 60u);
  EXPECT_EQ(budget.Admitted(), 16u + 14 + 60 + 5 + 10);
  bodies.clear();  // destroyed bodies give their bytes back
  EXPECT_EQ(budget.Reserved(), 0u);
  EXPECT_EQ(budget.Admitted(), 0u);
}

TEST(BodyBudgetTest, WakesAWaitingConnectionOnceWhenBytesComeBack) {
  BodyBudget budget;
  budget.SetLimits(/*server_bytes=*/100, /*connection_bytes=*/80, /*free_bytes=*/10);
  std::map<std::string, int> woken;
  const auto open = [&budget, &woken](const std::string& name) {
    return budget.OpenAccount([&woken, name] { ++woken[name]; });
  };
  using Woken = std::map<std::string, int>;
  auto a = open("a");
  auto b = open("b");
  auto d = open("d");
  BodyBudget::Reservation a1(a), a2(a), a3(a), b1(b), d1(d);
  ASSERT_EQ(a1.Grow(70), 70u);  // 60 charged
  ASSERT_EQ(a2.Grow(10), 10u);  // free: a's share is spent
  ASSERT_EQ(b1.Grow(80), 50u);  // 40 charged: the budget is spent and b waits
  EXPECT_EQ(b1.Grow(5), 0u);    // asking again arms no second wake
  EXPECT_EQ(a3.Grow(1), 0u);    // a waits on its share
  EXPECT_EQ(d1.Grow(5), 5u);
  d1.Release();  // free bytes of another connection: nobody wakes
  EXPECT_EQ(woken, Woken{});
  a2.Release();  // free bytes of a widen a's share only
  EXPECT_EQ(woken, (Woken{{"a", 1}}));
  EXPECT_EQ(a3.Grow(20), 10u);  // its free part; then a waits on its share again
  b1.Release();                 // server bytes back: every waiting connection wakes, once
  EXPECT_EQ(woken, (Woken{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(b1.Grow(5), 5u);
  b1.Release();
  EXPECT_EQ(woken, (Woken{{"a", 2}, {"b", 1}}));
  a1.Release();
  EXPECT_EQ(a3.Grow(10), 10u);
  EXPECT_EQ(budget.Reserved(), 10u);
}

// A POST of `length` bytes over HTTP/1.1, sent in parts as the test says.
// The server may leave them unread for a while, so they go out beside the
// test, one part after the other.
class Http1Upload {
 public:
  Http1Upload(std::uint16_t port, const testsupport::RawTlsOptions& options, std::size_t length)
      : client_(port, options), length_(length) {}
  [[nodiscard]] const testsupport::RawTlsClient& Client() const { return client_; }
  // The head (first time) and the next `bytes` of the body.
  void Send(std::size_t bytes) {
    std::string text(bytes, 'x');
    if (!head_sent_) {
      head_sent_ = true;
      text = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length_) +
             "\r\n\r\n" + text;
    }
    sending_ = std::async(std::launch::async,
                          [this, before = std::move(sending_), text = std::move(text)]() mutable {
                            return (!before.valid() || before.get()) && client_.Send(text);
                          });
  }
  // Waits for what was sent so far, then for the answer.
  bool Answered(std::string_view text) {
    return (!sending_.valid() || sending_.get()) && client_.ReadUntil(text);
  }

 private:
  testsupport::RawTlsClient client_;
  std::size_t length_;
  bool head_sent_ = false;
  std::future<bool> sending_;
};

constexpr std::size_t kBudget = std::size_t{1} << 20;
// The largest body such a server takes: the budget and one free part.
constexpr std::size_t kLargest = kBudget + detail::kFreeBodyBytes;

class BodyBudgetServerTest : public servertest::ServerFixture {
 protected:
  BodyBudgetServerTest() {
    router_->POST("/upload", [](RequestContext& c) {
      c.String(200, "got " + std::to_string(c.Body().size()));
    });
    tune_ = [](HTTPServer& s) { s.server_body_budget = kBudget; };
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

TEST_F(BodyBudgetServerTest, Http11BodiesWaitWithinTheBudgetAndAreServedInTurn) {
  // Three bodies that each need the whole budget, 900 KiB of each sent and
  // then held.
  constexpr std::size_t kFirst = 900 * 1024;
  std::vector<std::unique_ptr<Http1Upload>> uploads;
  for (int i = 0; i < 3; ++i) {
    uploads.push_back(std::make_unique<Http1Upload>(server_->Port(), Raw("http/1.1"), kLargest));
    ASSERT_TRUE(uploads.back()->Client().Ok()) << uploads.back()->Client().Error();
    uploads.back()->Send(kFirst);
  }
  ASSERT_TRUE(testsupport::WaitFor([this] { return Reserved() == kBudget; }, 10s)) << Reserved();
  ExpectSmallUploadsServed();
  EXPECT_EQ(Reserved(), kBudget);

  // As each body is finished and served, its bytes let the next one go on.
  for (auto& u : uploads) u->Send(kLargest - kFirst);
  for (auto& u : uploads) EXPECT_TRUE(u->Answered("got " + std::to_string(kLargest)));
  EXPECT_TRUE(testsupport::WaitFor([this] { return Reserved() == 0; }, 10s)) << Reserved();
}

TEST_F(BodyBudgetServerTest, Http11ClientLeavingInTheMiddleOfItsBodyGivesItsBytesBack) {
  auto first = std::make_unique<Http1Upload>(server_->Port(), Raw("http/1.1"), kLargest);
  first->Send(700 * 1024);
  ASSERT_TRUE(testsupport::WaitFor([this] { return Reserved() == kBudget; }, 10s)) << Reserved();
  Http1Upload second(server_->Port(), Raw("http/1.1"), kLargest);
  second.Send(kLargest);
  first.reset();
  EXPECT_TRUE(second.Answered("got " + std::to_string(kLargest)));
  EXPECT_TRUE(testsupport::WaitFor([this] { return Reserved() == 0; }, 10s)) << Reserved();
}

TEST_F(BodyBudgetServerTest, Http2StreamsParkingBodiesWaitWithinTheBudget) {
  // Bodies larger than a stream's window, so that one held back must wait
  // for its window to reopen.
  constexpr std::size_t kFirst = 600 * 1024;
  servertest::H2Client parked(server_->Port(), Raw("h2"));
  ASSERT_TRUE(parked.Ok()) << parked.Error();
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(parked.Open("/upload", std::to_string(kLargest), kLargest, kFirst));
  }
  ASSERT_TRUE(parked.PumpUntil([this] { return Reserved() == kBudget; })) << Reserved();
  ExpectSmallUploadsServed();
  EXPECT_EQ(Reserved(), kBudget);

  for (const auto id : ids) parked.Finish(id);
  ASSERT_TRUE(parked.PumpUntil([&parked, &ids] {
    for (const auto id : ids) {
      if (!parked.Get(id).closed) return false;
    }
    return true;
  }));
  for (const auto id : ids) {
    EXPECT_EQ(parked.Get(id).status, 200);
    EXPECT_EQ(parked.Get(id).answer, "got " + std::to_string(kLargest));
  }
  EXPECT_TRUE(testsupport::WaitFor([this] { return Reserved() == 0; }, 10s)) << Reserved();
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
