/*
 * Keeps in-flight entries by id and drops them once their deadline has passed. An id is hashed,
 * the hash leads to a bucket in the probe table, and the bucket gives the slot holding the entry;
 * an ordered index of deadlines refers back to slots for pruning. A stored entry has one bucket,
 * one used slot and one index node, and these change together under the exclusive lock, while
 * readers share it. Methods ending in Locked expect the caller to hold mu_. Expired entries leave
 * only when something is registered, so reads may still return them.
 */
#include "common/registry/registry.hpp"

#include <functional>
#include <mutex>
#include <string_view>

namespace common::registry {

namespace {
constexpr std::size_t kNpos = static_cast<std::size_t>(-1);
// Has to be a power of two: positions are computed as hash & (size - 1), and doubling keeps that
// valid.
constexpr std::size_t kInitialBuckets = 64;
}  // namespace

InMemoryRegistry::InMemoryRegistry(Clock clock)
    : clock_(std::move(clock)), table_(kInitialBuckets) {
  // An empty function would throw when called, so it is replaced by the system clock.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::uint64_t InMemoryRegistry::Hash(const std::string& id) {
  return std::hash<std::string_view>{}(id);
}

// Ends at the first empty bucket, which exists because the table is never more than half full. The
// stored hash is compared first, so an entry's string is read only when the full hashes agree.
std::size_t InMemoryRegistry::FindLocked(const std::string& id, std::uint64_t hash) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Bucket& b = table_[i];
    if (b.slot == kEmpty) return kNpos;
    if (b.hash == hash && slots_[b.slot].entry.ID == id) return i;
  }
}

// Slot numbers are unique in the table, so no id has to be compared; the hash only gives the
// starting point.
std::size_t InMemoryRegistry::FindSlotLocked(std::uint32_t slot, std::uint64_t hash) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    if (table_[i].slot == slot) return i;
    if (table_[i].slot == kEmpty) return kNpos;
  }
}

void InMemoryRegistry::PrefetchLocked(std::uint64_t hash) const {
  __builtin_prefetch(&table_[hash & (table_.size() - 1)]);
}

// Linear probing with backward shift: later buckets of the run move up into
// the gap unless that would put them before their home position.
void InMemoryRegistry::EraseBucketLocked(std::size_t pos) {
  const std::size_t mask = table_.size() - 1;
  std::size_t gap = pos;
  for (std::size_t j = (pos + 1) & mask; table_[j].slot != kEmpty; j = (j + 1) & mask) {
    std::size_t home = table_[j].hash & mask;
    // Distances are taken modulo the table size, so runs that wrap around work. With 64 buckets,
    // gap 63 and j 0, an entry with home 63 gives 1 >= 1 and moves; one with home 0 gives 0 >= 1
    // and stays, as lookups for it start at 0.
    if (((j - home) & mask) >= ((j - gap) & mask)) {
      table_[gap] = table_[j];
      gap = j;
    }
  }
  table_[gap] = Bucket{};
}

void InMemoryRegistry::InsertBucketLocked(std::uint64_t hash, std::uint32_t slot) {
  // Growth comes before the insert: with 64 buckets, the 33rd entry gives 66 > 64 and doubles the
  // table. Buckets are placed again from their stored hashes, without reading the entries.
  if ((size_ + 1) * 2 > table_.size()) {
    std::vector<Bucket> old(table_.size() * 2);
    old.swap(table_);
    const std::size_t mask = table_.size() - 1;
    for (const Bucket& b : old) {
      if (b.slot == kEmpty) continue;
      std::size_t i = b.hash & mask;
      while (table_[i].slot != kEmpty) i = (i + 1) & mask;
      table_[i] = b;
    }
  }
  const std::size_t mask = table_.size() - 1;
  std::size_t i = hash & mask;
  while (table_[i].slot != kEmpty) i = (i + 1) & mask;
  table_[i] = Bucket{hash, slot};
  ++size_;
}

