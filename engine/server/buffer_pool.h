#pragma once
// Request body buffers: one pool for all connections, and a connection's hold
// on one buffer of it.
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace server {

// Request bodies are read straight into two buffers of this size (one fills
// while the other is written to disk): large reads, few calls.
constexpr size_t kBodyBufferBytes = 1 << 20;
// Bytes that are read only to be dropped (a drained body, a lingering close)
// go through one small buffer per thread; nothing is held while waiting.
constexpr size_t kScratchBytes = 64 << 10;
char* ScratchBuffer();

// Body buffers of all connections. A connection holds them only while its
// body flows and gives them back whenever it waits for the client, so a
// stalled upload costs no buffer memory. A few stay mapped for the next
// reader; the rest are unmapped at once, which free() would not promise.
class BufferPool {
 public:
  static constexpr size_t kKeptBuffers = 8;

  BufferPool() { kept_.reserve(kKeptBuffers); }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // Null when no memory is left for one.
  char* Take();
  void Give(char* b);
  // Buffers that connections hold now.
  size_t Out() const;

 private:
  mutable std::mutex mutex_;
  std::vector<char*> kept_;
  size_t out_ = 0;
};

// One body buffer of a connection, taken from the pool when needed.
class BodyBuffer {
 public:
  explicit BodyBuffer(BufferPool& pool) : pool_(&pool) {}
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer() { Release(); }

  char* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }
  void Ensure() {
    if (!data_) data_ = pool_->Take();
  }
  void Release() {
    if (data_) pool_->Give(std::exchange(data_, nullptr));
  }
  friend void swap(BodyBuffer& a, BodyBuffer& b) noexcept { std::swap(a.data_, b.data_); }

 private:
  BufferPool* pool_;
  char* data_ = nullptr;
};

}  // namespace server
