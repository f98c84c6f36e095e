/*
 * Checks three separate pieces of the client: choosing a consumer from a Content-Type, building
 * the body of a deploy request, and creating a transport with a CA file that cannot be read. Each
 * test calls the code directly and compares exact results or error texts, so none of them needs a
 * server.
 */
#include <gtest/gtest.h>

#include "kxsdk/code_client.hpp"
#include "kxsdk/runtime.hpp"
#include "kxsdk/transport.hpp"
#include "testsupport/temp_dir.hpp"

namespace kxsdk {
namespace {

TEST(Consumers, ChosenByMediaType) {
  struct Case {
    std::string content_type;  // empty: no header
    bool ok;
    runtime::Consumer consumer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", true, runtime::Consumer::kJson, ""},
      {"Application/JSON; charset=utf-8", true, runtime::Consumer::kJson, ""},
      {"text/json", true, runtime::Consumer::kJson, ""},
      {"application/vnd.api+json", true, runtime::Consumer::kJson, ""},
      {"text/plain", true, runtime::Consumer::kText, ""},
      {"application/octet-stream", true, runtime::Consumer::kBytes, ""},
      {"image/png", false, {}, "no consumer: \"image/png\""},
      {"json", false, {}, "parse content type: mime: expected slash after first token"},
      {"text/", false, {}, "parse content type: mime: expected token after slash"},
      {"text/plain x",
       false,
       {},
       "parse content type: mime: unexpected content after media subtype"},
      {"text/plain; charset", false, {}, "parse content type: mime: invalid media parameter"},
  };
  for (const auto& c : cases) {
    runtime::Answer a;
    if (!c.content_type.empty()) a.headers.emplace_back("Content-Type", c.content_type);
    auto r = runtime::ChooseConsumer(a);
    // The fatal assertion ends the test on a mismatch, so the result is never dereferenced when it
    // holds an error.
    ASSERT_EQ(r.ok(), c.ok) << c.content_type;
    if (c.ok) {
      EXPECT_EQ(*r, c.consumer) << c.content_type;
    } else {
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(DeployRequest, BodyLeavesOutZeroMembers) {
  code::DeployArgs args;
  // Default arguments must give an empty object, not members with empty values. Marshal ends its
  // text with a newline.
  EXPECT_EQ(json::Marshal(code::DeployBody(args)), "{}\n");
  args.environments = {"a&b", "<c>"};
  args.wait = true;
  // Marshal leaves &, < and > as they are, unlike the escaped form that PrettyPrintPayload
  // produces.
  EXPECT_EQ(json::Marshal(code::DeployBody(args)),
            "{\"environments\":[\"a&b\",\"<c>\"],\"wait\":true}\n");
}

TEST(Transport, UnreadableCaFile) {
  testsupport::TempDir dir;
  auto missing = (dir / "ca.pem").string();
  auto t = tls::Transport::New(false, {missing});
  ASSERT_FALSE(t.ok());
  // The text carries both the transport's prefix and the system's reason, with the path between
  // them.
  EXPECT_EQ(t.error().Text(), "tls client ca: open " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace kxsdk
