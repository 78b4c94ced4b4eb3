#pragma once
// A client's network address: what budgets are shared by. A phone comes
// from an address of its own on the network, so a fair share per address
// keeps room for it whatever one other client does.
#include <array>
#include <cstddef>

namespace server {

struct ClientAddress {
  // IPv6 bytes; an IPv4 client in its IPv4-mapped form, so both spellings are one client.
  std::array<unsigned char, 16> bytes{};
  bool operator==(const ClientAddress&) const = default;
};

// Seeded once per process, so a client cannot choose addresses that collide.
struct ClientAddressHash {
  size_t operator()(const ClientAddress& a) const noexcept;
};

}  // namespace server
