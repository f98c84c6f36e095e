// corvane plan show: the list view and the one-plan view.

#include <gtest/gtest.h>

#include "plan_tool_test.hpp"

namespace corvane_plan_test {
namespace {

// ListsPermittedPlansAndEndsWithTheFilteredHint compares this as the tail of the whole stdout, so
// both the wording and the final newline count.
const std::string kFilteredHint =
    "Showing your permitted plans. Use `corvane plan show --all` to show all installed plans.\n";

class ShowTest : public PlanToolTest {
 protected:
  // Plans are added out of alphabetical order, so the sorted output shows that the tool orders
  // them itself. They also differ in description: rollout is given none, deploy has a text and
  // audit has an empty string.
  void AddCatalogue() {
    service_.AddPlan("rollout", Json::object(), true);
    service_.AddPlan("deploy", Json::object(), true, "Roll out a release");
    service_.AddPlan("audit", Json::object(), false, "");
  }
};

TEST_F(ShowTest, ListsPermittedPlansAndEndsWithTheFilteredHint) {
  AddCatalogue();
  const auto result = Run({"show"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  // Each column is as wide as its longest cell plus three spaces, trailing ones included. Here
  // rollout (7) makes the first column 10 wide and the 18-character description makes the second
  // 21. The audit plan, added with false, is left out.
  EXPECT_EQ(result.stdout_text,
            "deploy    Roll out a release   \n"
            "rollout                        \n"
            "\n" +
                kFilteredHint);
  EXPECT_EQ(result.stderr_text, "");
  // at() throws when no request was recorded, which fails the test instead of reading past the
  // end.
  EXPECT_EQ(service_.Requests().at(0).path, "/quorvant/v1/plans");
}

TEST_F(ShowTest, AllListsEveryPlanWithNoHintAtTheEnd) {
  AddCatalogue();
  const auto result = Run({"show", "--all", "-e", "dev"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  // The "(permitted)" suffix counts towards the width: "rollout (permitted)" has 19 characters, so
  // the descriptions start after 22. Audit shows a dash, while rollout's cell stays blank.
  EXPECT_EQ(result.stdout_text,
            "audit                 -                    \n"
            "deploy (permitted)    Roll out a release   \n"
            "rollout (permitted)                        \n"
            "\n");
  // The trailing ampersand belongs to the exact query string expected from the client.
  EXPECT_EQ(service_.Requests().at(0).raw_query, "environment=dev&");
}

TEST_F(ShowTest, EmptyCatalogueSaysSo) {
  const auto result = Run({"show"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  // An empty list gives this line alone, without the hint, even though --all was not passed.
  EXPECT_EQ(result.stdout_text, "No plans were found\n");
}

TEST_F(ShowTest, DescribesOnePlanWithDefaultsAndOptionalParameters) {
  // A parameter is optional when it has a default_value or an Optional type. Zone's default is the
  // empty string, which still makes it optional but prints no Default line. Arch has no type, so
  // its line ends after the name.
  service_.AddPlan(
      "deploy", Json{{"description", "Roll out a release"},
                     {"parameters",
                      {{"version", {{"type", "String"}}},
                       {"retries", {{"type", "Integer"}, {"default_value", "3"}}},
                       {"notify", {{"type", "Optional[Boolean]"}, {"description", "Send a mail"}}},
                       {"Zone", {{"type", "String"}, {"default_value", ""}}},
                       {"Arch", Json::object()}}}});
  const auto result = Run({"show", "deploy", "ignored"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  // Required parameters come before optional ones, each group in byte order, where capitals
  // precede small letters: Arch, version, then Zone, notify, retries. The extra word "ignored"
  // leaves no trace in the output.
  EXPECT_EQ(result.stdout_text,
            "\n"
            "deploy - Roll out a release\n"
            "\n"
            "USAGE:\n"
            "$ corvane plan run deploy Arch=<value> version=<value> [Zone=<value>] "
            "[notify=<value>] [retries=<value>]\n"
            "\n"
            "PARAMETERS:\n"
            "- \033[0;32mArch\033[0m\n"
            "- \033[0;32mversion\033[0m : String\n"
            "- \033[0;32mZone\033[0m : String\n"
            "- \033[0;32mnotify\033[0m : Optional[Boolean]\n"
            "    Send a mail\n"
            "- \033[0;32mretries\033[0m : Integer\n"
            "    Default: 3\n");
  const auto requests = service_.Requests();
  // Must be an ASSERT, since the next line indexes the second request.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].path, "/quorvant/v1/plans/deploy");

  const auto plain = Run({"show", "deploy", "--no-color"});
  EXPECT_NE(plain.stdout_text.find("- retries : Integer\n    Default: 3\n"), std::string::npos)
      << plain.stdout_text;
}

TEST_F(ShowTest, UndocumentedAndEmptyParameters) {
  // A null parameters value means undocumented: the usage ends in "[parameters]". An empty object
  // means that none are accepted, so the usage ends at the plan name. The missing description is
  // what brings the notice at the top.
  service_.AddPlan("bare", Json{{"parameters", nullptr}});
  service_.AddPlan("none", Json{{"description", "Nothing to set"}, {"parameters", Json::object()}});
  const auto bare = Run({"show", "bare"});
  ASSERT_TRUE(bare.Exited(0)) << bare.Describe();
  EXPECT_EQ(bare.stdout_text,
            "Notice: documentation for this plan is limited\n"
            "\n"
            "bare\n"
            "\n"
            "USAGE:\n"
            "$ corvane plan run bare [parameters]\n"
            "\n"
            "PARAMETERS:\n"
            "No parameters are documented for this plan\n");
  const auto none = Run({"show", "none"});
  ASSERT_TRUE(none.Exited(0)) << none.Describe();
  EXPECT_EQ(none.stdout_text,
            "\nnone - Nothing to set\n\nUSAGE:\n$ corvane plan run none\n\nPARAMETERS:\n"
            "This plan does not accept any parameters\n");
}

TEST_F(ShowTest, UnknownPlanIsNotFound) {
  // The names differ only in the case of the first letter, so this also shows that lookup is
  // case-sensitive. The message belongs on stdout, and stderr stays empty despite status 1.
  service_.AddPlan("Deploy", Json::object());
  const auto result = Run({"show", "deploy", "-e", "dev"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  EXPECT_EQ(result.stdout_text, "Could not find the deploy plan in the dev environment\n");
  EXPECT_EQ(result.stderr_text, "");
}

TEST_F(ShowTest, MalformedParameterEndsTheShowWithOne) {
  // Parameter p is a string where an object is expected. Only the status and stderr are checked,
  // not what reached stdout.
  service_.AddPlan("odd", Json{{"parameters", {{"p", "text"}}}});
  const auto result = Run({"show", "odd", "--no-color"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  EXPECT_EQ(result.stderr_text, "not an object\n");
}

}  // namespace
}  // namespace corvane_plan_test
