/*
 * Checks what SpyLogger records and how tests query it. Entries logged through a child made with
 * WithField and WithError land in the parent's record, a minimum level filters what is kept, and
 * WaitFor sees entries written by other threads.
 */
#include "testsupport/spy_logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testsupport/matchers.hpp"

namespace testsupport {
namespace {

using common::logger::Level;
using std::chrono::milliseconds;

TEST(SpyLoggerTest, KeepsEntriesWithFieldsAndErrors) {
  auto log = std::make_shared<SpyLogger>();
  auto child = log->WithField("service", "bridge")->WithError(common::Error("stale"));
  child->Info("started", "server", "port", 8443, "tls", true);
  log->Error("send failed", common::Error("context canceled"), "sse", "attempt", 3);
  log->Debug("odd", "m", "lonely");

  std::vector<LogEntry> entries = log->Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, Level::kInfo);
  EXPECT_EQ(entries[0].module, "server");
  // Comparing the dumped text also pins the order: fields bound to the child come first, then
  // those of the call.
  EXPECT_EQ(entries[0].fields.dump(),
            R"({"service":"bridge","error":"stale","port":8443,"tls":true})");
  // The bound error appears as a field only; the next entry shows the error member filled from the
  // argument of Error.
  EXPECT_FALSE(entries[0].error);

  std::optional<LogEntry> failed = log->Find("send failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, Level::kError);
  EXPECT_THAT(failed->error, HasErrorText("context canceled"));
  EXPECT_EQ(failed->fields["attempt"], 3);

  EXPECT_EQ(log->Find("odd")->fields["error"], "invalid number of fields");
  EXPECT_EQ(log->Count("started"), 1u);
  EXPECT_FALSE(log->Find("never"));
  log->Clear();
  EXPECT_TRUE(log->Entries().empty());
}

TEST(SpyLoggerTest, MinimumLevelDropsLowerEntriesButKeepsFatal) {
  auto log = std::make_shared<SpyLogger>(Level::kWarn);
  log->Info("quiet", "m");
  log->Warn("loud", "m");
  log->Fatal("end", std::nullopt, "m");
  ASSERT_EQ(log->Entries().size(), 2u);
  EXPECT_FALSE(log->Find("quiet"));
  EXPECT_EQ(log->Find("end")->level, Level::kFatal);
}

TEST(SpyLoggerTest, WaitForWakesOnAnEntryFromAnotherThread) {
  auto log = std::make_shared<SpyLogger>();
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([log, i] {
      for (int n = 0; n < 100; ++n) log->Info("tick", "w", "writer", i);
      if (i == 3) log->Info("done", "w");
    });
  }
  std::optional<LogEntry> done = log->WaitFor("done", std::chrono::seconds(10));
  // Join before asserting: a failed ASSERT_TRUE returns, and destroying a joinable thread calls
  // std::terminate.
  for (auto& t : writers) t.join();
  ASSERT_TRUE(done);
  // 4 writers times 100 ticks. The count is final only after the joins, as writer 3 can log done
  // while others still run.
  EXPECT_EQ(log->Count("tick"), 400u);
  EXPECT_FALSE(log->WaitFor("never", milliseconds(10)));
  // A zero timeout still finds an entry that is already recorded.
  auto second =
      log->WaitFor([](const LogEntry& e) { return e.message == "tick" && e.fields["writer"] == 2; },
                   milliseconds(0));
  ASSERT_TRUE(second);
}

}  // namespace
}  // namespace testsupport
