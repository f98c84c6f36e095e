/*
 * Checks that messages are translated, given the right plural form and filled with their arguments
 * for the locale the environment names. Tests choose that locale through LANG, which the layer
 * reads again for each message, so a switch in the middle of a test takes effect at once.
 * Placeholders are filled by the locale's formatter, with a positional one as the fallback, and
 * both must give the same text. The environment and the catalogue directory are process-wide, so
 * the fixture saves and restores them.
 */
#include "brakel/locale.hpp"

#include <cstdlib>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/locale/info.hpp>
#include <boost/locale/message.hpp>

namespace brakel::locale {
namespace {

// Sets the user's locale through the environment for one test, and points the
// layer at the test catalogues.
class LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The LC_ variables would take precedence over LANG, so they are cleared; otherwise UseLocale
    // would have no effect on a machine that sets them.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(name);
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
      ::unsetenv(name);
    }
    saved_directory_ = catalogue_directories().front();
    // The directory is part of the key of the locale cache, so a locale generated earlier from
    // another directory is not reused here.
    set_catalogue_directory(BRAKEL_TEST_CATALOGUES);
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    set_catalogue_directory(saved_directory_);
  }

  static void UseLocale(const std::string& name) { ::setenv("LANG", name.c_str(), 1); }

 private:
  // An empty optional marks a variable that was unset, which TearDown must tell apart from one set
  // to an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::string saved_directory_;
};

TEST_F(LocaleTest, UntranslatedMessagesFillEveryPlaceholderAlikeInBothPaths) {
  UseLocale("en_US.UTF-8");
  struct Case {
    std::string message;
    std::vector<format_arg> args;
    std::string expected;
  };
  // The cases cover a placeholder used twice, no arguments at all, negative numbers, an empty
  // argument and a large number that must come out without digit grouping, 1234567, although the
  // locale is en_US.
  const std::vector<Case> cases = {
      {"Job completed. {1}/{1} nodes succeeded.", {5ul}, "Job completed. 5/5 nodes succeeded."},
      {"Error in config file {1}:\nboth the {2} and {3} options are set. Please use only {3}",
       {std::string("/etc/q.conf"), std::string("url"), std::string("service-url")},
       "Error in config file /etc/q.conf:\nboth the url and service-url options are set. "
       "Please use only service-url"},
      {"root is not a valid JSON object", {}, "root is not a valid JSON object"},
      {"{1} hr, {2} min, {3} sec", {-1L, 0L, -30L}, "-1 hr, 0 min, -30 sec"},
      {"Got an unexpected response from {1}\nHTTP {2}\n{3}",
       {std::string("https://h/x"), 1234567L, std::string("")},
       "Got an unexpected response from https://h/x\nHTTP 1234567\n"},
      {"Nodes: {1}", {4294967295ul}, "Nodes: 4294967295"},
  };
  for (const auto& c : cases) {
    const std::string message = c.message;
    // The translator hands back the message unchanged, so any difference from the expected text
    // comes from the filling alone.
    EXPECT_EQ(format_translated([&message](const std::string&) { return message; }, c.args),
              c.expected);
    EXPECT_EQ(detail::format_positional(c.message, c.args), c.expected);
  }
  EXPECT_EQ(format("Could not connect to {1}: only HTTPS connections are supported",
                   std::string("http://x")),
            "Could not connect to http://x: only HTTPS connections are supported");
  // Callers may also pass a string literal or a plain int, though the formatters themselves are
  // fed only strings, long and unsigned long.
  EXPECT_EQ(format("Failed to submit job: {1}", "boom"), "Failed to submit job: boom");
  EXPECT_EQ(format("Nodes: {1}", 0), "Nodes: 0");
}

TEST_F(LocaleTest, PositionalRewriteTakesWholeNumbersAndLeavesOtherBracesAlone) {
  std::vector<format_arg> ten;
  for (long i = 1; i <= 10; ++i) {
    // Argument n has the value 11 * n, so {10} must give 110. Taking only the first digit as the
    // number would pick argument 1 and give 11.
    ten.emplace_back(i * 11);
  }
  EXPECT_EQ(detail::format_positional("{10}-{1}-{2}", ten), "110-11-22");
  // The rewrite matches only digits between braces, so {name} is left as text and uses up no
  // argument.
  EXPECT_EQ(detail::format_positional("{name} {1}", {std::string("x")}), "{name} x");
}

