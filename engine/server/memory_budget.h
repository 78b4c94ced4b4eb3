#pragma once
// Memory that requests running at the same time may hold together.
#include <atomic>
#include <cstddef>

namespace server {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  // Takes `size` bytes; false, taking nothing, when that would pass the limit.
  bool Take(size_t size);
  void Give(size_t size) { used_.fetch_sub(size, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// Form values of all requests together, multipart or URL-encoded: a few
// full-size forms, not one per connection.
inline constexpr size_t kSharedValueBytes = 64 << 20;
MemoryBudget& SharedValueBudget();

}  // namespace server
