// corvane task show: the list view and the one-task view.

#include <gtest/gtest.h>

#include "task_tool_test.hpp"

namespace corvane_task_test {
namespace {

// Expected only when the list is filtered, so the --all test leaves it out and a wrongly added
// hint fails there.
const std::string kFilteredHint =
    "Showing your permitted tasks. Use `corvane task show --all` to show all installed tasks.\n";
const std::string kClosingHint =
    "Use `corvane task show <task-name>` to view details and parameters for a specific task.\n";
// Follows the parameters in every usage line and comes before [--noop], so the tests insert it
// between the two.
const std::string kTargetHint = "<[--nodes, -n <node-names>] | [--query, -q <'query'>]>";

class ShowTest : public TaskToolTest {
 protected:
  // The tasks are added out of name order so that the tests can see the sorting. The flag says
  // whether the task is permitted: facts is not, so it may appear only with --all. The
  // descriptions cover three inputs: none, a text and an empty one.
  void AddCatalogue() {
    service_.AddTask("service", Json::object(), true);
    service_.AddTask("package", Json::object(), true, "Manage packages");
    service_.AddTask("facts", Json::object(), false, "");
  }
};

TEST_F(ShowTest, ListsPermittedTasksInNameOrder) {
  AddCatalogue();
  const auto result = Run({"show"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  // Each column is as wide as its longest entry plus three spaces: "package" takes 7 + 3 and
  // "Manage packages" 15 + 3. The last column is padded too, so every row is 28 characters long
  // and ends in spaces.
  EXPECT_EQ(result.stdout_text,
            "package   Manage packages   \n"
            "service                     \n"
            "\n" +
                kFilteredHint + kClosingHint);
  EXPECT_EQ(result.stderr_text, "");
  // Without -e no environment is sent, not even an empty one.
  EXPECT_EQ(service_.Requests().at(0).raw_query, "");
}

TEST_F(ShowTest, AllListsEveryTaskAndMarksThePermittedOnes) {
  AddCatalogue();
  const auto result = Run({"show", "--all", "-e", "dev"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  // The "(permitted)" mark belongs to the name and counts towards the column width: "package
  // (permitted)" has 19 characters, so descriptions begin after 22.
  EXPECT_EQ(result.stdout_text,
            "facts                 -                 \n"
            "package (permitted)   Manage packages   \n"
            "service (permitted)                     \n"
            "\n" +
                kClosingHint);
  // The query ends with an ampersand, and the comparison covers it.
  EXPECT_EQ(service_.Requests().at(0).raw_query, "environment=dev&");
}

TEST_F(ShowTest, EmptyCatalogueSaysSo) {
  const auto result = Run({"show"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  // Neither hint follows when there is nothing to list.
  EXPECT_EQ(result.stdout_text, "No tasks were found\n");
}

TEST_F(ShowTest, DescribesOneTaskWithItsUsageAndParameters) {
  // version is given before action, but action must come first in the output because it is
  // required, while an Optional type makes version appear in brackets. supports_noop is what adds
  // [--noop] to the usage line.
  service_.AddTask(
      "pkg",
      Json{{"description", "Manage packages"},
           {"supports_noop", true},
           {"parameters",
            {{"version", {{"type", "Optional[String]"}}},
             {"action", {{"type", "Enum[install, status]"}, {"description", "The operation"}}}}}});
  // A second argument after the task name changes nothing and is no error.
  const auto result = Run({"show", "pkg", "ignored"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  EXPECT_EQ(result.stdout_text,
            "\n"
            "pkg - Manage packages\n"
            "\n"
            "USAGE:\n"
            "$ corvane task run pkg action=<value> [version=<value>] " +
                kTargetHint +
                " [--noop]\n"
                "\n"
                "PARAMETERS:\n"
                "- \033[0;32maction\033[0m : Enum[install, status]\n"
                "    The operation\n"
                "- \033[0;32mversion\033[0m : Optional[String]\n");
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 2U);
  // The details come from a second request to the task's own URL, after the list has been read.
  EXPECT_EQ(requests[1].path, "/quorvant/v1/tasks/pkg");
}

TEST_F(ShowTest, OrdersRequiredFirstThenByteOrder) {
  // A parameter is optional only if its type begins with "Optional", case included:
  // "optional[String]" counts as required, and so does C, which has no type. Within each group
  // upper case sorts before lower case, which gives C, a, b; Z would come before a by its bytes
  // but is last because it is optional.
  service_.AddTask("t", Json{{"description", "d"},
                             {"parameters",
                              {{"b", {{"type", "String"}}},
                               {"Z", {{"type", "Optional[Integer]"}}},
                               {"a", {{"type", "optional[String]"}}},
                               {"C", Json::object()}}}});
  const auto result = Run({"show", "t", "--no-color"});
  ASSERT_TRUE(result.Exited(0)) << result.Describe();
  EXPECT_NE(result.stdout_text.find("$ corvane task run t C=<value> a=<value> b=<value> "
                                    "[Z=<value>] " +
                                    kTargetHint +
                                    "\n\nPARAMETERS:\n- C\n- a : optional[String]\n"
                                    "- b : String\n- Z : Optional[Integer]\n"),
            std::string::npos)
      << result.stdout_text;
}

TEST_F(ShowTest, UndocumentedAndEmptyParameters) {
  // Null and an empty object mean different things: null says that the parameters are undocumented
  // and puts [parameters] in the usage line, while the empty object says that the task takes none
  // and the usage line shows nothing.
  service_.AddTask("bare", Json{{"parameters", nullptr}});
  service_.AddTask("none", Json{{"description", "Nothing to set"}, {"parameters", Json::object()}});
  const auto bare = Run({"show", "bare"});
  ASSERT_TRUE(bare.Exited(0)) << bare.Describe();
  EXPECT_EQ(bare.stdout_text,
            "Notice: documentation for this task is limited\n"
            "\n"
            "bare\n"
            "\n"
            "USAGE:\n"
            "$ corvane task run bare [parameters] " +
                kTargetHint +
                "\n"
                "\n"
                "PARAMETERS:\n"
                "No parameters are documented for this task\n");
  const auto none = Run({"show", "none"});
  ASSERT_TRUE(none.Exited(0)) << none.Describe();
  EXPECT_EQ(none.stdout_text, "\nnone - Nothing to set\n\nUSAGE:\n$ corvane task run none " +
                                  kTargetHint +
                                  "\n\nPARAMETERS:\nThis task does not accept any parameters\n");
}

TEST_F(ShowTest, UnknownTaskIsNotFound) {
  // The names differ only in the case of the first letter, which proves that the lookup does not
  // fold case.
  service_.AddTask("Package", Json::object());
  const auto result = Run({"show", "package", "-e", "dev"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  // This message goes to stdout although the status is 1; stderr stays empty. The environment in
  // it is the one given with -e.
  EXPECT_EQ(result.stdout_text, "Could not find the package task in the dev environment\n");
  EXPECT_EQ(result.stderr_text, "");
}

TEST_F(ShowTest, ServiceErrorEndsTheShowInRed) {
  service_.Inject("GET", "/quorvant/v1/tasks",
                  {testsupport::RespondJSON(403, Json{{"kind", "denied"}, {"msg", "no"}})});
  const auto result = Run({"show"});
  ASSERT_TRUE(result.Exited(1)) << result.Describe();
  EXPECT_EQ(result.stdout_text, "");
  // An error of the service itself goes to stderr as "kind: msg", without a prefix naming the step
  // that failed.
  EXPECT_EQ(result.stderr_text, "\033[0;31mdenied: no\033[0m\n");
}

}  // namespace
}  // namespace corvane_task_test
