#include <netinet/in.h>

#include <sstream>
#include <string>

#include "server/logger.h"
#include "server/part_file.h"
#include "server/session.h"

namespace server {

namespace {

// Waiting for body bytes, wake up once this many are there.
constexpr uint64_t kBodyLowWater = 256 << 10;
constexpr size_t kChunkReadBytes = 64 << 10;
constexpr auto kLingerTime = std::chrono::seconds(2);

}  // namespace

void Session::Read(BodySink& sink, Done done) {
  sink_ = &sink;
  sink_->AcceptDeferredWrites();
  done_ = std::move(done);
  bodyPending_ = true;
  if (expectContinue_ && !BodyComplete()) {
    // The client waits for this before it sends the body.
    expectContinue_ = false;
    continueSent_ = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    return asio::async_write(socket_, asio::buffer(kContinue),
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->BodyEnded(ec, true);
                               self->Progress();
                               self->ReadBody();
                             });
  }
  // Continue on the strand, never inside the handler's own call.
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->ReadBody(); });
}

// ---- limits ----
void Session::OnLimit(Limit limit) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), limit] { self->Limited(limit); });
}

void Session::Limited(Limit limit) {
  if (limit == Limit::kQuiet) {
    // A client that paused with less than the low-water mark sent: take it.
    beast::error_code pending;
    if (phase_ == Phase::kRequest && lowWater_ > 1 && socket_.available(pending) > 0) SetReadLowWater(1);
    return;
  }
  if (limit == Limit::kStall) {
    if (phase_ != Phase::kRequest) return;
    // A chunked body is read inside the parser, which completes a read only
    // once per buffer: every byte the kernel received since then counts.
    if (chunkParser_) {
      if (const uint64_t received = SocketBytesReceived(socket_.native_handle()); received != bytesReceived_) {
        bytesReceived_ = received;
        return Progress();
      }
    }
    // Bytes below the read low-water mark have arrived but woke nobody: take them.
    beast::error_code pending;
    if (lowWater_ > 1 && socket_.available(pending) > 0) {
      SetReadLowWater(1);
      return Progress();
    }
    Log("request stalled, closed: " + Peer());
    socketLost_ = true;
    if (bodyPending_ && !sinkError_ && !readError_) readError_ = asio::error::timed_out;
  } else if (limit == Limit::kRoom) {
    // In any phase. A body cut here fails like a client that went away, and
    // whatever follows on the socket fails at once, so it closes now.
    if (phase_ == Phase::kRequest && bodyPending_) Log("descriptors ran short, request closed: " + Peer());
    if (bodyPending_ && !sinkError_ && !readError_) readError_ = asio::error::connection_aborted;
    if (phase_ == Phase::kHead) phase_ = Phase::kClosing;
    socketLost_ = true;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  } else {
    // Only a connection that waits for a head is ever closed for these.
    if (phase_ != Phase::kHead) return;
    if (limit == Limit::kHeadTime) Log("request head too slow, closed: " + Peer());
    if (limit == Limit::kHeadBudget) Log("request head over the memory budget, closed: " + Peer());
    phase_ = Phase::kClosing;
    socketLost_ = true;
  }
  beast::error_code ignored;
  socket_.cancel(ignored);
}

std::string Session::Peer() const {
  beast::error_code ec;
  const tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (ec) return "?";
  std::ostringstream text;
  text << peer;
  return text.str();
}

void Session::ReadBody() {
  if (chunked_) return ReadChunked();
  ReadContent();
}

// While the client is waited for, buffers that hold nothing go back to the pool.
void Session::ReleaseIdleBuffers() {
  if (!writesInFlight_) spareBuffer_.Release();
  if (filled_ == 0 && batch_.empty()) bodyBuffer_.Release();
}

