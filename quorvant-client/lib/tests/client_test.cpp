/*
 * Runs the client against a real HTTPS server on the loopback address, with certificates from a
 * throwaway authority. A test calls Start, sets replies with Answer, sends requests through a
 * client and then inspects Requests. Server threads and the test share the replies and the record,
 * both guarded by one mutex. The tests cover headers, the mapping of status and body to results or
 * exceptions, certificate checks and interruption. The last two tests need no server, since they
 * look only at token loading and the language header.
 */
#include "quorvant_client/client.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/server/server.hpp"
#include "quorvant_client/interrupt_watch.hpp"
#include "quorvant_client/signal_latch.hpp"
#include "scoped_env.hpp"
#include "testsupport/matchers.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tls_context.hpp"
#include "testsupport/wait.hpp"

namespace DeployerClient {
namespace {

using brakel::json_container::JsonContainer;
using namespace std::chrono_literals;

// One request as the server received it, copied so that it outlives the request context.
struct Recorded {
  std::string method;
  std::string path;
  common::server::HeaderList headers;
  std::string body;
};

// The orchestration service's stand-in: answers each path with a fixed status
// and body and records what it was sent.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : ca_(testsupport::CertificateAuthority::Create("Service CA")),
        router_(std::make_shared<common::server::Router>()) {
    // No routes are registered, so the fallback handler sees every request. It runs on server
    // threads.
    router_->NoRoute([this](common::server::RequestContext& c) {
      // Paths without a prepared answer get this 404.
      std::pair<int, std::string> answer{404, "{}"};
      {
        // The lock covers only the record and the lookup. Held across the wait below, it would
        // block Requests and Answer for as long as a request hangs.
        std::lock_guard lock(mutex_);
        recorded_.push_back({c.Method(), c.Path(), c.Req().headers, c.Body()});
        if (auto found = answers_.find(c.Path()); found != answers_.end()) {
          answer = found->second;
        }
      }
      if (c.Path() == "/quorvant/v1/hang") {
        // Set after the request was recorded, so a test that sees the flag can rely on the entry
        // being there.
        hanging_ = true;
        // Blocks until the request context ends, so no reply is sent while the client waits.
        c.Ctx().Wait();
        return;
      }
      c.Data(answer.first, "application/json", answer.second);
    });
  }

  // The server thread uses the router and the record, so it has to finish before the members are
  // destroyed. A test that never called Start has no valid future and skips this.
  ~ServiceTest() override {
    if (result_.valid()) {
      cancel_();
      result_.wait();
    }
  }

  // Starts the server with a certificate issued from the given options. Port 0 lets the system
  // pick a free port, so ServiceUrl works only after Listen has succeeded. A failed assertion here
  // leaves Start but not the calling test.
  void Start(const testsupport::CertOptions& options = {}) {
    server_ = common::server::NewHTTPServer(
        "127.0.0.1:0", router_, testsupport::MakeServerTlsContext(ca_.Issue(options), false));
    ASSERT_THAT(server_->Listen(), testsupport::IsOk());
    auto [ctx, cancel] = common::WithCancel(common::Context::Background());
    cancel_ = cancel;
    // Run blocks until the context is cancelled, hence the separate thread. The context is copied
    // into the lambda because the local one ends with Start.
    result_ = std::async(std::launch::async, [this, ctx = ctx] {
      return common::server::Run(ctx, *server_, common::server::WithShutdownTimeout(1s));
    });
  }

  std::string ServiceUrl(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(server_->Port());
  }

  std::string CaFile() const { return ca_.WritePemFiles(dir_.Path(), "ca").ca.string(); }
  // Each call rewrites the same file. The default content ends in a newline, as a token saved from
  // a shell would.
  std::string TokenFile(const std::string& content = "tok123\n") const {
    return dir_.Write("token", content).string();
  }

  client MakeClient() { return client(ServiceUrl(), CaFile(), TokenFile()); }

  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    // Callers pass the path without the API prefix, the same form that build_url takes.
    answers_["/quorvant/v1" + path] = {status, std::move(body)};
  }

  std::vector<Recorded> Requests() {
    // Returns a copy, so the test can look at it without holding the lock.
    std::lock_guard lock(mutex_);
    return recorded_;
  }

