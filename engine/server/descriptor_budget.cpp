/*
 * Counts, per client address and in total, the part descriptors granted from one shared limit, all
 * under one mutex. Take grants them one at a time against Limit, Share and Crowded, Give returns
 * them in bulk, and PartDescriptorBudget is the single process-wide instance.
 */
#include "server/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace server {

// Example: limit 512 gives max(128, min(256, 1000)) = 256; limit 4000 gives max(1000, min(2000,
// 1000)) = 1000.
size_t DescriptorBudget::Share(size_t limit) { return std::max(limit / 4, std::min(limit / 2, kRequestParts)); }

size_t DescriptorBudget::Limit() const {
  if (fixedLimit_) return fixedLimit_;
  rlimit files{};
  // A failed call or an unlimited soft limit leaves the budget practically unbounded; a soft limit
  // of 1024 gives 512.
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return SIZE_MAX / 2;
  return static_cast<size_t>(files.rlim_cur / 2);
}

bool DescriptorBudget::Take(const ClientAddress& client) {
  const size_t limit = Limit();
  std::lock_guard lock(mutex_);
  // The requester is counted before the test, so held_.size() is at least one in the division; a
  // refused newcomer is erased again so held_ keeps only holders.
  const auto [entry, added] = held_.try_emplace(client, 0);
  size_t& mine = entry->second;
  const size_t crowded = Crowded(limit);
  const bool granted = used_ < limit && mine < Share(limit) && (used_ < crowded || mine < crowded / held_.size());
  if (!granted) {
    if (mine == 0) held_.erase(entry);
    return false;
  }
  ++mine;
  ++used_;
  return true;
}

void DescriptorBudget::Give(const ClientAddress& client, size_t count) {
  if (count == 0) return;
  std::lock_guard lock(mutex_);
  used_ -= count;
  const auto entry = held_.find(client);
  if (entry != held_.end() && (entry->second -= count) == 0) held_.erase(entry);
}

size_t DescriptorBudget::Used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

size_t DescriptorBudget::HeldBy(const ClientAddress& client) const {
  std::lock_guard lock(mutex_);
  const auto entry = held_.find(client);
  return entry == held_.end() ? 0 : entry->second;
}

DescriptorBudget& PartDescriptorBudget() {
  static DescriptorBudget budget;
  return budget;
}

}  // namespace server