TEST_F(LocaleTest, WithoutCatalogueTheCountChoosesSingularOnlyForOne) {
  UseLocale("en_US.UTF-8");
  for (int count : {0, 1, 2}) {
    // The count is passed twice: the int chooses the form, and the string fills {1}.
    EXPECT_EQ(format_n(" {1} node failed,", " {1} nodes failed,", count, std::to_string(count)),
              count == 1 ? " 1 node failed," : " " + std::to_string(count) + " nodes failed,");
  }
}

TEST_F(LocaleTest, CatalogueTranslatesAndReordersPlaceholders) {
  UseLocale("fr_FR.UTF-8");
  EXPECT_EQ(format("Finished on node {1}", std::string("web1")), "Terminé sur le nœud web1");
  EXPECT_EQ(format("Request to '{1}' failed: {2}", std::string("https://h"), std::string("E")),
            "Échec (E) de la requête vers 'https://h'");
  // Fills the translated text through the fallback as well: the French text names {2} before {1},
  // and arguments go by number, not by order of appearance.
  EXPECT_EQ(detail::format_positional(translate("Request to '{1}' failed: {2}", domain()),
                                      {std::string("https://h"), std::string("E")}),
            "Échec (E) de la requête vers 'https://h'");
  // A message the catalogue lacks stays as written.
  EXPECT_EQ(format("Nodes: {1}", 3), "Nodes: 3");
}

TEST_F(LocaleTest, PluralFormFollowsTheCataloguesOwnRule) {
  struct Case {
    std::string locale;
    int count;
    std::string expected;
  };
  // 12 and 22 both end in 2 but take different Polish forms, which shows that the catalogue's own
  // rule is evaluated and not a simple comparison with one.
  const std::vector<Case> cases = {
      // French: 0 and 1 take the singular.
      {"fr_FR.UTF-8", 0, " 0 nœud en échec,"},
      {"fr_FR.UTF-8", 1, " 1 nœud en échec,"},
      {"fr_FR.UTF-8", 2, " 2 nœuds en échec,"},
      // Polish: three forms.
      {"pl_PL.UTF-8", 1, " 1 węzeł zawiódł,"},
      {"pl_PL.UTF-8", 3, " 3 węzły zawiodły,"},
      {"pl_PL.UTF-8", 5, " 5 węzłów zawiodło,"},
      {"pl_PL.UTF-8", 12, " 12 węzłów zawiodło,"},
      {"pl_PL.UTF-8", 22, " 22 węzły zawiodły,"},
  };
  for (const auto& c : cases) {
    UseLocale(c.locale);
    EXPECT_EQ(format_n(" {1} node failed,", " {1} nodes failed,", c.count, std::to_string(c.count)),
              c.expected)
        << c.locale << " " << c.count;
  }
}

TEST_F(LocaleTest, LocaleThatCannotBeGeneratedFallsBackToClassicAndEnglish) {
  for (const char* name : {"fr_FR.NO-SUCH-CHARSET", "xx_XX.NO-SUCH-CHARSET"}) {
    UseLocale(name);
    for (facets wanted : {facets::messages, facets::all}) {
      // The empty name stands for the environment's locale. Generation throws on the unknown
      // charset and get_locale returns the classic locale, recognisable by its lack of the Boost
      // info facet. Both facet sets are tried because only some facets reject such a charset by
      // themselves.
      std::locale loc = get_locale("", domain(), catalogue_directories(), wanted);
      EXPECT_FALSE(std::has_facet<boost::locale::info>(loc)) << name;
    }
  }
  UseLocale("xx_XX.NO-SUCH-CHARSET");
  // Messages do not use the locale tested above: the charset is first replaced, giving
  // xx_XX.UTF-8. The text stays English because no catalogue matches xx.
  EXPECT_EQ(format("Finished on node {1}", std::string("web1")), "Finished on node web1");
  EXPECT_EQ(format_n(" {1} node failed,", " {1} nodes failed,", 0, std::string("0")),
            " 0 nodes failed,");
}

