#include "map_fault.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<size_t> failingSize{0};
std::atomic<int> failuresLeft{0};

}  // namespace

namespace testsupport {

void FailNextMaps(size_t size, int count) {
  failingSize = size;
  failuresLeft = count;
}

}  // namespace testsupport

// Takes the place of the C library's mmap for the whole program (the C
// library's own allocator maps through an internal name and is not affected).
extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if (length == failingSize.load() && failuresLeft.fetch_sub(1) > 0) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  using MapCall = void* (*)(void*, size_t, int, int, int, off_t);
  static const auto real = reinterpret_cast<MapCall>(::dlsym(RTLD_NEXT, "mmap"));
  return real(address, length, protection, flags, fd, offset);
}