  testsupport::TempDir dir_;
  testsupport::CertificateAuthority ca_;
  std::shared_ptr<common::server::Router> router_;
  std::unique_ptr<common::server::HTTPServer> server_;
  std::future<common::Status> result_;
  common::Canceller cancel_;
  // Guards answers_ and recorded_.
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<Recorded> recorded_;
  std::atomic<bool> hanging_{false};
};

// Picks the headers under test and drops those added by the transport. Received order and
// duplicates are kept, and names are rewritten to the spelling in the list so that letter case
// does not matter.
std::vector<std::pair<std::string, std::string>> Ours(const common::server::HeaderList& headers) {
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& header : headers) {
    for (const char* name : {"X-Authentication", "Accept-Language", "User-Agent", "Content-Type"}) {
      if (common::server::HeaderNameEquals(header.name, name)) {
        ours.emplace_back(name, header.value);
      }
    }
  }
  return ours;
}

TEST_F(ServiceTest, RequestsCarryTheirHeadersInOrder) {
  Start();
  Answer("/command/task", 202, R"({"job":{"id":"https://x/jobs/1"}})");
  Answer("/jobs/1", 200, R"({"name":"1"})");
  // White space around the token is not part of it.
  client service(ServiceUrl(), CaFile(), TokenFile(" \ttok123 \r\n"));
  EXPECT_EQ(service.build_url("/jobs"), ServiceUrl() + "/quorvant/v1/jobs");
  EXPECT_EQ(client::user_agent(), "QuorvantClient/2.5.4");

  JsonContainer body;
  body.set("noop", false);
  body.set("task", "package");
  // The keys are out of alphabetical order on purpose: the body check below shows that insertion
  // order survives.
  body.set("params", JsonContainer(R"({"z":1,"a":2})"));
  EXPECT_EQ(service.post_json(service.build_url("/command/task"), body)
                .get<std::string>(std::vector<std::string>{"job", "id"}),
            "https://x/jobs/1");
  EXPECT_EQ(service.get_json(service.build_url("/jobs/1")).get<std::string>("name"), "1");

  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Taken from the client because it depends on the locale of the machine running the test.
  const std::string language = service.accept_language();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"noop":false,"task":"package","params":{"z":1,"a":2}})");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Ours(requests[0].headers), (Headers{{"X-Authentication", "tok123"},
                                                {"Accept-Language", language},
                                                {"User-Agent", "QuorvantClient/2.5.4"},
                                                {"Content-Type", "application/json"}}));
  EXPECT_EQ(requests[1].method, "GET");
  // A GET has no body and so carries no Content-Type.
  EXPECT_EQ(Ours(requests[1].headers), (Headers{{"X-Authentication", "tok123"},
                                                {"Accept-Language", language},
                                                {"User-Agent", "QuorvantClient/2.5.4"}}));
}

