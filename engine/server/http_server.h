#pragma once
// The HTTP/1.1 server: a listener and one session per connection, all on a
// small fixed pool of threads with asynchronous I/O, so idle keep-alive
// connections cost no thread. Beast stays inside the session sources.
#include <chrono>
#include <cstddef>
#include <memory>
#include <system_error>

#include "server/router.h"

namespace server {

class HttpServer {
 public:
  // A request that moves no byte in either direction for this long fails
  // like a client that went away. A phone stalled this long has lost its
  // connection anyway; idle connections between requests stay open.
  static constexpr std::chrono::milliseconds kStallTimeout = std::chrono::minutes(5);
  // A request head must arrive whole within this time of its first byte,
  // however it trickles. Idle connections between requests have no limit,
  // but make room when descriptors run out.
  static constexpr std::chrono::milliseconds kHeadTimeout = std::chrono::seconds(60);

  explicit HttpServer(const Router& router);
  ~HttpServer();

  // Opens the listening socket on every local address (IPv6 and IPv4 where
  // the host has IPv6). Port 0 picks a free port. False when it cannot listen.
  bool Listen(unsigned short port, std::error_code& ec);
  unsigned short Port() const;

  // Serves on `threads` threads (0: one per hardware thread) until Stop() or
  // until the listening socket is no longer usable. Errors of the moment from
  // accept(2) are retried, and logged once, then at most every 10 s with a count.
  void Run(unsigned threads = 0);
  void Stop();
  // For tests; set before Run().
  void SetStallTimeout(std::chrono::milliseconds timeout);
  void SetHeadTimeout(std::chrono::milliseconds timeout);
  void SetHeadBudget(size_t bytes);
  // For tests, while running: what unfinished heads hold, the body buffers
  // taken, and the requests whose connection has gone back to wait or closed.
  size_t HeadBytesHeld() const;
  size_t BodyBuffersHeld() const;
  size_t RequestsEnded() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
