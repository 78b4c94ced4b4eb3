#include "server/buffer_pool.h"

#include <sys/mman.h>

#include <new>

namespace server {

namespace {

void Unmap(char* b) { ::munmap(b, kBodyBufferBytes); }

}  // namespace

BufferPool::~BufferPool() {
  for (char* b : kept_) Unmap(b);
}

char* BufferPool::Take() {
  {
    std::lock_guard lock(mutex_);
    if (!kept_.empty()) {
      char* b = kept_.back();
      kept_.pop_back();
      return b;
    }
  }
  void* b = ::mmap(nullptr, kBodyBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (b == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(b);
}

void BufferPool::Give(char* b) {
  {
    std::lock_guard lock(mutex_);
    if (kept_.size() < kKeptBuffers) return kept_.push_back(b);
  }
  Unmap(b);
}

}  // namespace server
