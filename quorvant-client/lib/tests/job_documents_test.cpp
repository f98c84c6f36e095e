/*
 * Parses literal JSON documents and checks what getNestedId and getJobState read from them, or
 * which container error they raise when a member is missing, empty or of the wrong type.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvant_client/job_following.hpp"

namespace DeployerClient::Jobs {
namespace {

using brakel::json_container::JsonContainer;

TEST(JobStateTest, LinksAndStatesAreReadFromTheDocuments) {
  EXPECT_EQ(
      getNestedId(JsonContainer(R"({"job": {"id": "https://h/jobs/1", "name": "1"}})"), "job"),
      "https://h/jobs/1");
  EXPECT_THROW(getNestedId(JsonContainer(R"({"job": {"name": "1"}})"), "job"),
               brakel::json_container::data_key_error);
  // The last entry decides: finished, stopped, running gives "running".
  EXPECT_EQ(
      getJobState(JsonContainer(
          R"({"status": [{"state": "finished"}, {"state": "stopped"}, {"state": "running"}]})")),
      "running");
  EXPECT_THROW(getJobState(JsonContainer(R"({"status": {"state": "running"}})")),
               brakel::json_container::data_type_error);
  EXPECT_THROW(getJobState(JsonContainer(R"({"status": [{"state": 1}]})")),
               brakel::json_container::data_type_error);
}

TEST(JobStateTest, EmptyStatusListIsAKeyError) {
  try {
    (void)getJobState(JsonContainer(R"({"status": []})"));
    // Reached only when nothing was thrown; the try block stands in for EXPECT_THROW because the
    // message is compared too.
    FAIL() << "no error";
  } catch (const brakel::json_container::data_key_error& e) {
    EXPECT_STREQ(e.what(), "the job document has an empty status list");
  }
}

}  // namespace
}  // namespace DeployerClient::Jobs
