/*
 * Tests registration over real TLS connections to a fake cloud that runs inside the test. The fake
 * records the requests it receives and plays back prepared answers, so the tests can check what
 * was sent, how each answer is judged and whether the token file survives. Paths for the token and
 * the headers point into a temporary directory, and log output is kept in memory to check both
 * messages and secrecy.
 */
#include "bridge/registration/registration.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/fake_cloud.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/temp_dir.hpp"

namespace bridge::registration {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeCloud;

// Prepares certificates, a cloud and settings but writes neither the token nor the header file;
// each test adds what it needs.
class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() {
    const auto leaf = ca_.Issue({.common_name = "bridge-1"});
    const auto files = leaf.WritePemFiles(dir_.Path(), "bridge");
    cfg_.PKI = {files.ca.string(), files.cert.string(), files.key.string()};
    cfg_.CloudCerts = dir_.Write("cloud-roots.pem", cloud_.CaPem()).string();
    // The spaces around the ID are deliberate: the request body must carry it trimmed.
    cfg_.BridgeID = " bridge-1 ";
    // The two extra slashes check that the address is cleaned up before use.
    cfg_.URLs.RegistrationURL = cloud_.RegistrationUrl() + "//";
    paths_.TokenPath = (dir_ / "registration-token").string();
    paths_.DefaultHeadersPath = (dir_ / "headers.yaml").string();
    out_ = std::make_shared<common::logger::MemoryWriter>();
    log_ = common::logger::NewLoggerTo("debug", "hv-bridge", out_);
  }

  common::Result<Result> Register(const common::Context& ctx = common::Context::Background()) {
    return RegisterBridge(ctx, *log_, cfg_, paths_);
  }
  std::string Logs() const {
    std::string all;
    for (const auto& l : out_->Lines()) all += l;
    return all;
  }

  testsupport::TempDir dir_;
  testsupport::CertificateAuthority ca_ = testsupport::CertificateAuthority::Create("Bridge CA");
  // Needs the certificate authority, so it must stay declared after it; members are built in
  // declaration order.
  FakeCloud cloud_{{.client_ca_pem = ca_.CertPem()}};
  common::config::HvBridgeConfig cfg_;
  Paths paths_;
  std::shared_ptr<common::logger::MemoryWriter> out_;
  std::shared_ptr<common::logger::Logger> log_;
};

// Neither file exists, and the call still succeeds: the missing token ends the step before the
// headers are looked for.
TEST_F(RegistrationTest, NoTokenFileSkipsWithoutHeaderFile) {
  auto r = Register();
  ASSERT_THAT(r, testsupport::IsOk());
  EXPECT_FALSE(r->Attempted);
  EXPECT_TRUE(cloud_.Registrations().empty());
  EXPECT_NE(Logs().find("Token file not found - skipping registration"), std::string::npos);
}

TEST_F(RegistrationTest, RegistersOnceAndRemovesTheToken) {
  dir_.Write("registration-token", "  s3cret-token \n");
  // The file tries to set Content-Type and Host, which the request must decide itself, plus one
  // ordinary header that has to get through.
  dir_.Write("headers.yaml", "Content-Type: text/plain\nx-tenant: t1\nHost: elsewhere\n");
  cloud_.Registration().RespondJSON(200, {{"status", " success "}, {"message", " welcome "}});
  auto r = Register();
  ASSERT_THAT(r, testsupport::IsOk());
  EXPECT_TRUE(r->Attempted);
  // The answer was ` success `, so the status is trimmed and put in capitals, while the message is
  // just trimmed.
  EXPECT_EQ(r->Response->Status, "SUCCESS");
  EXPECT_EQ(r->Response->Message, "welcome");
  EXPECT_FALSE(std::filesystem::exists(paths_.TokenPath));

  const auto sent = cloud_.Registrations();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, FakeCloud::kRegistrationPath);  // trailing "/" dropped
  EXPECT_EQ(sent[0].body, R"({"bridge_id":"bridge-1","registration_token":"s3cret-token"})");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].Header("X-Tenant"), "t1");
  EXPECT_NE(sent[0].Header("Host"), "elsewhere");
  EXPECT_EQ(sent[0].client_cert_subject, "CN=bridge-1");
  // `s3cret-token` has 12 characters; a count of 15 or so would mean the spaces and the line break
  // were still included.
  EXPECT_NE(Logs().find(R"("token_length":12)"), std::string::npos);
  // No part of the token may show up in the log, not even at debug level.
  EXPECT_EQ(Logs().find("s3cret"), std::string::npos);

  auto again = Register();  // the token is gone: nothing more to do
  ASSERT_THAT(again, testsupport::IsOk());
  EXPECT_FALSE(again->Attempted);
  // Still one request in total, so the second call sent nothing.
  EXPECT_EQ(cloud_.Registrations().size(), 1u);
}