// Removes the entry whose bucket is at pos. The slot keeps its string
// buffers for the next entry stored in it.
void InMemoryRegistry::RemoveLocked(std::size_t pos) {
  // Read first, because erasing the bucket overwrites this position.
  std::uint32_t slot = table_[pos].slot;
  EraseBucketLocked(pos);
  --size_;
  Slot& s = slots_[slot];
  deadlines_.erase(s.deadline);
  s.used = false;
  free_.push_back(slot);
}

void InMemoryRegistry::PruneLocked(TimePoint now) {
  // Strictly before now: an entry whose deadline is now stays.
  while (!deadlines_.empty() && deadlines_.begin()->first < now) {
    // A copy, since RemoveLocked erases the index node it comes from.
    Ref ref = deadlines_.begin()->second;
    // The slot is reused by the next store; fetch it while the table is read.
    __builtin_prefetch(&slots_[ref.slot], 1);
    RemoveLocked(FindSlotLocked(ref.slot, ref.hash));
  }
  // The next entry to expire is the next one this loop reads; under steady
  // load that is the following Register.
  if (!deadlines_.empty()) __builtin_prefetch(&*deadlines_.begin());
}

// pos must come from a lookup made after pruning, as removals shift buckets; kNpos means the id is
// absent.
void InMemoryRegistry::StoreLocked(const Entry& entry, std::uint64_t hash, std::size_t pos) {
  if (pos != kNpos) {
    Slot& s = slots_[table_[pos].slot];
    // A node left behind would later prune the entry at its old deadline.
    deadlines_.erase(s.deadline);
    s.entry = entry;
    s.deadline = deadlines_.emplace(entry.NotAfter, Ref{table_[pos].slot, hash});
    return;
  }
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  // Taken only after emplace_back, which may move the slots.
  Slot& s = slots_[slot];
  s.entry = entry;
  s.used = true;
  s.deadline = deadlines_.emplace(entry.NotAfter, Ref{slot, hash});
  InsertBucketLocked(hash, slot);
}

void InMemoryRegistry::Delete(const std::string& id) {
  std::uint64_t hash = Hash(id);
  std::unique_lock lock(mu_);
  std::size_t pos = FindLocked(id, hash);
  if (pos != kNpos) RemoveLocked(pos);
}

std::optional<Entry> InMemoryRegistry::Get(const std::string& id) const {
  std::uint64_t hash = Hash(id);
  std::shared_lock lock(mu_);
  std::size_t pos = FindLocked(id, hash);
  if (pos == kNpos) return std::nullopt;
  return slots_[table_[pos].slot].entry;
}

std::size_t InMemoryRegistry::Len() const {
  std::shared_lock lock(mu_);
  return size_;
}

std::vector<Entry> InMemoryRegistry::List() const {
  std::shared_lock lock(mu_);
  std::vector<Entry> out;
  out.reserve(size_);
  // The result follows slot order, which is neither by deadline nor, once slots are reused, by
  // insertion.
  for (const Slot& s : slots_) {
    if (s.used) out.push_back(s.entry);
  }
  return out;
}

void InMemoryRegistry::Register(const Entry& entry) {
  std::uint64_t hash = Hash(entry.ID);
  std::unique_lock lock(mu_);
  PrefetchLocked(hash);  // overlaps with the pruning below
  PruneLocked(clock_());
  StoreLocked(entry, hash, FindLocked(entry.ID, hash));
}

std::optional<Entry> InMemoryRegistry::RegisterIfAbsent(const Entry& entry) {
  std::uint64_t hash = Hash(entry.ID);
  std::unique_lock lock(mu_);
  PrefetchLocked(hash);
  PruneLocked(clock_());
  // Looked up after pruning, so an expired entry with the same id does not block the new one.
  std::size_t pos = FindLocked(entry.ID, hash);
  if (pos != kNpos) return slots_[table_[pos].slot].entry;
  StoreLocked(entry, hash, kNpos);
  return std::nullopt;
}

std::shared_ptr<InMemoryRegistry> NewInMemoryRegistry(Clock clock) {
  return std::make_shared<InMemoryRegistry>(std::move(clock));
}

}  // namespace common::registry