// Messages are UTF-8 in every locale: a text no catalogue translates keeps
// its bytes (the C locale's charset is ASCII and would drop the em dash),
// and a translation comes out in UTF-8 whatever charset the locale names.
TEST_F(LocaleTest, MessagesAreUtf8WhateverTheLocalesCharset) {
  const std::string dash = "Use `show \u2014all` to view {1}.";
  const std::string dash_filled = "Use `show \u2014all` to view t\u00e2ches.";
  const std::string french = "Termin\u00e9 sur le n\u0153ud web1";
  struct Case {
    std::optional<std::string> lang;
    bool translated;
  };
  // The charset is dropped and UTF-8 put in its place before the lookup, so only language, country
  // and variant decide: fr_FR@euro becomes fr_FR.UTF-8@euro and finds the French texts, while
  // POSIX becomes C.UTF-8 and finds none.
  const std::vector<Case> cases = {
      {std::nullopt, false},      {"C", false},          {"POSIX", false},
      {"C.UTF-8", false},         {"en_US", false},      {"en_US.ISO-8859-1", false},
      {"xx_YY.UTF-8", false},     {"fr_FR.UTF-8", true}, {"fr_FR", true},
      {"fr_FR.ISO-8859-1", true}, {"fr_FR@euro", true},  {"fr_FR.NO-SUCH-CHARSET", true},
  };
  for (const auto& c : cases) {
    const std::string name = c.lang.value_or("(unset)");
    // The unset case relies on SetUp having cleared LANG, so it must stay first: the later cases
    // set LANG and the loop does not clear it.
    if (c.lang) UseLocale(*c.lang);
    EXPECT_EQ(translate(dash, domain()), dash) << name;
    EXPECT_EQ(format(dash, std::string("t\u00e2ches")), dash_filled) << name;
    EXPECT_EQ(format_n(dash, dash, 2, std::string("t\u00e2ches")), dash_filled) << name;
    EXPECT_EQ(format("Finished on node {1}", std::string("web1")),
              c.translated ? french : "Finished on node web1")
        << name;
  }
}

// What the tools take from the light locale: translations, the locale's parts
// (Accept-Language) and the conversion of file-system paths.
TEST_F(LocaleTest, MessagesLocaleTranslatesNamesItselfAndConvertsPaths) {
  std::locale loc = get_locale("fr_FR.UTF-8", domain(), catalogue_directories(), facets::messages);
  EXPECT_EQ(boost::locale::translate("Finished on node {1}").str(loc, domain()),
            "Terminé sur le nœud {1}");
  // An assertion that stops the test, because use_facet throws when the facet is absent.
  ASSERT_TRUE(std::has_facet<boost::locale::info>(loc));
  const auto& info = std::use_facet<boost::locale::info>(loc);
  EXPECT_EQ(info.language(), "fr");
  EXPECT_EQ(info.country(), "FR");

  using path_codecvt = std::codecvt<wchar_t, char, std::mbstate_t>;
  const std::string utf8 = "n\xc5\x93ud";
  // One wide character per byte is always enough, since UTF-8 needs at least one byte for each
  // character. Here 5 bytes become 4 characters, and the resize below cuts off the rest.
  std::wstring wide(utf8.size(), L'\0');
  std::mbstate_t state{};
  const char* from_next = nullptr;
  wchar_t* to_next = nullptr;
  EXPECT_EQ(
      std::use_facet<path_codecvt>(loc).in(state, utf8.data(), utf8.data() + utf8.size(), from_next,
                                           wide.data(), wide.data() + wide.size(), to_next),
      std::codecvt_base::ok);
  wide.resize(static_cast<std::size_t>(to_next - wide.data()));
  EXPECT_EQ(wide, L"n\u0153ud");
}

TEST_F(LocaleTest, TranslatorIsAskedOnceOnTheLocalePath) {
  UseLocale("fr_FR.UTF-8");
  int calls = 0;
  EXPECT_EQ(format_translated(
                [&calls](const std::string& d) {
                  ++calls;
                  EXPECT_EQ(d, "quorvant-client");
                  return std::string("{2} {1}");
                },
                {std::string("a"), 2L}),
            "2 a");
  // The translator is called a second time only when the locale's formatter throws and the
  // positional fallback takes over, so a count of one shows that the normal path produced the
  // text.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace brakel::locale
