#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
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

// Entries in slots found through an open-addressing hash table, plus an index
// ordered by deadline, so that pruning takes only what has expired and
// Register costs O(log n). The table keeps each id's hash beside its slot
// number, so removing a known slot reads no other entry; freed slots are
// reused with their string buffers. Both keep Register close to flat when
// the entries no longer fit in the caches.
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
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct Ref {
    std::uint32_t slot;
    std::uint64_t hash;
  };
  using Deadlines = std::multimap<TimePoint, Ref>;
  struct Slot {
    Entry entry;
    Deadlines::iterator deadline;
    bool used = false;
  };
  struct Bucket {
    std::uint64_t hash = 0;
    std::uint32_t slot = kEmpty;
  };

  [[nodiscard]] static std::uint64_t Hash(const std::string& id);
  // Table position of id, or npos.
  [[nodiscard]] std::size_t FindLocked(const std::string& id, std::uint64_t hash) const;
  [[nodiscard]] std::size_t FindSlotLocked(std::uint32_t slot, std::uint64_t hash) const;
  void EraseBucketLocked(std::size_t pos);
  void InsertBucketLocked(std::uint64_t hash, std::uint32_t slot);
  void RemoveLocked(std::size_t pos);
  void PruneLocked(TimePoint now);
  void StoreLocked(const Entry& entry, std::uint64_t hash, std::size_t pos);
  void PrefetchLocked(std::uint64_t hash) const;

  Clock clock_;
  mutable std::shared_mutex mu_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::vector<Bucket> table_;  // power-of-two size, at most half full
  std::size_t size_ = 0;
  Deadlines deadlines_;
};

[[nodiscard]] std::shared_ptr<InMemoryRegistry> NewInMemoryRegistry(Clock clock = {});

}  // namespace common::registry
