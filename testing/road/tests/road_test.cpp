// One command of each kind from the fake cloud through the real bridge and
// adapter to the fake platform and back.

#include "testsupport/road.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace std::chrono_literals;
using testsupport::Road;
using Json = nlohmann::ordered_json;

TEST(RoadTest, AnInventoryQueryAndACapabilitiesQueryComeBackToTheCloud) {
  if (auto why = Road::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Road road;
  ASSERT_EQ(road.Start(), "");
  // Both queries go out before either reply is awaited. ReceivedFor matches replies by id, so the
  // order in which they arrive does not matter.
  ASSERT_TRUE(road.SendQuery("q-1"));
  ASSERT_TRUE(road.SendCapabilitiesQuery("c-1"));
  ASSERT_TRUE(road.WaitForReceived("q-1", 20s)) << road.Dump();
  ASSERT_TRUE(road.WaitForReceived("c-1", 20s)) << road.Dump();

  // The expected names are computed here from the same generator, so the comparison below holds
  // only if the platform serves this 300-node inventory and the query selects the RedHat family.
  std::set<std::string> redhat;
  for (const auto& n : testsupport::GenerateInventory(300)) {
    if (n.facts["os"]["family"] == "RedHat") redhat.insert(n.certname);
  }
  // With an empty expected set, a reply without rows would pass the comparison.
  ASSERT_FALSE(redhat.empty());
  const auto query = road.ReceivedFor("q-1");
  ASSERT_EQ(query.size(), 1U);
  EXPECT_TRUE(query[0].success) << query[0].body;
  EXPECT_TRUE(query[0].complete);
  EXPECT_EQ(query[0].operation, "query_corvanedb");
  std::set<std::string> rows;
  for (const auto& row : query[0].data["response"]) rows.insert(row.value("certname", ""));
  EXPECT_EQ(rows, redhat) << query[0].body;

  const auto caps = road.ReceivedFor("c-1");
  ASSERT_EQ(caps.size(), 1U);
  EXPECT_TRUE(caps[0].success) << caps[0].body;
  EXPECT_EQ(caps[0].operation, "capabilities_query");
  EXPECT_EQ(caps[0].data["metadata"]["version"], "2023.8.1");
  EXPECT_EQ(road.PlatformStatus().Count(), 1U);

  // Two in total, so the cloud got nothing beyond the two replies checked above.
  EXPECT_EQ(road.Received().size(), 2U);
  for (auto service : {Road::Service::kBridge, Road::Service::kAdapter}) {
    // Asserted before use, because end is dereferenced on the next line.
    const auto end = road.Stop(service);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->Exited(0)) << end->Describe();
  }
}

}  // namespace
