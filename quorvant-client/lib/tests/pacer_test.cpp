/*
 * Checks how long Pacer waits between polls and what it draws meanwhile, without any real
 * sleeping. Each wait passes the current delay to an injected sleep function and then doubles it
 * up to a ceiling. In script mode the delay is slept in one piece; otherwise it is split over the
 * four frames of a spinner.
 */
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvant_client/job_following.hpp"

namespace DeployerClient::Jobs {
namespace {

using std::chrono::milliseconds;

// Records every wait instead of sleeping.
struct SleepLog {
  std::vector<milliseconds> waits;
  // The returned function keeps a pointer to this log, so the log must outlive the Pacer that uses
  // it.
  Util::Sleep sleep() {
    return [this](milliseconds duration) { waits.push_back(duration); };
  }
};

TEST(PacerTest, DelaysDoubleUpToTheCeilingAndStayThere) {
  struct Case {
    PollingDelays delays;
    std::vector<milliseconds> waits;
  };
  // With the default delays 800 ms would double to 1600 and is cut to 1000. In the second case 20
  // doubles to 40 and is cut to 25.
  for (const auto& [delays, waits] : {
           Case{{},
                {milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800),
                 milliseconds(1000), milliseconds(1000)}},
           Case{{milliseconds(10), milliseconds(25)},
                {milliseconds(10), milliseconds(20), milliseconds(25), milliseconds(25)}},
           // A first delay above the ceiling is never shortened.
           Case{{milliseconds(50), milliseconds(30)}, {milliseconds(50), milliseconds(50)}},
       }) {
    SleepLog log;
    Pacer pacer(true, delays, log.sleep());
    std::ostringstream out;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      // Read before wait, since wait moves on to the next delay.
      EXPECT_EQ(pacer.delay(), waits[i]);
      pacer.wait(out);
    }
    EXPECT_EQ(log.waits, waits);
    EXPECT_EQ(out.str(), "") << "script mode draws no spinner";
  }
}

TEST(PacerTest, OutsideScriptModeTheSpinnerSpendsTheWait) {
  const std::string frames = "/\r-\r\\\r|\r";
  SleepLog log;
  Pacer pacer(false, {milliseconds(100), milliseconds(150)}, log.sleep());
  std::ostringstream out;
  pacer.wait(out);
  EXPECT_EQ(out.str(), frames);
  std::ostringstream printed;
  Task::Run::DefaultJobPrinter printer(printed, Color(false));
  pacer.wait(printer);
  EXPECT_EQ(printed.str(), frames);
  // The first wait of 100 ms gives four sleeps of 25. The second is capped at 150, and 150 / 4 in
  // whole milliseconds is 37.
  const std::vector<milliseconds> quarters{milliseconds(25), milliseconds(25), milliseconds(25),
                                           milliseconds(25), milliseconds(37), milliseconds(37),
                                           milliseconds(37), milliseconds(37)};
  EXPECT_EQ(log.waits, quarters);

  // The JSON printer shows nothing of the spinner, but the wait still passes.
  std::ostringstream json_out;
  Task::Run::JsonJobPrinter json_printer(json_out);
  pacer.wait(json_printer);
  EXPECT_EQ(json_out.str(), "");
  // Four more sleeps on top of the eight before.
  EXPECT_EQ(log.waits.size(), 12u);
}

}  // namespace
}  // namespace DeployerClient::Jobs
