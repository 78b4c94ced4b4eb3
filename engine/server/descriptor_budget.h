#pragma once
// Descriptors that the stored parts of all requests hold together, shared
// between client addresses. Each part keeps its file open, and locked, until
// its request's reply, and a request may bring a thousand parts: unbounded,
// one client's slow requests would take every descriptor, and the phone's
// own connections and uploads would fail.
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "server/client_address.h"

namespace server {

class DescriptorBudget {
 public:
  // The most file parts one request may bring.
  static constexpr size_t kRequestParts = 1000;

  // What one address may hold of a budget of `limit`: a quarter, or one
  // request's parts where half the budget has room for them.
  static size_t Share(size_t limit);
  // Past this much of `limit` in use, only addresses holding less than their
  // fair share of it (this mark over the addresses holding parts) take more,
  // so the heaviest holders are refused first and a newcomer finds room.
  static size_t Crowded(size_t limit) { return limit / 4 * 3; }

  // `limit` 0: half the process's descriptor limit (RLIMIT_NOFILE, soft), read
  // at each take, so the other half stays for connections and whatever else.
  explicit DescriptorBudget(size_t limit = 0) : fixedLimit_(limit) {}
  // One more descriptor for a part from `client`; false, taking nothing, when
  // refused. Constant time.
  bool Take(const ClientAddress& client);
  void Give(const ClientAddress& client, size_t count);
  size_t Used() const;
  size_t HeldBy(const ClientAddress& client) const;
  size_t Limit() const;

 private:
  const size_t fixedLimit_;
  mutable std::mutex mutex_;
  size_t used_ = 0;
  // Only addresses that hold parts now.
  std::unordered_map<ClientAddress, size_t, ClientAddressHash> held_;
};

DescriptorBudget& PartDescriptorBudget();

}  // namespace server
