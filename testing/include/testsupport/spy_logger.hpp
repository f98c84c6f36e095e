#pragma once

// A logger for tests: it keeps every entry instead of writing lines, and
// tests ask it what was logged. Safe to use from many threads at once.
//
//   auto log = std::make_shared<testsupport::SpyLogger>();
//   StartService(log);                       // takes common::logger::Interface
//   auto e = log->WaitFor("listening", 5s);  // an entry, or nullopt on timeout
//   ASSERT_TRUE(e);
//   EXPECT_EQ(e->fields["port"], 8443);
//   EXPECT_THAT(log->Find("send failed")->error, HasErrorText("context canceled"));
//
// Loggers made by WithField/WithFields/WithError record into the same spy, the
// fields they add come first in the entry's fields. Fatal entries are kept and
// return (the process does not end). Every level is kept unless the spy is
// made with a minimum level.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/logger.hpp"
#include "core/error.hpp"

namespace testsupport {

// One entry as the spy kept it.
struct LogEntry {
  common::logger::Level level = common::logger::Level::kInfo;
  bool audit = false;
  std::string message;
  std::string module;
  // Bound fields (WithField, WithError's "error") then the call's key/value
  // pairs, later keys replacing earlier ones; values as the logger encodes them.
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  std::optional<common::Error> error;  // the error of Error and Fatal calls
};

class SpyLogger final : public common::logger::Interface {
 public:
  using Level = common::logger::Level;
  using Predicate = std::function<bool(const LogEntry&)>;

  explicit SpyLogger(Level min_level = Level::kTrace);

  // Every entry so far, in the order they were logged.
  [[nodiscard]] std::vector<LogEntry> Entries() const;
  // Every entry with this message, in order.
  [[nodiscard]] std::vector<LogEntry> Entries(std::string_view message) const;
  // The first entry with this message / matching pred, if any.
  [[nodiscard]] std::optional<LogEntry> Find(std::string_view message) const;
  [[nodiscard]] std::optional<LogEntry> Find(const Predicate& pred) const;
  // How many entries have this message.
  [[nodiscard]] std::size_t Count(std::string_view message) const;
  // Waits until an entry with this message / matching pred has been logged
  // (including before the call); nullopt when timeout passes first.
  [[nodiscard]] std::optional<LogEntry> WaitFor(std::string_view message,
                                                std::chrono::milliseconds timeout) const;
  [[nodiscard]] std::optional<LogEntry> WaitFor(const Predicate& pred,
                                                std::chrono::milliseconds timeout) const;
  // Forgets every entry so far.
  void Clear();

  [[nodiscard]] std::shared_ptr<common::logger::Interface> WithError(
      const std::optional<common::Error>& err) const override;
  [[nodiscard]] std::shared_ptr<common::logger::Interface> WithField(
      std::string_view key, const common::logger::Value& value) const override;
  [[nodiscard]] std::shared_ptr<common::logger::Interface> WithFields(
      const std::map<std::string, common::logger::Value>& fields) const override;
  [[nodiscard]] bool Enabled(Level level) const override { return level >= min_level_; }
  void Log(const common::logger::Entry& entry) override;

 private:
  struct Store {
    // Keeps the entries in the test run's log archive (log_archive.hpp).
    ~Store();
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::vector<LogEntry> entries;
  };
  SpyLogger(std::shared_ptr<Store> store, Level min_level, nlohmann::ordered_json bound);

  std::shared_ptr<Store> store_;
  Level min_level_;
  nlohmann::ordered_json bound_;  // fields of WithField/WithFields/WithError
};

}  // namespace testsupport
