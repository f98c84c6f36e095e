/*
 * Runs the submitter against a scripted HTTPS peer and checks the exact bytes on the wire, the
 * number of posts and the log entries. The fixture gives each test its own certificate authority,
 * peer, client and spy logger, and Make joins them into a submitter with a very short retry delay.
 * A test first scripts the peer's answers, then submits, then reads back what the peer and the
 * logger recorded. The last scripted answer serves all further requests, so a single Respond can
 * cover several attempts.
 */
#include "adapter/submitter/submitter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logger/logger.hpp"
#include "common/tlsconfig/tlsconfig.hpp"
#include "core/context.hpp"
#include "testsupport/https_peer.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/spy_logger.hpp"
#include "testsupport/temp_dir.hpp"

namespace adapter::submitter {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpsPeer;

constexpr const char* kPath = "/bridge/v1/submit";

// A bridge's submit endpoint on a scripted peer, and a mutual-TLS client for it.
class SubmitterTest : public ::testing::Test {
 protected:
  // One authority issues both certificates, so client and peer can verify each other. The client's
  // are written to files because ClientTLS takes paths, while the peer takes its own from memory.
  void SetUp() override {
    testsupport::PeerOptions options;
    options.server_leaf = ca_.Issue();
    options.client_ca_pem = ca_.CertPem();
    peer_ = std::make_unique<HttpsPeer>(options);
    const auto files = ca_.Issue().WritePemFiles(dir_.Path(), "client");
    auto tls = common::tlsconfig::ClientTLS(files.ca.string(), files.cert.string(),
                                            files.key.string(), true, 0, {});
    ASSERT_THAT(tls, testsupport::IsOk());
    // Bounds each exchange, so that a peer that does not answer fails the test instead of hanging
    // it.
    auto client = common::httpclient::New(*tls, {common::httpclient::WithTimeout(5s)});
    ASSERT_THAT(client, testsupport::IsOk());
    client_ = std::move(client).value();
  }

  // An empty url means the peer's own address, so a test for a missing URL has to build its Config
  // itself. RetryCount stays 0 and thus becomes 2.
  std::shared_ptr<Submitter> Make(std::string url = {}) {
    Config c;
    c.URL = url.empty() ? peer_->Url(kPath) : url;
    c.HTTPClient = client_;
    // Short but not zero: 0 would select the default of ten seconds.
    c.RetryDelay = 1ms;
    return New(std::move(c), log_);
  }

  [[nodiscard]] std::size_t Posts() const { return peer_->Count(HttpsPeer::Match("POST", kPath)); }

  testsupport::CertificateAuthority ca_ = testsupport::CertificateAuthority::Create();
  testsupport::TempDir dir_;
  std::unique_ptr<HttpsPeer> peer_;
  std::optional<common::httpclient::Client> client_;
  std::shared_ptr<testsupport::SpyLogger> log_ = std::make_shared<testsupport::SpyLogger>();
};

// The space after "rows": in the expected body shows that the data is embedded as given and not
// formatted anew.
TEST_F(SubmitterTest, AcceptedAtOnceSendsOneRequestWithTheWireRecord) {
  peer_->Route("POST", kPath).Respond(202);
  auto s = Make();
  auto st = s->SubmitSuccess(common::Context::Background(), "ev-1", "query_corvanedb",
                             *common::protocol::RawJSON::From(R"({"rows": [1,2]})"));
  ASSERT_THAT(st, testsupport::IsOk());
  const auto log = peer_->Log();
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0].Header("Content-Type"), "application/json");
  // A subject is present only if the client showed its certificate, which proves that the mutual
  // TLS is in effect.
  EXPECT_EQ(log[0].client_cert_subject.empty(), false);
  EXPECT_EQ(log[0].body,
            R"({"id":"ev-1","type":"response","operation":"query_corvanedb","complete":true,)"
            R"("success":true,"data":{"rows": [1,2]}})");
  EXPECT_TRUE(log_->Entries("Submission succeeded after retry").empty());
}

// Three kinds are checked here; the fourth, a successful response, is covered by the test above.
// The last message contains a quote to show that it arrives escaped.
TEST_F(SubmitterTest, FourKindsOfResponse) {
  peer_->Route("POST", kPath).Respond(200);
  auto s = Make();
  const auto ctx = common::Context::Background();
  const auto data = *common::protocol::RawJSON::From(R"({"a":1})");
  ASSERT_THAT(s->SubmitManagement(ctx, "m", "capabilities_query", data), testsupport::IsOk());
  ASSERT_THAT(s->SubmitFailure(ctx, "f", "", "Expired", "event deadline has passed"),
              testsupport::IsOk());
  ASSERT_THAT(s->SubmitManagementFailure(ctx, "g", "capabilities_query", "ExecutionError", "x\"y"),
              testsupport::IsOk());
  const auto log = peer_->Log();
  ASSERT_EQ(log.size(), 3U);
  EXPECT_EQ(log[0].body,
            R"({"id":"m","type":"management","operation":"capabilities_query","complete":true,)"
            R"("success":true,"data":{"a":1}})");
  // No operation: the key is left out.
  EXPECT_EQ(log[1].body,
            R"({"id":"f","type":"response","complete":true,"success":false,)"
            R"("data":{"error":{"type":"Expired","message":"event deadline has passed"}}})");
  EXPECT_EQ(log[2].body,
            R"({"id":"g","type":"management","operation":"capabilities_query","complete":true,)"
            R"("success":false,"data":{"error":{"type":"ExecutionError","message":"x\"y"}}})");
}

