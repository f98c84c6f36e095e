/*
 * Checks where a layered setting comes from: a flag given on the command line wins over the files,
 * and the files win over the flag's default. Flags are bound by pointer and files are written to a
 * temporary directory, so a test controls each layer on its own. The remaining tests fix how
 * nested keys are named and which error texts unusable files give.
 */
#include "platform/cmdline/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"

namespace platform::cmdline {
namespace {

TEST(LayeredConfig, FlagOverFilesOverDefault) {
  testsupport::TempDir dir;
  auto sys =
      dir.Write("sys.conf", R"({"Service-URL": "https://sys", "cacert": "/sys/ca", "port": 7})");
  auto user = dir.Write("user.conf", R"({"service-url": "https://user", "token-file": ""})");
  FlagSet flags;
  Flag& url = flags.String("service-url", "", "https://default", "");
  Flag& ca = flags.String("cacert", "", "/default/ca", "");
  Flag& token = flags.String("token-file", "t", "/home/x/token", "");
  Flag& other = flags.String("other", "", "dflt", "");
  LayeredConfig cfg;
  cfg.Bind("service-url", &url);
  // Bound names ignore case just as file keys do: "CACERT" has to meet "cacert" in the file.
  cfg.Bind("CACERT", &ca);
  cfg.Bind("token-file", &token);
  cfg.Bind("other", &other);

  ASSERT_THAT(cfg.ReadFile(sys.string()), testsupport::IsOk());
  // Merging overwrites only the keys it brings: service-url now comes from the user file, while
  // cacert and port remain from the first one.
  ASSERT_THAT(cfg.MergeFile(user.string()), testsupport::IsOk());
  EXPECT_EQ(cfg.GetString("service-url"), "https://user");
  EXPECT_EQ(cfg.GetString("cacert"), "/sys/ca");
  EXPECT_EQ(cfg.GetString("token-file"), "");  // an empty text counts as set
  EXPECT_TRUE(cfg.InFiles("TOKEN-FILE"));
  EXPECT_EQ(cfg.GetString("other"), "dflt");
  // No flag is bound to this key, and the number in the file is returned as text.
  EXPECT_EQ(cfg.GetString("port"), "7");

  // Parsing after the files were read still takes effect, because a lookup consults the bound flag
  // at that moment.
  ASSERT_THAT(flags.Parse({"--service-url", "https://flag"}), testsupport::IsOk());
  EXPECT_EQ(cfg.GetString("service-url"), "https://flag");

  auto keys = cfg.FileKeys();
  // Sorting keeps the test independent of the order in which the keys are returned.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"cacert", "port", "service-url", "token-file"}));
}

TEST(LayeredConfig, NestedKeysAreDottedAndReadReplaces) {
  testsupport::TempDir dir;
  auto a = dir.Write("a.conf", R"({"x": 1})");
  auto b = dir.Write("b.conf", R"({"Outer": {"Inner": true, "deep": {"k": null}}})");
  LayeredConfig cfg;
  ASSERT_THAT(cfg.ReadFile(a.string()), testsupport::IsOk());
  // A second read drops what the first one loaded, so "x" is gone. Only the innermost entries
  // count as keys, including one whose value is null.
  ASSERT_THAT(cfg.ReadFile(b.string()), testsupport::IsOk());
  auto keys = cfg.FileKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"outer.deep.k", "outer.inner"}));
}

TEST(LayeredConfig, Errors) {
  testsupport::TempDir dir;
  LayeredConfig cfg;
  auto missing = (dir / "none.conf").string();
  auto st = cfg.ReadFile(missing);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "open " + missing + ": no such file or directory");

  auto bad = dir.Write("bad.conf", "{not json");
  st = cfg.MergeFile(bad.string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("While parsing config: parse error", 0), 0u)
      << st.error().Text();

  // Valid JSON, but refused because the top level is not an object.
  auto list = dir.Write("list.conf", "[1]");
  st = cfg.ReadFile(list.string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("While parsing config: ", 0), 0u);

  // With 100,000 nested arrays the parser must stop at its limit with an error instead of using up
  // the stack.
  auto deep = dir.Write("deep.conf",
                        R"({"a":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  st = cfg.ReadFile(deep.string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "While parsing config: nesting deeper than 1000 levels");

  // The length is given because a NUL would otherwise end the literal: seven characters of JSON,
  // the NUL and one brace make 9.
  auto nul = dir.Write("nul.conf", std::string("{\"a\":1}\0{", 9));
  st = cfg.ReadFile(nul.string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "While parsing config: NUL byte in the text");

  auto bom = dir.Write("bom.conf", "\xEF\xBB\xBF{\"a\":1}");
  st = cfg.ReadFile(bom.string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "While parsing config: text starts with a byte-order mark");
}

}  // namespace
}  // namespace platform::cmdline
