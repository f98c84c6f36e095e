/*
 * Pins the exact text the logger writes and how loggers share a level, derive children, open files
 * and report failures. The fixture tests write to a MemoryWriter under a fixed clock, so whole
 * lines can be compared. The NewLogger tests use real files, standard output and a device that
 * refuses writes, and therefore check only the parts around the time. Time zone and log level are
 * state of the whole process: SetUp resets the first, and a test gets the second by making its own
 * logger.
 */
#include "common/logger/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "testsupport/matchers.hpp"
#include "testsupport/temp_dir.hpp"

namespace common::logger {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-01-02T03:04:05.12Z
system_clock::time_point FixedTime() {
  // sys_days is midnight UTC, so the instant does not depend on TZ. The 120ms end in a zero on
  // purpose of the format: .120 has to come out as .12.
  std::chrono::sys_days day = std::chrono::year{2026} / std::chrono::January / 2;
  return system_clock::time_point(day) + 3h + 4min + 5s + 120ms;
}

class LoggerTest : public ::testing::Test {
 protected:
  // One test below switches TZ to another zone and leaves it there. Without this reset, a fixture
  // test run after it in the same process would print +01:00 where Z is expected.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Making a logger also sets the level of the loggers made before it, so the order of Make calls
  // matters in a test that holds two.
  std::shared_ptr<Logger> Make(std::string_view level, std::shared_ptr<MemoryWriter> out) {
    return NewLoggerTo(level, "hv-bridge", std::move(out), Options{FixedTime});
  }
  std::shared_ptr<MemoryWriter> out_ = std::make_shared<MemoryWriter>();
};

// Matching ignores case but nothing else: "warning" is no alias and " debug" is not trimmed.
// Unknown names and the empty one fall back to info instead of failing.
TEST(GetLogLevelTest, Names) {
  struct Case {
    std::string_view name;
    Level want;
  } cases[] = {
      {"trace", Level::kTrace},  {"debug", Level::kDebug}, {"info", Level::kInfo},
      {"warn", Level::kWarn},    {"WARN", Level::kWarn},   {"Warn", Level::kWarn},
      {"error", Level::kError},  {"fatal", Level::kFatal}, {"panic", Level::kPanic},
      {"warning", Level::kInfo}, {" debug", Level::kInfo}, {"", Level::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(GetLogLevel(c.name), c.want) << c.name;
}

// The order in a line is level, service, module, the fields sorted by key, the error, the time and
// the message. That is why "addr" precedes "port" although it was passed second, and why "error"
// follows "path".
TEST_F(LoggerTest, LineLayout) {
  auto log = Make("trace", out_);
  const std::string t = R"("time":"2026-01-02T03:04:05.12Z")";
  log->Info("listening", "lifecycle", "port", 8443, "addr", "0.0.0.0");
  // A key that is not a string is dropped together with its value, here 42 and "skipped"; the pair
  // after it survives.
  log->Info("x", "m", 42, "skipped", "kept", true);
  // An odd number of arguments cannot be paired, so the line carries an error and the leftovers
  // under "fields", and the message is still written.
  log->Info("x", "m", "lonely");
  // std::nullopt as the error leaves the "error" member out altogether; the next call shows it
  // present.
  log->Error("failed", std::nullopt, "tls", "path", "/a");
  log->Error("failed", common::Error("boom"), "tls", "path", "/a");
  // An empty message leaves out the "message" member, so the line ends with the time.
  log->Warn("", "sse");
  log->Audit("login", "access", "user", "bob");
  // A repeated key is written once, with the last value.
  log->Debug("d", "m", "k", 1, "k", 2);
  log->Trace("t", "m", "q", "a\"b\n\x01");
  EXPECT_EQ(
      out_->Lines(),
      (std::vector<std::string>{
          R"({"level":"info","service":"hv-bridge","module":"lifecycle","addr":"0.0.0.0","port":8443,)" +
              t + R"(,"message":"listening"})",
          R"({"level":"info","service":"hv-bridge","module":"m","kept":true,)" + t +
              R"(,"message":"x"})",
          R"({"level":"info","service":"hv-bridge","module":"m","error":"invalid number of fields","fields":["lonely"],)" +
              t + R"(,"message":"x"})",
          R"({"level":"error","service":"hv-bridge","module":"tls","path":"/a",)" + t +
              R"(,"message":"failed"})",
          R"({"level":"error","service":"hv-bridge","module":"tls","path":"/a","error":"boom",)" +
              t + R"(,"message":"failed"})",
          R"({"level":"warn","service":"hv-bridge","module":"sse",)" + t + "}",
          R"({"level":"info","service":"hv-bridge","module":"access","type":"audit","user":"bob",)" +
              t + R"(,"message":"login"})",
          R"({"level":"debug","service":"hv-bridge","module":"m","k":2,)" + t +
              R"(,"message":"d"})",
          R"({"level":"trace","service":"hv-bridge","module":"m","q":"a\"b\n\u0001",)" + t +
              R"(,"message":"t"})",
      }));
}

TEST_F(LoggerTest, LogFieldsTakesARunTimeList) {
  auto log = Make("info", out_);
  // The list is unsorted, yet "a" comes out before "b", as with the variadic calls.
  log->LogFields(Level::kWarn, "w", "m", {"b", 1, "a", "x"});
  // Below the info level, so the expected output holds two lines for three calls.
  log->LogFields(Level::kDebug, "suppressed", "m", {"a", 1});
  log->LogFields(Level::kError, "e", "m", {}, common::Error("boom"));
  const std::string t = R"("time":"2026-01-02T03:04:05.12Z")";
  EXPECT_EQ(out_->Lines(),
            (std::vector<std::string>{
                R"({"level":"warn","service":"hv-bridge","module":"m","a":"x","b":1,)" + t +
                    R"(,"message":"w"})",
                R"({"level":"error","service":"hv-bridge","module":"m","error":"boom",)" + t +
                    R"(,"message":"e"})",
            }));
}

TEST_F(LoggerTest, ValueForms) {
  auto log = Make("info", out_);
  // As a field value an empty optional is written as null, unlike an empty error argument, which
  // is omitted.
  std::optional<common::Error> none;
  // The letter prefixes keep the sorted output in the order of the arguments. 2000 / 1000.0 is the
  // double 2.0 and prints as 2; 120ms + 380ms gives .5; the lone byte ff is not UTF-8 and becomes
  // U+FFFD, the bytes ef bf bd.
  log->Info("", "m", "a_whole", 2000 / 1000.0, "b_frac", 1234 / 1000.0, "c_err", common::Error("e"),
            "d_none", none, "e_dur", std::chrono::seconds(90), "f_time", FixedTime() + 380ms,
            "g_map", std::map<std::string, int>{{"z", 1}, {"a", 2}}, "h_list",
            std::vector<std::string>{"x", "y"}, "i_neg", -7, "j_big", 1e21, "k_bad",
            std::string("\xff"));
  ASSERT_EQ(out_->Lines().size(), 1u);
  EXPECT_EQ(out_->Lines()[0],
            R"({"level":"info","service":"hv-bridge","module":"m","a_whole":2,"b_frac":1.234,)"
            R"("c_err":"e","d_none":null,"e_dur":"1m30s","f_time":"2026-01-02T03:04:05.5Z",)"
            R"("g_map":{"a":2,"z":1},"h_list":["x","y"],"i_neg":-7,"j_big":1e+21,)"
            "\"k_bad\":\"\xef\xbf\xbd\",\"time\":\"2026-01-02T03:04:05.12Z\"}");
}

TEST_F(LoggerTest, TimeUsesLocalOffsetAndTrimsZeros) {
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  struct Case {
    system_clock::time_point at;
    std::string want;
  } cases[] = {
      {FixedTime() - 120ms, "2026-01-02T04:04:05+01:00"},
      {FixedTime() + 1ns - 120ms, "2026-01-02T04:04:05.000000001+01:00"},
      {FixedTime(), "2026-01-02T04:04:05.12+01:00"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<MemoryWriter>();
    // The clock reads c by reference, so it may be called only while cases is alive.
    auto log = NewLoggerTo("info", "s", out, Options{[&] { return c.at; }});
    log->Info("", "m");
    EXPECT_EQ(out->Lines().at(0),
              R"({"level":"info","service":"s","module":"m","time":")" + c.want + "\"}");
  }
}

// At level error the info, warn and debug calls leave nothing, so one line is expected. Making a
// second logger at debug then opens the first one too, and its debug line still goes to its own
// writer.
TEST_F(LoggerTest, LevelIsProcessWideAndLastLoggerWins) {
  auto first = Make("error", out_);
  first->Info("i", "m");
  first->Warn("w", "m");
  first->Debug("d", "m");
  first->Error("e", std::nullopt, "m");
  ASSERT_EQ(out_->Lines().size(), 1u);
  EXPECT_NE(out_->Lines()[0].find(R"("level":"error")"), std::string::npos);

  auto other = std::make_shared<MemoryWriter>();
  auto second = Make("debug", other);
  first->Debug("d", "m");
  ASSERT_EQ(out_->Lines().size(), 2u);
  EXPECT_NE(out_->Lines()[1].find(R"("level":"debug")"), std::string::npos);
}

TEST_F(LoggerTest, ChildLoggers) {
  auto parent = Make("info", out_);
  auto child = parent->WithField("event_id", "e1");
  // Fields of one WithFields call are sorted among themselves, but the groups keep the order of
  // the calls: event_id, then adapter and worker, then the error. WithError(std::nullopt) keeps
  // the earlier cause.
  auto grandchild = child->WithFields({{"worker", 3}, {"adapter", "a"}})
                        ->WithError(common::Error("cause"))
                        ->WithError(std::nullopt);
  child->Info("c", "worker");
  grandchild->Info("g", "worker", "n", 1);
  // Logged last to show that deriving children left the parent without their fields.
  parent->Info("p", "worker");
  const std::string t = R"("time":"2026-01-02T03:04:05.12Z")";
  EXPECT_EQ(
      out_->Lines(),
      (std::vector<std::string>{
          R"({"level":"info","service":"hv-bridge","event_id":"e1","module":"worker",)" + t +
              R"(,"message":"c"})",
          R"({"level":"info","service":"hv-bridge","event_id":"e1","adapter":"a","worker":3,"error":"cause","module":"worker","n":1,)" +
              t + R"(,"message":"g"})",
          R"({"level":"info","service":"hv-bridge","module":"worker",)" + t + R"(,"message":"p"})",
      }));
}

TEST(LoggerDeathTest, FatalEndsTheProcessEvenWhenSuppressed) {
  testsupport::TempDir dir;
  auto path = (dir / "f.log").string();
  // The statement runs in a child process, so exiting there does not end the test program. At
  // level panic the fatal line is suppressed, but the exit with code 1 still happens.
  EXPECT_EXIT(
      {
        auto log = NewLogger("panic", "s", path);
        log.value()->Fatal("bye", common::Error("x"), "lifecycle");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(testsupport::ReadFile(path), "");
  EXPECT_EXIT(
      {
        auto log = NewLogger("info", "s", path);
        log.value()->Fatal("bye", common::Error("x"), "lifecycle");
      },
      ::testing::ExitedWithCode(1), "");
  auto text = testsupport::ReadFile(path);
  // rfind from position 0 can match only at the start, which makes it a prefix test. The time
  // comes later in the line and is not compared.
  EXPECT_EQ(text.rfind(R"({"level":"fatal","service":"s","module":"lifecycle","error":"x",)", 0),
            0u)
      << text;
}

TEST(NewLoggerTest, CreatesDirectoryAndAppends) {
  testsupport::TempDir dir;
  auto path = (dir / "a/b/svc.log").string();
  testsupport::WriteFile(dir.Path() / "keep.log", "");
  {
    auto log = NewLogger("info", "svc", path);
    ASSERT_THAT(log, testsupport::IsOk());
    (*log)->Info("one", "m");
  }
  {
    // Opens the file a second time; truncating it here would lose "one" and leave one newline
    // instead of two.
    auto log = NewLogger("info", "svc", path);
    ASSERT_THAT(log, testsupport::IsOk());
    (*log)->Info("two", "m");
  }
  auto text = testsupport::ReadFile(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find("\"one\""), std::string::npos);
  EXPECT_NE(text.find("\"two\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 077, for example, the expected mode is 0644 & ~077 = 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST(NewLoggerTest, Failures) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.Path() / "plain", "", 0644);
  // A regular file stands where a directory is needed, so making the directory fails before the
  // log file is opened; the error names the directory, not the log.
  auto under_file = NewLogger("info", "s", (dir / "plain/x.log").string());
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().Text(), "mkdir " + (dir / "plain").string() + ": not a directory");
  auto is_dir = NewLogger("info", "s", dir.Path().string());
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error().Text(), "open " + dir.Path().string() + ": is a directory");
}

TEST(NewLoggerTest, BlankPathWritesToStandardOutput) {
  ::testing::internal::CaptureStdout();
  auto log = NewLogger("info", "svc", "  ");
  ASSERT_THAT(log, testsupport::IsOk());
  (*log)->Info("hello", "m");
  auto text = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(text.rfind(R"({"level":"info","service":"svc","module":"m","time":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"("message":"hello"})"), std::string::npos);
}

TEST(NewLoggerTest, FailedWriteIsANoticeOnStandardError) {
  // Linux lets /dev/full be opened but fails writes to it with ENOSPC. NewLogger therefore
  // succeeds, and the failure shows only when Info writes.
  auto log = NewLogger("info", "s", "/dev/full");
  ASSERT_THAT(log, testsupport::IsOk());
  ::testing::internal::CaptureStderr();
  (*log)->Info("lost", "m");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "logger: failed to write entry: no space left on device\n");
}

TEST(NewLoggerTest, ConcurrentWritersKeepLinesWhole) {
  testsupport::TempDir dir;
  auto path = (dir / "c.log").string();
  auto a = NewLogger("info", "s", path);
  // A second logger on the same path, so lines must stay whole between two loggers and not just
  // between threads sharing one.
  auto b = NewLogger("info", "s", path);
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<std::thread> threads;
  const std::string padding(500, 'x');
  for (int t = 0; t < 8; ++t) {
    auto log = t % 2 == 0 ? *a : *b;
    // log and t are copied because they change with the iteration; padding can be a reference
    // because the threads are joined before it goes away.
    threads.emplace_back([log, t, &padding] {
      for (int i = 0; i < 200; ++i) log->Info("line", "m", "t", t, "i", i, "pad", padding);
    });
  }
  for (auto& th : threads) th.join();
  auto text = testsupport::ReadFile(path);
  std::size_t lines = 0, start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // Must stop the test: with npos, end + 1 wraps to 0 and the loop would start over forever.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(nlohmann::json::accept(text.substr(start, end - start)));
    start = end + 1;
    ++lines;
  }
  // 8 threads with 200 lines apiece.
  EXPECT_EQ(lines, 1600u);
}

}  // namespace
}  // namespace common::logger
