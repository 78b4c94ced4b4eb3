#include "server/client_address.h"

#include <cstdint>
#include <cstring>
#include <random>

namespace server {

namespace {

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

const uint64_t kSeed = [] {
  std::random_device random;
  return (uint64_t{random()} << 32) ^ random();
}();

}  // namespace

size_t ClientAddressHash::operator()(const ClientAddress& a) const noexcept {
  uint64_t high = 0, low = 0;
  std::memcpy(&high, a.bytes.data(), 8);
  std::memcpy(&low, a.bytes.data() + 8, 8);
  return static_cast<size_t>(Mix(Mix(high ^ kSeed) ^ low));
}

}  // namespace server
