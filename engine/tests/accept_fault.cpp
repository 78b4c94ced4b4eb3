/*
 * Lets a test make accept fail. FailNextAccepts queues errno values under a mutex, and the accept
 * defined here pops one per call and returns -1, before passing calls to the next accept in symbol
 * lookup order.
 */
#include "accept_fault.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <mutex>

namespace {

std::mutex faultsMutex;
std::deque<int> faults;

}  // namespace

namespace testsupport {

void FailNextAccepts(const std::vector<int>& errors) {
  std::lock_guard lock(faultsMutex);
  faults.insert(faults.end(), errors.begin(), errors.end());
}

}  // namespace testsupport

// Takes the place of the C library's accept for the whole program.
extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
  {
    std::lock_guard lock(faultsMutex);
    if (!faults.empty()) {
      errno = faults.front();
      faults.pop_front();
      return -1;
    }
  }
  using AcceptCall = int (*)(int, sockaddr*, socklen_t*);
  // Looked up once, on the first call that gets this far.
  static const auto real = reinterpret_cast<AcceptCall>(::dlsym(RTLD_NEXT, "accept"));
  return real(fd, address, length);
}