// Each row pairs a reply with what get_json must do with it: return the document or throw one of
// three exception types.
TEST_F(ServiceTest, StatusAndBodyDecideTheOutcome) {
  Start();
  enum class Kind { Document, Unexpected, Kx, TypeError };
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string message;  // for errors; {url} stands for the request URL
  };
  const std::string url_mark = "{url}";
  // Below 400 a body that parses is returned, even for 302 and for a bare string, while an empty
  // one is unexpected. From 400 on, both kind and msg are needed for a kx_error: {"msg":"m"} alone
  // gives unexpected_response. Some kinds replace the server's msg with advice, and the
  // expired-token text says "user" when no login is given. A kind that is not a string surfaces as
  // a type error.
  const std::vector<Case> cases = {
      {200, R"({"a":1})", Kind::Document, ""},
      {302, R"([1])", Kind::Document, ""},
      {399, R"("s")", Kind::Document, ""},
      {200, "", Kind::Unexpected, "Got an unexpected response from {url}\nHTTP 200\n"},
      {500, "<html>oops</html>", Kind::Unexpected,
       "Got an unexpected response from {url}\nHTTP 500\n<html>oops</html>"},
      {404, R"({"msg":"m"})", Kind::Unexpected,
       "Got an unexpected response from {url}\nHTTP 404\n{\"msg\":\"m\"}"},
      {404, R"({"kind":"k","msg":"m"})", Kind::Kx, "k: m"},
      {401, R"({"kind":"corvaneworks.rbac/token-expired","msg":"x","subject":{"login":"ops1"}})",
       Kind::Kx,
       "The provided token for ops1 has expired. Use `corvane access login` to generate another."},
      {401, R"({"kind":"corvaneworks.rbac/token-expired","msg":"x"})", Kind::Kx,
       "The provided token for user has expired. Use `corvane access login` to generate another."},
      {401, R"({"kind":"corvaneworks.rbac/invalid-token","msg":"x"})", Kind::Kx,
       "The provided token is invalid. Use `corvane access login` to generate another."},
      {401, R"({"kind":"corvaneworks.rbac/token-revoked","msg":"x"})", Kind::Kx,
       "The provided token is revoked. Use `corvane access login` to generate another."},
      {401, R"({"kind":"corvaneworks.rbac/user-unauthenticated","msg":"x"})", Kind::Kx,
       "No credentials supplied. See `corvane access --help` to learn how to request an access "
       "token from Corvane Enterprise."},
      {400, R"({"kind":1,"msg":"m"})", Kind::TypeError, ""},
  };
  client service = MakeClient();
  int n = 0;
  for (const auto& c : cases) {
    // Every row gets a path of its own, /case1, /case2 and so on, so its URL identifies it in the
    // message.
    const std::string path = "/case" + std::to_string(++n);
    Answer(path, c.status, c.body);
    const std::string url = service.build_url(path);
    std::string message = c.message;
    // The URL contains the port chosen at run time, so the table can only hold a placeholder.
    if (auto at = message.find(url_mark); at != std::string::npos) {
      message.replace(at, url_mark.size(), url);
    }
    const std::string label = std::to_string(c.status) + " " + c.body;
    switch (c.kind) {
      case Kind::Document:
        EXPECT_EQ(service.get_json(url).toString(), c.body) << label;
        break;
      case Kind::Unexpected:
        try {
          service.get_json(url);
          ADD_FAILURE() << label;
        } catch (const unexpected_response& e) {
          EXPECT_EQ(e.what(), message) << label;
          // The empty key path reads the root: the JSON form of this error is just the message as
          // a string.
          EXPECT_EQ(e.to_json().get<std::string>(std::vector<std::string>{}), message);
        }
        break;
      case Kind::Kx:
        try {
          service.get_json(url);
          ADD_FAILURE() << label;
        } catch (const kx_error& e) {
          EXPECT_EQ(e.what(), message) << label;
          // The JSON form keeps the server's body unchanged, even where the message was replaced.
          EXPECT_EQ(e.to_json().toString(), JsonContainer(c.body).toString());
        }
        break;
      case Kind::TypeError:
        EXPECT_THROW(service.get_json(url), brakel::json_container::data_type_error) << label;
        break;
    }
  }
  // The plain post hands back status and body for the caller to inspect.
  Answer("/command/stop", 409, "not json");
  auto response = service.post(service.build_url("/command/stop"), JsonContainer());
  // Status 409 and a body that is not JSON both pass without an exception here, unlike in
  // get_json.
  EXPECT_EQ(response.status_code(), 409);
  EXPECT_EQ(response.body(), "not json");
}

