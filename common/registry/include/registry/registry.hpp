#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace common::registry {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// One in-flight event.
struct Entry {
  std::string ID;
  TimePoint NotAfter;
  std::string Checksum;  // lower-case hex SHA-256 of the data, or empty

  friend bool operator==(const Entry&, const Entry&) = default;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual void Delete(const std::string& id) = 0;
  [[nodiscard]] virtual std::optional<Entry> Get(const std::string& id) const = 0;
  [[nodiscard]] virtual std::size_t Len() const = 0;
  [[nodiscard]] virtual std::vector<Entry> List() const = 0;
  // Stores the entry, replacing one with the same id, after removing the
  // entries whose deadline lies strictly before now.
  virtual void Register(const Entry& entry) = 0;
  // As Register, but when the id is present (after the pruning) nothing is
  // stored and the present entry is returned: a check and insert in one step.
  [[nodiscard]] virtual std::optional<Entry> RegisterIfAbsent(const Entry& entry) = 0;
};

// Entries in a hash map plus an index ordered by deadline, so that pruning
// takes only what has expired and Register costs O(log n).
class InMemoryRegistry final : public Registry {
 public:
  explicit InMemoryRegistry(Clock clock = {});

  void Delete(const std::string& id) override;
  [[nodiscard]] std::optional<Entry> Get(const std::string& id) const override;
  [[nodiscard]] std::size_t Len() const override;
  [[nodiscard]] std::vector<Entry> List() const override;
  void Register(const Entry& entry) override;
  [[nodiscard]] std::optional<Entry> RegisterIfAbsent(const Entry& entry) override;

 private:
  using Deadlines = std::multimap<TimePoint, std::string>;
  struct Slot {
    Entry entry;
    Deadlines::iterator deadline;
  };

  void PruneLocked(TimePoint now);
  void StoreLocked(const Entry& entry);

  Clock clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Slot> entries_;
  Deadlines deadlines_;
};

[[nodiscard]] std::shared_ptr<InMemoryRegistry> NewInMemoryRegistry(Clock clock = {});

}  // namespace common::registry
