/*
 * Keeps log entries in memory so that tests can look them up, count them or wait for one. Loggers
 * derived through WithError, WithField and WithFields have their own bound fields but share one
 * Store, so an entry logged through one is seen through all. The store's mutex guards the list,
 * and Log wakes waiters after adding to it. Entries are archived as JSON lines on Clear and when
 * the store's last owner goes away.
 */
#include "testsupport/spy_logger.hpp"

#include <algorithm>
#include <utility>

#include "testsupport/log_archive.hpp"

namespace testsupport {

namespace {

bool HasMessage(const LogEntry& e, std::string_view message) { return e.message == message; }

// The entries as log lines, for the test that looks for leaked secrets.
void Keep(const std::vector<LogEntry>& entries) {
  std::string text;
  for (const auto& e : entries) {
    nlohmann::ordered_json line = {{"message", e.message}, {"module", e.module}};
    if (e.error) line["error"] = e.error->Text();
    line["fields"] = e.fields;
    // Indent -1 keeps each entry on one line. Invalid UTF-8 is replaced, because dump would
    // otherwise throw, and this also runs in a destructor.
    text += line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '\n';
  }
  ArchiveOutput("spy-logger", text);
}

}  // namespace

// Needs no lock: when the last shared pointer goes, no logger can reach the store.
SpyLogger::Store::~Store() { Keep(entries); }

SpyLogger::SpyLogger(Level min_level)
    : SpyLogger(std::make_shared<Store>(), min_level, nlohmann::ordered_json::object()) {}

SpyLogger::SpyLogger(std::shared_ptr<Store> store, Level min_level, nlohmann::ordered_json bound)
    : store_(std::move(store)), min_level_(min_level), bound_(std::move(bound)) {}

// Returns a copy, which stays valid while other threads log or clear.
std::vector<LogEntry> SpyLogger::Entries() const {
  std::lock_guard lock(store_->mu);
  return store_->entries;
}

std::vector<LogEntry> SpyLogger::Entries(std::string_view message) const {
  std::lock_guard lock(store_->mu);
  std::vector<LogEntry> out;
  std::copy_if(store_->entries.begin(), store_->entries.end(), std::back_inserter(out),
               [message](const LogEntry& e) { return HasMessage(e, message); });
  return out;
}

std::optional<LogEntry> SpyLogger::Find(std::string_view message) const {
  return Find([message](const LogEntry& e) { return HasMessage(e, message); });
}

// Gives the first match in logging order. The predicate runs with the store locked, so it must not
// call back into a logger on the same store.
std::optional<LogEntry> SpyLogger::Find(const Predicate& pred) const {
  std::lock_guard lock(store_->mu);
  auto it = std::find_if(store_->entries.begin(), store_->entries.end(), pred);
  if (it == store_->entries.end()) return std::nullopt;
  return *it;
}

std::size_t SpyLogger::Count(std::string_view message) const {
  std::lock_guard lock(store_->mu);
  return static_cast<std::size_t>(
      std::count_if(store_->entries.begin(), store_->entries.end(),
                    [message](const LogEntry& e) { return HasMessage(e, message); }));
}

std::optional<LogEntry> SpyLogger::WaitFor(std::string_view message,
                                           std::chrono::milliseconds timeout) const {
  return WaitFor([message](const LogEntry& e) { return HasMessage(e, message); }, timeout);
}

// Entries logged before the call count too, since the condition is checked before the first wait.
// A timeout gives an empty result.
std::optional<LogEntry> SpyLogger::WaitFor(const Predicate& pred,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(store_->mu);
  std::optional<LogEntry> found;
  store_->changed.wait_for(lock, timeout, [this, &pred, &found] {
    auto it = std::find_if(store_->entries.begin(), store_->entries.end(), pred);
    // Copied while the lock is held, as a later entry may move the list's storage.
    if (it != store_->entries.end()) found = *it;
    return found.has_value();
  });
  return found;
}

// Archiving and clearing share one lock, so an entry logged meanwhile can't vanish unarchived.
void SpyLogger::Clear() {
  std::lock_guard lock(store_->mu);
  Keep(store_->entries);
  store_->entries.clear();
}

std::shared_ptr<common::logger::Interface> SpyLogger::WithError(
    const std::optional<common::Error>& err) const {
  // Works on a copy, so the logger it is called on keeps its fields. Without an error, an "error"
  // bound earlier stays.
  nlohmann::ordered_json bound = bound_;
  if (err) bound["error"] = err->Text();
  return std::shared_ptr<SpyLogger>(new SpyLogger(store_, min_level_, std::move(bound)));
}

std::shared_ptr<common::logger::Interface> SpyLogger::WithField(
    std::string_view key, const common::logger::Value& value) const {
  nlohmann::ordered_json bound = bound_;
  // Binding a key again replaces its earlier value in the new logger.
  bound[std::string(key)] = value.Json();
  return std::shared_ptr<SpyLogger>(new SpyLogger(store_, min_level_, std::move(bound)));
}

std::shared_ptr<common::logger::Interface> SpyLogger::WithFields(
    const std::map<std::string, common::logger::Value>& fields) const {
  nlohmann::ordered_json bound = bound_;
  for (const auto& [k, v] : fields) bound[k] = v.Json();
  return std::shared_ptr<SpyLogger>(new SpyLogger(store_, min_level_, std::move(bound)));
}

void SpyLogger::Log(const common::logger::Entry& entry) {
  LogEntry e;
  e.level = entry.level;
  e.audit = entry.audit;
  e.message = std::string(entry.message);
  e.module = std::string(entry.module);
  // Bound fields go in first, so a field of the same name given in the call replaces them.
  e.fields = bound_;
  if (entry.fields.size() % 2 != 0) {
    // As the real logger writes a call with a key but no value.
    e.fields["error"] = "invalid number of fields";
    nlohmann::ordered_json raw = nlohmann::ordered_json::array();
    for (const auto& v : entry.fields) raw.push_back(v.Json());
    e.fields["fields"] = std::move(raw);
  } else {
    // Keys and values alternate: "id", 7, "ok", true gives id 7 and ok true. A pair whose key
    // isn't text is dropped.
    for (std::size_t i = 0; i < entry.fields.size(); i += 2) {
      if (!entry.fields[i].IsText()) continue;
      e.fields[entry.fields[i].Json().get<std::string>()] = entry.fields[i + 1].Json();
    }
  }
  if (entry.error != nullptr) e.error = *entry.error;
  {
    std::lock_guard lock(store_->mu);
    store_->entries.push_back(std::move(e));
  }
  store_->changed.notify_all();
}

}  // namespace testsupport
