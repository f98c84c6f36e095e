/*
 * Runs listCatalogue and lookupCatalogueItem against a local HTTPS peer and checks both the text
 * written and the requests that arrived. A listing fetches the catalogue, filters and sorts it and
 * prints a table with closing lines. A lookup fetches the same catalogue, picks an item by name
 * and then requests that item's id URL. The fixture ties the peer, the configuration and the texts
 * together, so a test sets its route and configuration before it calls either function.
 */
#include "quorvant_client/listing.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvant_client/client.hpp"
#include "service_peer.hpp"

namespace DeployerClient::Listing {
namespace {

using brakel::json_container::JsonContainer;
using nlohmann::ordered_json;
using testsupport::HttpsPeer;

const char* const kTasks = "/quorvant/v1/tasks";

// The texts are given by position: the path, the message for an empty list, the notice about
// hidden items, the closing hint and the message for a failed lookup. In the last one {1} takes
// the name and {2} the environment.
CatalogueTexts taskTexts() {
  return {"/tasks", "No tasks found.", "Hidden: tasks you may not run.", "Use show <task>.",
          "Could not find the {1} task in the {2} environment"};
}

class ListingTest : public ::testing::Test {
 protected:
  // The peer is already running when this body executes, because members are initialised first.
  // Its address and the two files it wrote are therefore available.
  ListingTest() {
    configuration_.service_url = peer_.BaseUrl();
    configuration_.cacert = service_peer_.ca_file;
    configuration_.token_file = service_peer_.token_file;
  }

  // The environment name sent here is the one a failed lookup prints, even if the configuration
  // names no environment.
  void serveCatalogue(const ordered_json& items) {
    peer_.Route("GET", kTasks)
        .RespondJSON(200, {{"environment", {{"name", "production"}}}, {"items", items}});
  }

  std::string list() {
    std::ostringstream out;
    EXPECT_EQ(listCatalogue(configuration_, texts_, out), 0);
    return out.str();
  }

  testing::ServicePeer service_peer_;
  // Refers into service_peer_, so it has to be declared after it.
  HttpsPeer& peer_ = service_peer_.peer;
  Configuration configuration_;
  CatalogueTexts texts_ = taskTexts();
};

// No item carries "permitted", so nothing is filtered and no notice appears. An empty description
// prints as "-", a missing one as blanks. Columns are as wide as their longest cell plus three: 5
// + 3 for the names, 4 + 3 for the descriptions.
TEST_F(ListingTest, UnmarkedCatalogueIsListedInByteOrder) {
  serveCatalogue({{{"name", "zeta"}, {"description", "last"}},
                  {{"name", "beta"}},
                  {{"name", "Alpha"}, {"description", ""}}});
  EXPECT_EQ(list(),
            "Alpha   -      \n"
            "beta           \n"
            "zeta    last   \n"
            "\n"
            "Use show <task>.\n");
  const auto log = peer_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, kTasks);
  EXPECT_EQ(log[0].raw_query, "");
}

const ordered_json kMarked = {
    {{"name", "b"}, {"permitted", false}, {"description", "not yours"}},
    {{"name", "c"}, {"permitted", true}, {"description", "runs c"}},
    {{"name", "a"}, {"permitted", true}},
};

// Once items carry the mark, b with permitted false is dropped and the notice is added above the
// closing hint. The rest is sorted, so a comes before c although the service sent it last.
TEST_F(ListingTest, PermittedFilterHidesTheOthersAndSaysSo) {
  serveCatalogue(kMarked);
  EXPECT_EQ(list(),
            "a            \n"
            "c   runs c   \n"
            "\n"
            "Hidden: tasks you may not run.\n"
            "Use show <task>.\n");
}

// With show_all nothing is hidden, so the notice disappears and the mark moves into the name
// column. That column grows to the 13 characters of "a (permitted)" plus three.
TEST_F(ListingTest, ShowAllMarksThePermittedOnes) {
  configuration_.show_all = true;
  serveCatalogue(kMarked);
  EXPECT_EQ(list(),
            "a (permitted)               \n"
            "b               not yours   \n"
            "c (permitted)   runs c      \n"
            "\n"
            "Use show <task>.\n");
}

// A list that filtering has emptied reads the same as one the service sent empty: the notice about
// hidden items is not printed.
TEST_F(ListingTest, EmptyOrFullyFilteredCatalogueGivesTheEmptyMessageAlone) {
  texts_.closing_hint.clear();
  serveCatalogue(ordered_json::array());
  EXPECT_EQ(list(), "No tasks found.\n");
  peer_.Route("GET", kTasks).Clear();
  serveCatalogue({{{"name", "x"}, {"permitted", false}}});
  EXPECT_EQ(list(), "No tasks found.\n");
}

// The description column has no text but still gets its spacing, so "only" is followed by 3 + 3
// spaces.
TEST_F(ListingTest, WithoutClosingHintTheListEndsWithTheEmptyLine) {
  texts_.closing_hint.clear();
  serveCatalogue({{{"name", "only"}}});
  EXPECT_EQ(list(), "only      \n\n");
}

TEST_F(ListingTest, EnvironmentGoesIntoTheQuery) {
  configuration_.environment = "production";
  serveCatalogue({{{"name", "a"}}});
  (void)list();
  const auto log = peer_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].raw_query, "environment=production&");
}

