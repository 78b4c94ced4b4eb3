/*
 * Reserves bytes against a fixed limit with a lock-free compare-and-swap loop; one static instance
 * is shared for form values.
 */
#include "server/memory_budget.h"

namespace server {

bool MemoryBudget::Take(size_t size) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (size > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + size, std::memory_order_relaxed));
  return true;
}

MemoryBudget& SharedValueBudget() {
  static MemoryBudget budget(kSharedValueBytes);
  return budget;
}

}  // namespace server
