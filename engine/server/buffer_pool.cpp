#include "server/buffer_pool.h"

#include <sys/mman.h>

#include <array>

namespace server {

namespace {

void Unmap(char* b) { ::munmap(b, kBodyBufferBytes); }

}  // namespace

BufferPool::~BufferPool() {
  for (char* b : kept_) Unmap(b);
}

char* ScratchBuffer() {
  static thread_local std::array<char, kScratchBytes> scratch;
  return scratch.data();
}

char* BufferPool::Take() {
  {
    std::lock_guard lock(mutex_);
    if (!kept_.empty()) {
      char* b = kept_.back();
      kept_.pop_back();
      ++out_;
      return b;
    }
  }
  void* b = ::mmap(nullptr, kBodyBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (b == MAP_FAILED) return nullptr;
  std::lock_guard lock(mutex_);
  ++out_;
  return static_cast<char*>(b);
}

void BufferPool::Give(char* b) {
  {
    std::lock_guard lock(mutex_);
    --out_;
    if (kept_.size() < kKeptBuffers) return kept_.push_back(b);
  }
  Unmap(b);
}

size_t BufferPool::Out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

}  // namespace server