// The body is read and parsed on this connection's strand; the sink's file
// writes of one buffer run on another thread of the pool while the next
// buffer is read and parsed, as far as it has room. One batch of writes is
// out at a time, in order; the body ends only once the last one is back.
void Session::ReadContent() {
  if (waitingForData_) return;  // the wait's handler continues
  if (sinkError_ || readError_) {
    if (writesInFlight_) return;
    return sinkError_ ? BodyEnded(sinkError_, false) : BodyEnded(readError_, true);
  }
  while (!writesInFlight_ && bodyLeft_ > 0 && buffer_.size() > 0) {
    // Body bytes that came with the head.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), bodyLeft_));
    std::error_code ec;
    sink_->put(static_cast<const char*>(buffer_.data().data()), n, ec);
    if (!ec) WriteNow(ec);
    buffer_.consume(n);
    bodyLeft_ -= n;
    if (ec) return BodyEnded(ec, false);
  }
  // What came with the head is taken; the rest goes straight to the body buffers.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  bodyBuffer_.Ensure();
  spareBuffer_.Ensure();
  if (!bodyBuffer_ || !spareBuffer_) {
    outOfMemory_ = true;
    sinkError_ = std::make_error_code(std::errc::not_enough_memory);
    return ReadContent();
  }
  for (;;) {
    if (!batch_.empty() && !writesInFlight_) StartWrites();
    if (bodyLeft_ == 0) {
      if (writesInFlight_) return;  // OnWritesDone continues
      return BodyFinished();
    }
    if (filled_ == kBodyBufferBytes) return;  // OnWritesDone continues
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBodyBufferBytes - filled_, bodyLeft_));
    beast::error_code ec;
    size_t n = socket_.read_some(asio::buffer(bodyBuffer_.get() + filled_, want), ec);
    if (ec == asio::error::would_block) {
      waitingForData_ = true;
      SetReadLowWater(std::min<uint64_t>(bodyLeft_, kBodyLowWater));
      ReleaseIdleBuffers();
      return socket_.async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  self->waitingForData_ = false;
                                  if (ec && !self->sinkError_) self->readError_ = ec;
                                  self->ReadContent();
                                });
    }
    if (ec == asio::error::interrupted) continue;
    if (ec) {
      readError_ = ec;
      return ReadContent();
    }
    Progress();
    bodyLeft_ -= n;
    std::error_code sinkError;
    sink_->put(bodyBuffer_.get() + filled_, n, sinkError);
    if (sinkError) {
      sinkError_ = sinkError;
      return ReadContent();
    }
    filled_ += n;
    AddToBatch(sink_->TakeWrites());
    if (batch_.empty()) filled_ = 0;  // nothing refers to these bytes
  }
}

// The kernel reports the socket readable only once this much has arrived
// (or the peer closed, or its buffer is under pressure), so a fast body
// costs a wake-up per large read, not one per segment. Never more than the
// body still owes, and back to 1 once the body ends.
void Session::SetReadLowWater(uint64_t bytes) {
  int value = static_cast<int>(bytes);
  if (value == lowWater_) return;
  if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
    lowWater_ = value;
}

// Writes that continue each other in the buffer become one larger write.
void Session::AddToBatch(std::vector<DeferredWrite> writes) {
  for (DeferredWrite& w : writes) {
    DeferredWrite* last = batch_.empty() ? nullptr : &batch_.back();
    if (last && last->fd == w.fd && last->data && w.data && last->data + last->size == w.data)
      last->size += w.size;
    else
      batch_.push_back(std::move(w));
  }
}

// Sends the batch to the pool; its bytes stay put while the other buffer fills.
void Session::StartWrites() {
  writesInFlight_ = true;
  auto batch = std::make_shared<std::vector<DeferredWrite>>(std::exchange(batch_, {}));
  swap(bodyBuffer_, spareBuffer_);
  filled_ = 0;
  asio::post(pool_, [self = shared_from_this(), batch] {
    std::error_code ec;
    const DeferredWrite* failed = RunWrites(*batch, ec);
    asio::post(self->socket_.get_executor(),
               [self, batch, failed, ec] { self->OnWritesDone(failed, ec); });
  });
}

void Session::OnWritesDone(const DeferredWrite* failed, std::error_code ec) {
  writesInFlight_ = false;
  Progress();  // a slow disk is not a stalled client
  if (failed && !sinkError_) {
    sink_->WriteFailed(*failed, ec);
    sinkError_ = ec;
    // Stop waiting for data nobody will take.
    beast::error_code ignored;
    if (waitingForData_) socket_.cancel(ignored);
  }
  // What was parsed meanwhile goes out at once, even while the socket is waited on.
  if (!sinkError_ && !readError_ && !batch_.empty()) StartWrites();
  if (waitingForData_) ReleaseIdleBuffers();
  ReadContent();
}

// Runs the sink's pending writes here and now.
void Session::WriteNow(std::error_code& ec) {
  const std::vector<DeferredWrite> batch = sink_->TakeWrites();
  if (const DeferredWrite* failed = RunWrites(batch, ec)) sink_->WriteFailed(*failed, ec);
}

// Chunks are parsed into the body buffer while their bytes are at hand; the
// buffer goes to the sink when full or when the socket runs dry, and the
// client is then waited for without a buffer: the parser asks for one
// (need_buffer) only once body bytes have come.
void Session::ReadChunked() {
  if (!chunkParser_) {
    chunkParser_ = std::make_unique<http::request_parser<http::buffer_body>>(std::move(*parser_));
    chunkParser_->eager(true);
    bytesReceived_ = SocketBytesReceived(socket_.native_handle());
    // Beast reads as much as the buffer has room for: 512 bytes otherwise.
    buffer_.reserve(kChunkReadBytes);
  }
  chunkDone_ = chunkParser_->is_done();
  if (chunkDone_) return BodyFinished();
  auto& body = chunkParser_->get().body();
  body.data = bodyBuffer_ ? bodyBuffer_.get() + filled_ : nullptr;
  body.size = bodyBuffer_ ? kBodyBufferBytes - filled_ : 0;
  http::async_read_some(socket_, buffer_, *chunkParser_,
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          self->OnReadChunked(ec);
                        });
}

