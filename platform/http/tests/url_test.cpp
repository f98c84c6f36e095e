/*
 * Checks how a service URL is split into parts, how request paths are built on it, and the exact
 * text of parse errors.
 */
#include "platform/http/url.hpp"
#include "testsupport/matchers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http {
namespace {

TEST(ServiceUrl, PartsAndRequestPaths) {
  struct Case {
    std::string url;
    std::string scheme, host, hostname;
    std::string deploy_path;
  };
  // In the fourth row the user info, query and fragment vanish, "." is dropped and "b/.." cancels
  // out, so "/a/./b/../c" leads to "/a/c/v1/deploys". The brackets stay in host but not in
  // hostname. An empty URL parses without error.
  const std::vector<Case> cases = {
      {"https://deployra.example:8170/deployra", "https", "deployra.example:8170",
       "deployra.example", "/deployra/v1/deploys"},
      {"HTTPS://h", "https", "h", "h", "/v1/deploys"},
      {"https://h:1/deployra/", "https", "h:1", "h", "/deployra/v1/deploys"},
      {"https://u:p@[::1]:8443/a/./b/../c?q=1#f", "https", "[::1]:8443", "::1", "/a/c/v1/deploys"},
      {"", "", "", "", "/v1/deploys"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.url);
    ASSERT_THAT(u, testsupport::IsOk()) << c.url;
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->hostname, c.hostname) << c.url;
    // Joins as a caller would; the trailing slash of "/deployra/" must not leave a double slash.
    EXPECT_EQ(JoinPath(u->path + "/v1", "/deploys"), c.deploy_path) << c.url;
  }
}

TEST(ServiceUrl, HostAndPortWithoutSchemeReadsAsScheme) {
  // Refused later by the scheme check, naming "localhost".
  EXPECT_EQ(ParseUrl("localhost:4433")->scheme, "localhost");
}

TEST(ServiceUrl, Errors) {
  EXPECT_EQ(ParseUrl(":x").error().Text(), "parse \":x\": missing protocol scheme");
  EXPECT_EQ(ParseUrl("https://h:8x/").error().Text(),
            "parse \"https://h:8x/\": invalid port \":8x\" after host");
  // The line feed appears escaped in the message, which keeps the error on one line.
  EXPECT_EQ(ParseUrl("https://h/\n").error().Text(),
            "parse \"https://h/\\n\": net/url: invalid control character in URL");
}

}  // namespace
}  // namespace platform::http
