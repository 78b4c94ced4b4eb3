#include "server/descriptor_budget.h"

#include <sys/resource.h>

#include <cstdint>

namespace server {

size_t DescriptorBudget::Limit() const {
  if (fixedLimit_) return fixedLimit_;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return SIZE_MAX / 2;
  return static_cast<size_t>(files.rlim_cur / 2);
}

bool DescriptorBudget::Take(size_t held) {
  const size_t limit = Limit();
  const size_t cap = held < kAssuredParts ? limit : limit / 2;
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used >= cap) return false;
  } while (!used_.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
  return true;
}

DescriptorBudget& PartDescriptorBudget() {
  static DescriptorBudget budget;
  return budget;
}

}  // namespace server