// One table covers failures from the token file, from the client setup and from the cloud's
// answers. Each row must end in an error and leave the token file in place.
TEST_F(RegistrationTest, Failures) {
  struct Case {
    std::string name;
    std::string token;  // file content; "<none>" for a missing header file case
    std::string url;    // empty: the cloud's
    testsupport::Answer answer;
    std::string want;  // whole error text, or its start when it ends with "..."
  };
  const std::string token = paths_.TokenPath;
  const std::string headers = paths_.DefaultHeadersPath;
  const std::vector<Case> cases = {
      {"empty token", "\n", "", testsupport::Respond(200),
       "failed to read registration token: token file empty: " + token},
      {"rejected", "t", "",
       testsupport::RespondJSON(200, {{"status", "PENDING"}, {"message", "later"}}),
       "failed to register with the Skyvane: registration rejected: later"},
      {"forbidden", "t", "", testsupport::RespondJSON(403, {{"message", "denied"}}),
       "failed to register with the Skyvane: registration HTTP error (403): denied"},
      {"html error page", "t", "", testsupport::Respond(502, "<html>bad gateway</html>"),
       "failed to register with the Skyvane: decode registration response: ..."},
      // A mark in front of the answer is named as such, not taken for a number.
      {"byte-order mark", "t", "",
       testsupport::Respond(200, "\xEF\xBB\xBF{\"status\":\"SUCCESS\",\"message\":\"ok\"}"),
       "failed to register with the Skyvane: decode registration response: invalid JSON: text "
       "starts with a byte-order mark"},
      {"plain http", "t", "http://127.0.0.1:1/register", testsupport::Respond(200),
       "failed to initialize the registration client: skyvane URL must use https, got \"http\""},
      {"no url", "t", " ", testsupport::Respond(200),
       "failed to initialize the registration client: missing base URL for the Skyvane "
       "service"},
  };
  // A valid but empty header file, so that no row fails because of the headers.
  dir_.Write("headers.yaml", "{}\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("registration-token", c.token);
    // An empty URL selects the fake cloud. The single space in the last row is not empty, so it is
    // used as it stands and must be refused as missing.
    cfg_.URLs.RegistrationURL = c.url.empty() ? cloud_.RegistrationUrl() : c.url;
    // Answers left over from earlier rows are dropped, since some rows fail before they use
    // theirs.
    cloud_.Registration().Clear().Then(c.answer);
    const auto before = cloud_.Registrations().size();
    auto r = Register();
    ASSERT_FALSE(r.ok());
    if (c.want.ends_with("...")) {
      // Cuts off the three dots and checks that the error begins with the rest; searching
      // backwards from position 0 can match only at the start.
      EXPECT_EQ(r.error().Text().rfind(c.want.substr(0, c.want.size() - 3), 0), 0u)
          << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
    EXPECT_TRUE(std::filesystem::exists(paths_.TokenPath));  // kept for the next start
    // Rows with their own URL or an empty token must fail before anything is sent, so the count of
    // requests may not grow.
    if (!c.url.empty() || c.token == "\n") {
      EXPECT_EQ(cloud_.Registrations().size(), before);
    }
  }

  // With a token present the header file is required, so its absence is an error, in contrast to a
  // missing token.
  std::filesystem::remove(headers);
  dir_.Write("registration-token", "t");
  auto r = Register();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "failed to read headers file " + headers + ": open " + headers +
                                  ": no such file or directory");
}

TEST_F(RegistrationTest, SchemeInCapitalsAndStopDuringTheRequest) {
  dir_.Write("registration-token", "t");
  // An empty header file is accepted and means no extra headers.
  dir_.Write("headers.yaml", "");
  // Five characters, `https`, are cut off and replaced by capitals; the scheme must be compared
  // without regard to case.
  cfg_.URLs.RegistrationURL = "HTTPS" + cloud_.RegistrationUrl().substr(5);
  auto gate = std::make_shared<testsupport::Gate>();
  // The cloud holds its answer back at the gate, so the request is surely still open when the
  // cancel arrives.
  cloud_.Registration().Then(testsupport::HeldBy(gate, testsupport::Respond(200)));
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  // Cancels from a second thread because the call under test blocks this one. It first waits until
  // a request is held at the gate, for at most five seconds, and cancels in either case.
  std::thread stopper([&gate, cancel = cancel] {
    (void)gate->WaitForWaiting(1, 5000ms);
    cancel();
  });
  auto r = Register(ctx);
  // Joined before the assertions, since one that fails returns at once, and destroying a thread
  // that is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(r.ok());
  // The reason must be the caller's cancel and not the time limit, which would give a different
  // text.
  EXPECT_EQ(r.error().Text(),
            "failed to register with the Skyvane: registration POST failed: context canceled");
  gate->Release();
}

}  // namespace
}  // namespace bridge::registration