void Session::OnReadChunked(beast::error_code ec) {
  const bool wantsBuffer = ec == http::error::need_buffer;
  if (wantsBuffer) ec = {};
  // A malformed chunk is the client's fault: 400 once the handler is done.
  if (IsProtocolError(ec)) framingBroken_ = true;
  if (ec) return BodyEnded(ec, !IsProtocolError(ec));
  Progress();
  bytesReceived_ = SocketBytesReceived(socket_.native_handle());
  if (!bodyBuffer_) {
    if (wantsBuffer) bodyBuffer_.Ensure();
    if (wantsBuffer && !bodyBuffer_) {
      outOfMemory_ = true;
      return BodyEnded(std::make_error_code(std::errc::not_enough_memory), false);
    }
    return ReadChunked();
  }
  filled_ = kBodyBufferBytes - chunkParser_->get().body().size;
  beast::error_code ignored;
  if (!chunkParser_->is_done() && filled_ < kBodyBufferBytes && socket_.available(ignored) > 0)
    return ReadChunked();
  const size_t produced = std::exchange(filled_, 0);
  std::error_code sinkError;
  if (produced) sink_->put(bodyBuffer_.get(), produced, sinkError);
  if (produced && !sinkError) WriteNow(sinkError);
  if (sinkError) return BodyEnded(sinkError, false);
  bodyBuffer_.Release();
  ReadChunked();
}

void Session::BodyFinished() {
  std::error_code ec;
  sink_->finish(ec);
  if (!ec) WriteNow(ec);
  BodyEnded(ec, false);
}

// The handler's continuation runs, then its state goes (closing its files)
// before the reply is sent.
void Session::BodyEnded(std::error_code ec, bool connectionLost) {
  SetReadLowWater(1);
  if (connectionLost) socketLost_ = true;
  if (ec) bodyFailed_ = true;
  bodyPending_ = false;
  Done done = std::move(done_);
  done_ = nullptr;
  sink_ = nullptr;
  done(ec);
  done = nullptr;
  FinishHandler();
}

// Reads and drops a short unread body so the next request can follow.
void Session::Drain() {
  size_t n = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), bodyLeft_));
  buffer_.consume(n);
  bodyLeft_ -= n;
  if (bodyLeft_ == 0) return DoReadHeader();
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec) {
      self->socketLost_ = true;
      return self->Close();
    }
    self->DrainSome();
  });
}

void Session::DrainSome() {
  while (bodyLeft_ > 0) {
    beast::error_code ec;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kScratchBytes, bodyLeft_));
    const size_t got = socket_.read_some(asio::buffer(ScratchBuffer(), want), ec);
    if (ec == asio::error::would_block) break;
    if (ec == asio::error::interrupted) continue;
    if (ec) {
      socketLost_ = true;
      return Close();
    }
    Progress();
    bodyLeft_ -= got;
  }
  Drain();
}

// Closes after the reply. When the client may still be sending, the write
// side is shut first and its data read away for a moment, so the reply is
// not lost to a connection reset.
void Session::Close() {
  table_.Closing(entry_);
  phase_ = Phase::kClosing;
  bodyBuffer_.Release();
  spareBuffer_.Release();
  beast::error_code ec;
  if (socketLost_ || (BodyComplete() && !framingBroken_)) {
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    return;
  }
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  // Nothing more is read as a request: lingering holds no part of one.
  parser_.reset();
  chunkParser_.reset();
  request_ = Request{};
  buffer_.clear();
  buffer_.shrink_to_fit();
  linger_.emplace(socket_.get_executor());
  linger_->expires_after(kLingerTime);
  linger_->async_wait([self = shared_from_this()](beast::error_code) {
    beast::error_code ignored;
    self->socket_.close(ignored);
  });
  Linger();
}

void Session::Linger() {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    while (!ec) {
      self->socket_.read_some(asio::buffer(ScratchBuffer(), kScratchBytes), ec);
      if (ec == asio::error::interrupted) ec = {};
    }
    if (ec == asio::error::would_block) return self->Linger();
    beast::error_code ignored;
    self->linger_->cancel();
    self->socket_.close(ignored);
  });
}

}  // namespace server
