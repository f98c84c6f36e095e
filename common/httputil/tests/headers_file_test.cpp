/*
 * Exercises loading, writing and applying header files, with files in temporary directories and
 * maps built in place. Loading cases go through LoadHeadersFromPath, so they cover reading the
 * file, decoding it and the context put before an error. Many cases compare whole error texts, so
 * a change of wording in the reader or the writer shows up here.
 */
#include "common/httputil/headers_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"

namespace common::httputil {
namespace {

using testsupport::HasErrorText;
using testsupport::IsOk;

// Scalars must keep their spelling: 1.50 does not shrink to 1.5, and 0x1F does not become 31. The
// last four cases reach an empty map from different input: no text, a comment, an empty mapping
// and an explicit null.
TEST(LoadHeadersTest, Reads) {
  testsupport::TempDir dir;
  struct Case {
    std::string name, content;
    HeaderMap want;
  } cases[] = {
      {"plain",
       "X-Tenant: acme\nAuthorization: Bearer abc\n",
       {{"Authorization", "Bearer abc"}, {"X-Tenant", "acme"}}},
      {"scalars",
       "X-Num: 42\nX-Float: 1.50\nX-Bool: true\nX-Hex: 0x1F\n",
       {{"X-Bool", "true"}, {"X-Float", "1.50"}, {"X-Hex", "0x1F"}, {"X-Num", "42"}}},
      {"nulls",
       "X-Empty:\nX-Tilde: ~\nX-Quoted: \"null\"\n",
       {{"X-Empty", ""}, {"X-Quoted", "null"}, {"X-Tilde", ""}}},
      {"empty", "", {}},
      {"comment", "# nothing yet\n", {}},
      {"flow", "{}\n", {}},
      {"null document", "~\n", {}},
  };
  for (const auto& c : cases) {
    auto path = dir.Write(c.name + ".yaml", c.content).string();
    auto got = LoadHeadersFromPath(path);
    ASSERT_THAT(got, testsupport::IsOk()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Services read the file before each request: a rewrite counts at the very
// next read, even one of the same size at once, and a broken file is refused
// after a good one of the same path was read.
TEST(LoadHeadersTest, EveryReadSeesTheFileAsItIsNow) {
  testsupport::TempDir dir;
  const auto path = (dir / "headers.yaml").string();
  // The steps run in order on one path. The second repeats the same bytes and can be served from
  // the kept map; the third changes one letter at equal length, so a comparison by size alone
  // would miss it. The fourth fails and stores nothing, so the fifth still matches what the third
  // left behind. The last shows that an emptied file drops the earlier headers.
  struct Step {
    std::string content;
    HeaderMap want;  // empty with an error
    std::string error;
  } steps[] = {
      {"X-Tenant: a\n", {{"X-Tenant", "a"}}, ""}, {"X-Tenant: a\n", {{"X-Tenant", "a"}}, ""},
      {"X-Tenant: b\n", {{"X-Tenant", "b"}}, ""}, {"X-Tenant: [\n", {}, "parse headers yaml: "},
      {"X-Tenant: b\n", {{"X-Tenant", "b"}}, ""}, {"", {}, ""},
  };
  for (const auto& step : steps) {
    dir.Write("headers.yaml", step.content);
    auto got = LoadHeadersFromPath(path);
    if (!step.error.empty()) {
      EXPECT_THAT(got, HasErrorText(testing::StartsWith(step.error))) << step.content;
      // After an expected error there is no map to compare.
      continue;
    }
    ASSERT_THAT(got, IsOk()) << step.content;
    EXPECT_EQ(*got, step.want) << step.content;
  }
}

TEST(LoadHeadersTest, NoFileMeansNoHeaders) {
  testsupport::TempDir dir;
  // The empty path returns before any file is opened, while the missing file gets as far as a
  // failed read that IsNotExist recognises.
  for (std::string path : {std::string(), (dir / "missing.yaml").string()}) {
    auto got = LoadHeadersFromPath(path);
    ASSERT_THAT(got, IsOk());
    EXPECT_TRUE(got->empty());
  }
}

// The cases follow the checks in Decode: first the root node, then the kind of each name and
// value, then CheckHeader. Kind errors carry a line number and CheckHeader errors do not. In the
// nested case the line is 2, because the inner mapping starts at "b" and not at "X-A".
TEST(LoadHeadersTest, Refuses) {
  testsupport::TempDir dir;
  struct Case {
    std::string name, content, want;
  } cases[] = {
      {"list", "- a\n- b\n",
       "parse headers yaml: line 1: expected a mapping of header names to values, found a list"},
      {"scalar", "hello\n",
       "parse headers yaml: line 1: expected a mapping of header names to values, found a "
       "string"},
      {"nested", "X-A:\n  b: c\n",
       R"(parse headers yaml: line 2: header "X-A": expected a string, found a mapping)"},
      {"list as name", "[a]: v\n",
       "parse headers yaml: line 1: header name: expected a string, found a list"},
      {"bad name", "\"X A\": v\n", R"(parse headers yaml: invalid header name "X A")"},
      {"bad name colon", "\"X:A\": v\n", R"(parse headers yaml: invalid header name "X:A")"},
      {"value with newline", "X-A: \"secret\\r\\nInjected: 1\"\n",
       R"(parse headers yaml: invalid value for header "X-A")"},
      {"value with nul", "X-A: \"a\\0b\"\n",
       R"(parse headers yaml: invalid value for header "X-A")"},
  };
  for (const auto& c : cases) {
    auto got = LoadHeadersFromPath(dir.Write(c.name + ".yaml", c.content).string());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  auto malformed = LoadHeadersFromPath(dir.Write("malformed.yaml", "a: [b\n").string());
  ASSERT_FALSE(malformed.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // position and wording that yaml-cpp adds after it are left open.
  EXPECT_EQ(malformed.error().Text().rfind("parse headers yaml: yaml-cpp: error at line", 0), 0u)
      << malformed.error().Text();
}

TEST(LoadHeadersTest, UnreadableFile) {
  testsupport::TempDir dir;
  // A directory exists but cannot be read as a file, so it must give an error and not pass for a
  // missing file.
  auto got = LoadHeadersFromPath(dir.Path().string());
  ASSERT_THAT(got,
              HasErrorText("read headers file: read " + dir.Path().string() + ": is a directory"));
  // Root may open a file whatever its mode bits say, so the permission case makes sense only for
  // other users.
  if (::geteuid() != 0) {
    auto path = dir.Write("locked.yaml", "a: b\n", 0000).string();
    auto locked = LoadHeadersFromPath(path);
    ASSERT_THAT(locked, HasErrorText("read headers file: open " + path + ": permission denied"));
  }
}

TEST(MarshalHeadersTest, RoundTrips) {
  testsupport::TempDir dir;
  // Most of these values would change if written bare: "null" would read back as empty, "#x" as a
  // comment, "[1]" as a list, and outer spaces would be lost.
  HeaderMap headers = {{"X-B", "null"},        {"X-A", "42"},  {"X-C", ""},
                       {"X-D", "a: b"},        {"X-E", "#x"},  {"X-F", " lead"},
                       {"X-G", "caf\xC3\xA9"}, {"X-H", "[1]"}, {"X-I", "a\tb "},
                       {"X-J", "\x01\x7f"}};
  auto text = MarshalHeadersYAML(headers);
  ASSERT_THAT(text, IsOk());
  // X-A comes first although X-B is listed first above, because the map sorts its keys. The test
  // stops after "X-B: " and so does not fix the quoting style.
  EXPECT_EQ(text->rfind("X-A: 42\nX-B: ", 0), 0u) << *text;
  auto back = LoadHeadersFromPath(dir.Write("h.yaml", *text).string());
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, headers);

  EXPECT_EQ(MarshalHeadersYAML({}).value(), "{}\n");
}

TEST(MarshalHeadersTest, RefusesInvalidHeaders) {
  auto bad_name = MarshalHeadersYAML({{"Bad Name", "v"}});
  ASSERT_THAT(bad_name, HasErrorText(R"(invalid header name "Bad Name")"));
  auto bad_value = MarshalHeadersYAML({{"X-A", "v\nInjected: 1"}});
  ASSERT_THAT(bad_value, HasErrorText(R"(invalid value for header "X-A")"));
  // The file is YAML, which holds UTF-8 only: other bytes are refused rather
  // than written as replacement characters.
  auto latin1 = MarshalHeadersYAML({{"X-A", "caf\xe9"}});
  // E9 on its own opens a three-byte UTF-8 sequence that never continues, whereas C3 A9 below is a
  // complete character.
  ASSERT_THAT(latin1, HasErrorText(R"(invalid value for header "X-A")"));
  EXPECT_THAT(MarshalHeadersYAML({{"X-A", "caf\xc3\xa9"}}), testsupport::IsOk());
  // A noncharacter would come back as U+FFFD once the value is quoted.
  auto nonchar = MarshalHeadersYAML({{"X-A", " \xef\xbf\xbf"}});
  ASSERT_THAT(nonchar, HasErrorText(R"(invalid value for header "X-A")"));
}

}  // namespace
}  // namespace common::httputil

namespace common::httputil {
namespace {

TEST(HeaderFileRequestTest, ReservedNames) {
  for (std::string_view name :
       {"Host", "content-length", "Transfer-Encoding", "CONNECTION", "Keep-Alive", "TE", "Trailer",
        "Upgrade", "Expect", "Proxy-Authorization", "proxy-connection"}) {
    EXPECT_TRUE(IsReservedHeaderName(name)) << name;
  }
  // These come close to reserved names: "X-Host" contains one, "Tea" begins with one, and "Proxy"
  // lacks the hyphen that the prefix needs.
  for (std::string_view name : {"Content-Type", "Authorization", "X-Host", "Tea", "Proxy"}) {
    EXPECT_FALSE(IsReservedHeaderName(name)) << name;
  }
}

TEST(HeaderFileRequestTest, AppliesUnderCanonicalNamesAndSkipsReserved) {
  platform::http::Headers headers = {{"Content-Type", "application/json"},
                                     {"Accept", "text/event-stream"}};
  // The file's content-type removes the existing one and is appended, which leaves Accept in
  // front. x-tenant-id sorts after it in the map, so it ends up last.
  ApplyHeaderFile(headers, {{"content-type", "text/plain"},
                            {"x-tenant-id", "acme"},
                            {"Host", "evil.example"},
                            {"content-length", "0"},
                            {"Proxy-Authorization", "x"}});
  platform::http::Headers want = {
      {"Accept", "text/event-stream"}, {"Content-Type", "text/plain"}, {"X-Tenant-Id", "acme"}};
  // Equal sizes are required before the loop indexes both lists; they also show that the three
  // reserved entries added nothing.
  ASSERT_EQ(headers.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(headers[i].name, want[i].name);
    EXPECT_EQ(headers[i].value, want[i].value);
  }
}

}  // namespace
}  // namespace common::httputil
