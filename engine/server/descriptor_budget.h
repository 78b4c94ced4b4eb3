#pragma once
// Descriptors that the stored parts of all requests hold together. Each part
// keeps its file open, and locked, until its request's reply, and a request
// may bring a thousand parts: unbounded, a few slow requests would take every
// descriptor, and the phone's own connections and uploads would fail.
#include <atomic>
#include <cstddef>

namespace server {

class DescriptorBudget {
 public:
  // A request's first this many parts may use the whole budget; its further
  // ones only the first half. Requests of many parts thus leave half of the
  // budget to the first parts of others: to spend it, a client needs
  // (budget / 2) / kAssuredParts requests inside a body at once.
  static constexpr size_t kAssuredParts = 16;

  // `limit` 0: half the process's descriptor limit (RLIMIT_NOFILE, soft), read
  // at each take, so the other half stays for connections and whatever else.
  explicit DescriptorBudget(size_t limit = 0) : fixedLimit_(limit) {}
  // One more descriptor for a request that holds `held` already; false,
  // taking nothing, when its share is spent.
  bool Take(size_t held);
  void Give(size_t count) { used_.fetch_sub(count, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Limit() const;

 private:
  const size_t fixedLimit_;
  std::atomic<size_t> used_{0};
};

DescriptorBudget& PartDescriptorBudget();

}  // namespace server