// A 404 is final: one post goes out, and the error lacks the "submission failed after" prefix that
// marks used-up retries.
TEST_F(SubmitterTest, RejectionIsNotRetried) {
  peer_->Route("POST", kPath).Respond(404);
  auto st =
      Make()->SubmitFailure(common::Context::Background(), "ev", "op", "Busy", "queue is full");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "submission rejected: status 404");
  EXPECT_EQ(Posts(), 1U);
  EXPECT_EQ(log_->Entries("Submission response error details").size(), 1U);
}

TEST_F(SubmitterTest, ServerErrorsAreRetriedOnTheSchedule) {
  // The submitter keeps to its own fixed delay; if it obeyed this header, the first retry would
  // come only after an hour.
  peer_->Route("POST", kPath).Respond(503, "", {{"Retry-After", "3600"}});
  auto st = Make()->SubmitSuccess(common::Context::Background(), "ev", "op",
                                  *common::protocol::RawJSON::From("1"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "submission failed after 2 retries: server error: status 503");
  EXPECT_EQ(Posts(), 3U);
  const auto warns = log_->Entries("Submission failed");
  ASSERT_EQ(warns.size(), 3U);
  // One warning for each post, numbered 0, 1 and 2, whereas the retry entries below are numbered 1
  // and 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(warns[static_cast<std::size_t>(i)].fields["attempt"], i);
  const auto retries = log_->Entries("Retrying submission");
  ASSERT_EQ(retries.size(), 2U);
  EXPECT_EQ(retries[1].fields["attempt"], 2);
  EXPECT_EQ(retries[1].fields["max_attempts"], 2);
}

// The first answer is 503 and the second 202, so the attempt with index 1 succeeds after two posts
// in total.
TEST_F(SubmitterTest, SuccessAfterRetryIsLogged) {
  peer_->Route("POST", kPath).Respond(503).Respond(202);
  ASSERT_THAT(Make()->SubmitSuccess(common::Context::Background(), "ev", "op",
                                    *common::protocol::RawJSON::From("1")),
              testsupport::IsOk());
  EXPECT_EQ(Posts(), 2U);
  const auto info = log_->Entries("Submission succeeded after retry");
  ASSERT_EQ(info.size(), 1U);
  EXPECT_EQ(info[0].fields["successful_attempt"], 1);
  EXPECT_EQ(info[0].fields["total_attempts"], 2);
  EXPECT_EQ(info[0].module, "submitter");
}

TEST_F(SubmitterTest, TransportFailuresAreRetried) {
  // Read before the stop, so that the submitter gets the address the peer was serving on.
  const std::string url = peer_->Url(kPath);
  peer_->Stop();
  auto st = Make(url)->SubmitSuccess(common::Context::Background(), "ev", "op",
                                     *common::protocol::RawJSON::From("1"));
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix. The text after it comes from the transport and is
  // not pinned down.
  EXPECT_EQ(st.error().Text().rfind("submission failed after 2 retries: ", 0), 0U)
      << st.error().Text();
  EXPECT_EQ(log_->Entries("Submission failed").size(), 3U);
}

TEST_F(SubmitterTest, CancelledDuringTheWaitStopsAtOnce) {
  peer_->Route("POST", kPath).Respond(503);
  Config c;
  c.URL = peer_->Url(kPath);
  c.HTTPClient = client_;
  // Far longer than the test may run, so only the cancellation can end the wait.
  c.RetryDelay = 1h;
  auto s = New(std::move(c), log_);
  auto withCancel = common::WithCancel(common::Context::Background());
  const common::Context ctx = withCancel.first;
  const common::Canceller cancel = withCancel.second;
  // Cancels only after the first post has reached the peer. Whether that falls in the exchange or
  // in the wait, the submission must end with the context's error and without a second post.
  std::thread stopper([&] {
    peer_->WaitForRequests(HttpsPeer::Match("POST", kPath), 1, 5s);
    cancel();
  });
  auto st = s->SubmitSuccess(ctx, "ev", "op", *common::protocol::RawJSON::From("1"));
  // Joined before the assertions, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  stopper.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(common::Canceled())) << st.error().Text();
  EXPECT_EQ(Posts(), 1U);
}

// The missing URL fails before any attempt is made; the malformed one fails inside the first
// attempt and is not retried.
TEST_F(SubmitterTest, MissingURLAndBadURLSendNothing) {
  Config c;
  c.HTTPClient = client_;
  auto st = New(c, log_)->SubmitSuccess(common::Context::Background(), "ev", "op",
                                        *common::protocol::RawJSON::From("1"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "submit URL not configured");

  st = Make("ht tp://bad url")
           ->SubmitSuccess(common::Context::Background(), "ev", "op",
                           *common::protocol::RawJSON::From("1"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("failed to create request: ", 0), 0U) << st.error().Text();
  // Both submitters share this logger, so the single entry belongs to the malformed URL and shows
  // that the missing one logged no attempt.
  EXPECT_EQ(log_->Entries("Submission failed").size(), 1U);
}

// Needs no peer, as nothing is sent: the constructor alone fills in the defaults, including a
// client made by NewDefault.
TEST(SubmitterDefaults, ZeroValuesTakeTheDefaults) {
  auto s =
      New(Config{}, common::logger::NewLoggerTo("info", "kx-adapter",
                                                std::make_shared<common::logger::MemoryWriter>()));
  EXPECT_EQ(s->Settings().RetryCount, 2);
  EXPECT_EQ(s->Settings().RetryDelay, std::chrono::seconds(10));
  EXPECT_TRUE(s->Settings().HTTPClient.has_value());
}

}  // namespace
}  // namespace adapter::submitter