// "Deploy" is skipped because case counts, and the first "deploy" wins although it is not
// permitted: the lookup ignores that mark. The second request goes to the id of the chosen item
// and carries the environment too. A successful lookup writes nothing.
TEST_F(ListingTest, LookupTakesTheFirstExactMatchInServiceOrder) {
  configuration_.environment = "production";
  serveCatalogue(
      {{{"name", "Deploy"}, {"id", peer_.Url("/quorvant/v1/tasks/wrong")}},
       {{"name", "deploy"}, {"permitted", false}, {"id", peer_.Url("/quorvant/v1/tasks/first")}},
       {{"name", "deploy"}, {"permitted", true}, {"id", peer_.Url("/quorvant/v1/tasks/second")}}});
  peer_.Route("GET", "/quorvant/v1/tasks/first")
      .RespondJSON(200, {{"name", "deploy"}, {"metadata", {{"description", "d"}}}});
  std::ostringstream out;
  const auto item = lookupCatalogueItem(configuration_, texts_, "deploy", out);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->get<std::string>(std::vector<std::string>{"metadata", "description"}), "d");
  EXPECT_EQ(out.str(), "");
  const auto log = peer_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].path, "/quorvant/v1/tasks/first");
  EXPECT_EQ(log[1].raw_query, "environment=production&");
}

// A name that differs in case is a miss. It is reported on the stream with an empty result, not by
// an exception, and no second request is made.
TEST_F(ListingTest, LookupOfAMissingNameSaysWhereItLooked) {
  serveCatalogue({{{"name", "Deploy"}, {"id", peer_.Url("/quorvant/v1/tasks/Deploy")}}});
  std::ostringstream out;
  EXPECT_FALSE(lookupCatalogueItem(configuration_, texts_, "deploy", out).has_value());
  EXPECT_EQ(out.str(), "Could not find the deploy task in the production environment\n");
  EXPECT_EQ(peer_.Log().size(), 1u);
}

// Three failures surface as exceptions with nothing written: an error answer from the service, a
// 200 answer without "items", and a token file that does not exist.
TEST_F(ListingTest, FailuresEndTheAction) {
  peer_.Route("GET", kTasks)
      .RespondJSON(401, {{"kind", "corvaneworks.rbac/invalid-token"}, {"msg", "bad"}});
  std::ostringstream out;
  EXPECT_THROW(listCatalogue(configuration_, texts_, out), kx_error);
  EXPECT_THROW(lookupCatalogueItem(configuration_, texts_, "x", out), kx_error);

  peer_.Route("GET", kTasks).Clear().RespondJSON(200, {{"tasks", ordered_json::array()}});
  EXPECT_THROW(listCatalogue(configuration_, texts_, out), brakel::json_container::data_key_error);

  configuration_.token_file = (service_peer_.dir / "missing").string();
  EXPECT_THROW(listCatalogue(configuration_, texts_, out), std::runtime_error);
  EXPECT_EQ(out.str(), "");
}

// An empty environment leaves the URL untouched. Otherwise the parameter is appended with a
// trailing "&".
TEST(CatalogueRoutinesTest, EnvironmentQuery) {
  EXPECT_EQ(addEnvironmentQuery("https://h/tasks", ""), "https://h/tasks");
  EXPECT_EQ(addEnvironmentQuery("https://h/tasks", "production"),
            "https://h/tasks?environment=production&");
  EXPECT_EQ(addEnvironmentQuery("https://h/tasks", "a b&c"), "https://h/tasks?environment=a b&c&");
}

TEST(CatalogueRoutinesTest, ItemTests) {
  const JsonContainer marked(R"({"name": "abc", "permitted": false})");
  const JsonContainer unmarked(R"({"name": "ab"})");
  // The key counts here, not its value: permitted false still makes this true.
  EXPECT_TRUE(includesPermitted(marked));
  EXPECT_FALSE(includesPermitted(unmarked));
  EXPECT_TRUE(isNotPermitted(marked));
  EXPECT_FALSE(isNotPermitted(JsonContainer(R"({"permitted": true})")));
  EXPECT_TRUE(compareByName(unmarked, marked));
  EXPECT_FALSE(compareByName(marked, unmarked));
  // Equal names must compare false in both directions, as the standard sorting algorithms require
  // of a comparison.
  EXPECT_FALSE(compareByName(marked, marked));
  // Upper case sorts before lower case because bytes are compared: "Z" is 0x5A and "a" is 0x61.
  EXPECT_TRUE(compareByName(JsonContainer(R"({"name": "Z"})"), unmarked));
  EXPECT_TRUE(nameEquals("abc", marked));
  EXPECT_FALSE(nameEquals("ABC", marked));
  EXPECT_FALSE(nameEquals("abc ", marked));
}

}  // namespace
}  // namespace DeployerClient::Listing
