/*
 * Tests a flag set by itself, without commands: how arguments are split into flags and
 * positionals, which errors bad input gives, and how the usage listing is laid out. A shared
 * fixture declares one flag of each type plus a second boolean for joined short forms. Parsed
 * results are read back from the flags, so a test that parses needs a set of its own.
 */
#include "platform/cmdline/flags.hpp"
#include "testsupport/matchers.hpp"

#include <gtest/gtest.h>

namespace platform::cmdline {
namespace {

struct Fixture {
  FlagSet set;
  Fixture() {
    set.Bool("force", "f", false, "Force it");
    set.String("name", "n", "", "The `Path` to use");
    set.Int("port", "p", 8443, "The port");
    set.StringSlice("dns-names", "", {}, "Extra names");
    set.Bool("verbose", "v", false, "Chatty");
  }
  // The name must be declared in the set, as the result of the lookup is dereferenced unchecked.
  const Flag& F(std::string_view n) const { return *set.Lookup(n); }
};

TEST(FlagParse, AcceptsEveryFormAndKeepsPositionals) {
  Fixture fx;
  // "-fv" sets two booleans at once, "0x10" is read as hexadecimal 16, and the repeated list flag
  // appends to h1,h2 instead of replacing them. After "--", which is itself dropped, "--port" is
  // an ordinary argument.
  auto rest = fx.set.Parse({"a", "-fv", "--name=x", "b", "-p", "0x10", "--dns-names", "h1,h2",
                            "--dns-names=h3", "--", "--port", "c"});
  ASSERT_THAT(rest, testsupport::IsOk());
  EXPECT_EQ(*rest, (std::vector<std::string>{"a", "b", "--port", "c"}));
  EXPECT_TRUE(std::get<bool>(fx.F("force").value));
  EXPECT_TRUE(fx.F("verbose").changed);
  EXPECT_EQ(std::get<std::string>(fx.F("name").value), "x");
  EXPECT_EQ(std::get<std::int64_t>(fx.F("port").value), 16);
  EXPECT_EQ(fx.F("dns-names").ValueText(), "[h1,h2,h3]");
}

TEST(FlagParse, ShortFormsWithAttachedValues) {
  Fixture fx;
  // A short flag takes the rest of its word as the value, less a leading "=": "-nfoo" gives "foo"
  // and "-p=12" gives 12.
  ASSERT_THAT(fx.set.Parse({"-nfoo", "-p=12", "--force=false"}), testsupport::IsOk());
  EXPECT_EQ(std::get<std::string>(fx.F("name").value), "foo");
  EXPECT_EQ(std::get<std::int64_t>(fx.F("port").value), 12);
  EXPECT_FALSE(std::get<bool>(fx.F("force").value));
  // The value equals the default, but the flag still counts as changed because it was given.
  EXPECT_TRUE(fx.F("force").changed);
}

TEST(FlagParse, ErrorTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // In "-fx" the f is already consumed when x fails, so the text says "in -x". Value errors name
  // both spellings whichever was typed. The smallest 64-bit integer is -0x8000000000000000, so the
  // hexadecimal case lies just one below the range.
  const std::vector<Case> cases = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-fx"}, "unknown shorthand flag: 'x' in -x"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"--port", "abc"},
       "invalid argument \"abc\" for \"-p, --port\" flag: \"abc\" is not a whole number"},
      {{"-p", "1.5"},
       "invalid argument \"1.5\" for \"-p, --port\" flag: \"1.5\" is not a whole number"},
      {{"--port="}, "invalid argument \"\" for \"-p, --port\" flag: \"\" is not a whole number"},
      {{"--port=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-p, --port\" flag: value out of range"},
      {{"--port=-0x8000000000000001"},
       "invalid argument \"-0x8000000000000001\" for \"-p, --port\" flag: value out of range"},
      {{"--force=maybe"},
       "invalid argument \"maybe\" for \"-f, --force\" flag: \"maybe\" is not true or false"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    // Each case gets a new set, so values left by a failed parse cannot affect the next.
    Fixture fx;
    auto r = fx.set.Parse(c.args);
    ASSERT_FALSE(r.ok()) << c.args[0];
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(FlagUsages, AlignsUsageAndShowsNonZeroDefaults) {
  Fixture fx;
  fx.set.String("service-url", "", "", "FQDN of the server \n(the console).");
  fx.set.StringSlice("list", "", {"a", "b"}, "A list");
  // The declaring call returns the flag by reference, so it can be hidden right here; it must then
  // be absent from the listing.
  fx.set.String("hidden", "", "", "Hidden").hidden = true;
  // Entries are sorted by name. The second line of a description is indented to the description
  // column: 6 characters before the name, 20 for "--service-url string" and 3 spaces make 29.
  EXPECT_EQ(fx.set.Usages(),
            "      --dns-names strings    Extra names\n"
            "  -f, --force                Force it\n"
            "      --list strings         A list (default [a,b])\n"
            "  -n, --name Path            The Path to use\n"
            "  -p, --port int             The port (default 8443)\n"
            "      --service-url string   FQDN of the server \n"
            "                             (the console).\n"
            "  -v, --verbose              Chatty\n");
}

TEST(FlagUsages, QuotesTextDefaults) {
  FlagSet set;
  set.String("level", "l", "warn", "Set `level`");
  // Only text defaults are quoted; numbers and lists are printed bare.
  EXPECT_EQ(set.Usages(), "  -l, --level level   Set level (default \"warn\")\n");
}

}  // namespace
}  // namespace platform::cmdline
