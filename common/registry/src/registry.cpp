#include "registry/registry.hpp"

#include <mutex>

namespace common::registry {

InMemoryRegistry::InMemoryRegistry(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void InMemoryRegistry::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  deadlines_.erase(it->second.deadline);
  entries_.erase(it);
}

std::optional<Entry> InMemoryRegistry::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.entry;
}

std::size_t InMemoryRegistry::Len() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::vector<Entry> InMemoryRegistry::List() const {
  std::shared_lock lock(mu_);
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (const auto& [id, slot] : entries_) out.push_back(slot.entry);
  return out;
}

void InMemoryRegistry::PruneLocked(TimePoint now) {
  // Strictly before now: an entry whose deadline is now stays.
  auto end = deadlines_.lower_bound(now);
  for (auto it = deadlines_.begin(); it != end;) {
    entries_.erase(it->second);
    it = deadlines_.erase(it);
  }
}

void InMemoryRegistry::StoreLocked(const Entry& entry) {
  auto it = entries_.find(entry.ID);
  if (it != entries_.end()) {
    deadlines_.erase(it->second.deadline);
    it->second.entry = entry;
    it->second.deadline = deadlines_.emplace(entry.NotAfter, entry.ID);
    return;
  }
  auto deadline = deadlines_.emplace(entry.NotAfter, entry.ID);
  entries_.emplace(entry.ID, Slot{entry, deadline});
}

void InMemoryRegistry::Register(const Entry& entry) {
  std::unique_lock lock(mu_);
  PruneLocked(clock_());
  StoreLocked(entry);
}

std::optional<Entry> InMemoryRegistry::RegisterIfAbsent(const Entry& entry) {
  std::unique_lock lock(mu_);
  PruneLocked(clock_());
  auto it = entries_.find(entry.ID);
  if (it != entries_.end()) return it->second.entry;
  StoreLocked(entry);
  return std::nullopt;
}

std::shared_ptr<InMemoryRegistry> NewInMemoryRegistry(Clock clock) {
  return std::make_shared<InMemoryRegistry>(std::move(clock));
}

}  // namespace common::registry