TEST_F(ServiceTest, OnlyHttpsToAVerifiedServer) {
  Start();
  const std::string http_url = "http://127.0.0.1:" + std::to_string(server_->Port());
  // Construction accepts the http URL. The refusal comes with the first request.
  client plain(http_url, CaFile(), TokenFile());
  try {
    plain.get_json(plain.build_url("/jobs"));
    FAIL();
  } catch (const connection_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not connect to " + http_url +
                                         "/quorvant/v1/jobs: only HTTPS connections are supported");
  }

  const auto foreign = testsupport::CertificateAuthority::Create("Foreign CA");
  const std::string foreign_ca = foreign.WritePemFiles(dir_.Path(), "foreign-ca").ca.string();
  const std::string missing_ca = (dir_ / "missing.pem").string();
  // An authority that did not sign the server's certificate and a CA file that does not exist are
  // both reported by the request, not by the constructor.
  for (const std::string& ca : {foreign_ca, missing_ca}) {
    client untrusting(ServiceUrl(), ca, TokenFile());
    const std::string url = untrusting.build_url("/jobs");
    try {
      untrusting.get_json(url);
      FAIL() << ca;
    } catch (const connection_error& e) {
      // The reason after this prefix comes from lower layers, so it is not compared.
      EXPECT_TRUE(std::string(e.what()).starts_with("Request to '" + url + "' failed: "))
          << e.what();
    }
  }
  // None of the three attempts got as far as the request handler.
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ServiceTest, CertificateForAnotherHostIsRefused) {
  testsupport::CertOptions other;
  other.common_name = "other.example";
  other.dns_names = {"other.example"};
  other.ip_addresses = {};
  Start(other);
  client service = MakeClient();
  EXPECT_THROW(service.get_json(service.build_url("/jobs")), connection_error);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ServiceTest, InterruptAbandonsAHangingTransfer) {
  Start();
  client service = MakeClient();
  // Must exist before the signal is raised, since SIGINT would otherwise end the test process by
  // default.
  SignalLatch latch;
  // Declared after the latch and so destroyed before it, because its callback refers to the latch.
  const InterruptWatch watch([&latch] { return latch.stopped(); });
  service.set_stop_token(watch.token());
  // The request blocks until it is interrupted, so it runs on another thread while this one raises
  // the signal.
  auto pending = std::async(std::launch::async, [&service] {
    try {
      service.get_json(service.build_url("/hang"));
    } catch (const connection_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  });
  // Waits until the server holds the request. A signal raised earlier could stop the client before
  // it had sent anything, which is a different case.
  ASSERT_TRUE(testsupport::WaitFor([this] { return hanging_.load(); }, 10s));
  ASSERT_EQ(std::raise(SIGINT), 0);
  // A bounded wait turns a transfer that ignores the interrupt into a failed assertion here.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(),
            "Request to '" + service.build_url("/hang") + "' failed: request interrupted");
  EXPECT_TRUE(latch.stopped());
  // Later requests are refused before anything is sent.
  const auto seen = Requests().size();
  // The stop token stays triggered after the first interrupt, so the same client refuses new
  // requests.
  EXPECT_THROW(service.get_json(service.build_url("/jobs")), connection_error);
  EXPECT_EQ(Requests().size(), seen);
}

TEST(ClientCredentialsTest, TokenFileMustHoldAToken) {
  testsupport::TempDir dir;
  const std::string no_credentials =
      "No credentials supplied. See `corvane access --help` to learn how to request an access "
      "token from Corvane Enterprise.";
  // A missing file, one with only white space and an empty one must give the same message. The
  // empty optional stands for the missing file.
  for (const std::optional<std::string>& content :
       {std::optional<std::string>(), std::optional<std::string>("  \n"),
        std::optional<std::string>("")}) {
    const auto path = dir / "token";
    ::unlink(path.c_str());
    // The path was unlinked just before, so without content there is really no file.
    if (content) {
      dir.Write("token", *content);
    }
    try {
      client("https://localhost:8143", "/nonexistent", path.string());
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), no_credentials);
    }
  }
  // White space is trimmed only at the ends. A line break inside the token would end the header
  // line early and start another header, so the constructor refuses it.
  dir.Write("token", "bad token\r\nX-Injected: 1");
  EXPECT_THROW(client("https://localhost:8143", "/nonexistent", (dir / "token").string()),
               std::runtime_error);
}

TEST(ClientLocaleTest, AcceptLanguageFollowsTheUserLocale) {
  struct Case {
    std::string lang;
    std::string header;
  };
  testsupport::TempDir dir;
  const std::string token = dir.Write("token", "t").string();
  // LC_ALL and LC_CTYPE take precedence over LANG. They are cleared so that LANG alone decides.
  testing::ScopedEnv all("LC_ALL", std::nullopt);
  testing::ScopedEnv ctype("LC_CTYPE", std::nullopt);
  testing::ScopedEnv lang_env("LANG", std::nullopt);
  // A locale with a region gives the exact tag first, then the language at 0.9 and English at 0.1.
  // Without a region the exact tag is left out. An unknown charset, C and POSIX all fall back to
  // English alone.
  for (const auto& [lang, header] :
       {Case{"de_DE.UTF-8", "de-DE,de;q=0.9,en;q=0.1"}, Case{"fr", "fr;q=0.9,en;q=0.1"},
        Case{"de_DE.NO-SUCH-CHARSET", "en;q=0.1"}, Case{"C.UTF-8", "en;q=0.1"},
        Case{"POSIX", "en;q=0.1"}}) {
    lang_env.Set(lang);
    EXPECT_EQ(client("https://h", "/ca", token).accept_language(), header) << lang;
  }
}

}  // namespace
}  // namespace DeployerClient
