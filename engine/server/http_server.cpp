#include "server/http_server.h"

#include <sys/mman.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "server/content_type.h"
#include "server/http_conditions.h"
#include "server/logger.h"
#include "server/part_file.h"
#include "server/url_path.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr uint32_t kMaxHeaderBytes = 64 << 10;
// Request bodies are read straight into two buffers of this size (one fills
// while the other is written to disk): large reads, few calls.
constexpr size_t kBodyBufferBytes = 1 << 20;
// Waiting for body bytes, wake up once this many are there.
constexpr uint64_t kBodyLowWater = 256 << 10;
// An unread body up to this size is read and dropped so the connection stays usable.
constexpr uint64_t kDrainLimit = 256 << 10;
constexpr size_t kSendfileBurst = 16 << 20;
constexpr size_t kChunkReadBytes = 64 << 10;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kAcceptRetry = std::chrono::milliseconds(10);
constexpr auto kAcceptRetryOutOfResources = std::chrono::milliseconds(100);

bool IsLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool IsProtocolError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category();
}

bool HasNoBody(int status) { return status == 304 || status == 204 || (status >= 100 && status < 200); }

// Body buffers of all connections. A connection holds them only while its
// body flows and gives them back whenever it waits for the client, so a
// stalled upload costs no buffer memory. A few stay mapped for the next
// reader; the rest are unmapped at once, which free() would not promise.
class BufferPool {
 public:
  static constexpr size_t kKeptBuffers = 8;

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool() {
    for (char* b : kept_) Unmap(b);
  }

  char* Take() {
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

  void Give(char* b) {
    {
      std::lock_guard lock(mutex_);
      if (kept_.size() < kKeptBuffers) return kept_.push_back(b);
    }
    Unmap(b);
  }

 private:
  static void Unmap(char* b) { ::munmap(b, kBodyBufferBytes); }

  std::mutex mutex_;
  std::vector<char*> kept_;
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

class Session : public std::enable_shared_from_this<Session>, public BodyStream {
 public:
  Session(tcp::socket socket, asio::io_context::executor_type pool, const Router& router,
          BufferPool& buffers, std::chrono::milliseconds stallTimeout)
      : socket_(std::move(socket)),
        pool_(pool),
        router_(router),
        bodyBuffer_(buffers),
        spareBuffer_(buffers),
        stallTimeout_(stallTimeout),
        stallTimer_(socket_.get_executor()) {}

  void Start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->DoReadHeader(); });
  }

  // BodyStream: the handler asks for the body.
  void Read(BodySink& sink, Done done) override {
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

 private:
  // ---- stall watch ----
  // A request that moves no byte for stallTimeout_ ends like a client that
  // went away. Idle connections between requests are not watched.
  void WatchStart() {
    watching_ = true;
    Progress();
    WatchUntil(lastProgress_ + stallTimeout_);
  }

  void WatchStop() {
    if (!watching_) return;
    watching_ = false;
    stallTimer_.cancel();
  }

  void Progress() { lastProgress_ = std::chrono::steady_clock::now(); }

  void WatchUntil(std::chrono::steady_clock::time_point due) {
    stallTimer_.expires_at(due);
    stallTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->watching_) self->OnWatch();
    });
  }

  void OnWatch() {
    const auto due = lastProgress_ + stallTimeout_;
    const auto now = std::chrono::steady_clock::now();
    if (now < due) return WatchUntil(due);
    // Bytes below the read low-water mark have arrived but woke nobody: the
    // client is still sending. Take them now and watch on from here.
    beast::error_code pending;
    if (lowWater_ > 1 && socket_.available(pending) > 0) {
      SetReadLowWater(1);
      return WatchUntil(now + stallTimeout_);
    }
    watching_ = false;
    socketLost_ = true;
    if (bodyPending_ && !sinkError_ && !readError_) readError_ = asio::error::timed_out;
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  // ---- request head ----
  void DoReadHeader() {
    WatchStop();
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->OnReadHeader(ec);
                            });
  }

  void OnReadHeader(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof) return Close();
    if (ec == http::error::header_limit) return ReplyAndClose(431, "431 Request Header Fields Too Large");
    if (IsProtocolError(ec)) return ReplyAndClose(400, "400 Bad Request");
    if (ec) {
      socketLost_ = true;
      return Close();
    }

    auto& head = parser_->get();
    request_ = Request{};
    request_.method = std::string(head.method_string());
    request_.target = std::string(head.target());
    for (const auto& field : head) request_.headers.Add(field.name_string(), field.value());
    // RFC 9112 §6.3: unless chunked is the final coding the body has no known
    // end, and reading on would take it for the next request.
    if (request_.headers.Has("Transfer-Encoding") && !parser_->chunked()) return RejectFraming();
    auto target = ParseTarget(request_.target);
    if (!target) return ReplyAndClose(400, "400 Bad Request");
    request_.path = std::move(target->path);
    request_.rawQuery = std::move(target->rawQuery);
    beast::error_code peerError;
    auto peer = socket_.remote_endpoint(peerError);
    request_.fromLoopback = !peerError && IsLoopback(peer.address());
    request_.body = this;

    keepAlive_ = head.keep_alive();
    http10_ = head.version() < 11;
    chunked_ = parser_->chunked();
    chunkDone_ = false;
    bodyLeft_ = parser_->content_length().value_or(0);
    expectContinue_ = !http10_ && EqualsIgnoreCase(request_.headers.Get("Expect"), "100-continue");
    continueSent_ = false;
    bodyPending_ = false;
    bodyFailed_ = false;
    batch_.clear();
    filled_ = 0;
    sinkError_ = {};
    readError_ = {};

    response_.emplace();
    WatchStart();
    router_.Serve(*response_, request_);
    if (!bodyPending_) FinishHandler();
  }

  // ---- request body ----
  bool BodyComplete() const { return chunked_ ? chunkDone_ : bodyLeft_ == 0; }

  void ReadBody() {
    if (chunked_) return ReadChunked();
    ReadContent();
  }

  void EnsureBodyBuffer() { bodyBuffer_.Ensure(); }

  // While the client is waited for, buffers that hold nothing go back to the pool.
  void ReleaseIdleBuffers() {
    if (!writesInFlight_) spareBuffer_.Release();
    if (filled_ == 0 && batch_.empty()) bodyBuffer_.Release();
  }

  // The body is read and parsed on this connection's strand; the sink's file
  // writes of one buffer run on another thread of the pool while the next
  // buffer is read and parsed, as far as it has room. One batch of writes is
  // out at a time, in order; the body ends only once the last one is back.
  void ReadContent() {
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
    EnsureBodyBuffer();
    spareBuffer_.Ensure();
    if (!socket_.non_blocking()) socket_.non_blocking(true);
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
  void SetReadLowWater(uint64_t bytes) {
    int value = static_cast<int>(bytes);
    if (value == lowWater_) return;
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
      lowWater_ = value;
  }

  // Writes that continue each other in the buffer become one larger write.
  void AddToBatch(std::vector<DeferredWrite> writes) {
    for (DeferredWrite& w : writes) {
      DeferredWrite* last = batch_.empty() ? nullptr : &batch_.back();
      if (last && last->fd == w.fd && last->data && w.data && last->data + last->size == w.data)
        last->size += w.size;
      else
        batch_.push_back(std::move(w));
    }
  }

  // Sends the batch to the pool; its bytes stay put while the other buffer fills.
  void StartWrites() {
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

  void OnWritesDone(const DeferredWrite* failed, std::error_code ec) {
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
  void WriteNow(std::error_code& ec) {
    const std::vector<DeferredWrite> batch = sink_->TakeWrites();
    if (const DeferredWrite* failed = RunWrites(batch, ec)) sink_->WriteFailed(*failed, ec);
  }

  // Chunks are parsed into the body buffer while their bytes are at hand; the
  // buffer goes to the sink when full or when the socket runs dry, and the
  // client is then waited for without a buffer: the parser asks for one
  // (need_buffer) only once body bytes have come.
  void ReadChunked() {
    if (!chunkParser_) {
      chunkParser_.emplace(std::move(*parser_));
      chunkParser_->eager(true);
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

  void OnReadChunked(beast::error_code ec) {
    const bool wantsBuffer = ec == http::error::need_buffer;
    if (wantsBuffer) ec = {};
    // A malformed chunk is the client's fault: 400 once the handler is done.
    if (IsProtocolError(ec)) framingBroken_ = true;
    if (ec) return BodyEnded(ec, !IsProtocolError(ec));
    Progress();
    if (!bodyBuffer_) {
      if (wantsBuffer) EnsureBodyBuffer();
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

  void BodyFinished() {
    std::error_code ec;
    sink_->finish(ec);
    if (!ec) WriteNow(ec);
    BodyEnded(ec, false);
  }

  // The handler's continuation runs, then its state goes (closing its files)
  // before the reply is sent.
  void BodyEnded(std::error_code ec, bool connectionLost) {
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

  // ---- reply ----
  void FinishHandler() {
    if (socketLost_) return Close();
    if (framingBroken_) return ReplyAndClose(400, "400 Bad Request");
    if (!BodyComplete()) {
      bool drainable = !chunked_ && !bodyFailed_ && bodyLeft_ <= kDrainLimit &&
                       (!expectContinue_ || continueSent_);
      // A client still waiting for "100 Continue" is told to close instead.
      if (!drainable) keepAlive_ = false;
      drainAfterReply_ = drainable;
    } else {
      drainAfterReply_ = false;
    }
    WriteResponse();
  }

  void WriteResponse() {
    ResponseWriter& w = *response_;
    const int status = w.Status();
    Fields& h = w.Header();
    FileReply* file = w.File();
    const bool head = request_.method == "HEAD";
    const bool noBody = HasNoBody(status);

    if (!file && !w.Body().empty() && !h.Has("Content-Type"))
      h.Set("Content-Type", SniffContentType(w.Body()));
    if (noBody) {
      h.Remove("Content-Type");
      h.Remove("Content-Length");
    } else {
      uint64_t length = file ? file->ContentLength() : w.Body().size();
      h.Set("Content-Length", std::to_string(length));
    }
    h.Set("Date", FormatHttpDate(std::time(nullptr)));
    if (!keepAlive_ && !http10_) h.Set("Connection", "close");
    if (keepAlive_ && http10_) h.Set("Connection", "keep-alive");

    head_ = "HTTP/1.1 " + std::to_string(status) + " ";
    head_ += std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
    head_ += "\r\n";
    for (const auto& [name, value] : h.All()) head_ += name + ": " + value + "\r\n";
    head_ += "\r\n";

    auto self = shared_from_this();
    if (head || noBody || (file && file->pieces.empty()))
      return asio::async_write(socket_, asio::buffer(head_),
                               [self](beast::error_code ec, size_t) { self->OnWritten(ec); });
    if (!file)
      return asio::async_write(socket_,
                               std::array<asio::const_buffer, 2>{asio::buffer(head_),
                                                                 asio::buffer(w.Body())},
                               [self](beast::error_code ec, size_t) { self->OnWritten(ec); });
    self->SetCork(true);
    asio::async_write(socket_, asio::buffer(head_), [self](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Progress();
      self->piece_ = 0;
      self->WritePiece();
    });
  }

  void WritePiece() {
    FileReply& file = *response_->File();
    if (piece_ == file.pieces.size()) {
      SetCork(false);
      return OnWritten({});
    }
    FilePiece& p = file.pieces[piece_];
    sendOffset_ = p.offset;
    sendLeft_ = p.length;
    if (p.literal.empty()) return SendFileRange();
    asio::async_write(socket_, asio::buffer(p.literal),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->Progress();
                        self->SendFileRange();
                      });
  }

  void SetCork(bool on) {
    int value = on ? 1 : 0;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  // sendfile(2) straight from the page cache to the socket.
  void SendFileRange() {
    if (!socket_.native_non_blocking()) socket_.native_non_blocking(true);
    const int fileFd = response_->File()->file.Get();
    size_t burst = 0;
    while (sendLeft_ > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(sendLeft_, kSendfileBurst));
      ssize_t n = ::sendfile(socket_.native_handle(), fileFd, &sendOffset_, want);
      if (n > 0) {
        Progress();
        sendLeft_ -= static_cast<uint64_t>(n);
        burst += static_cast<size_t>(n);
        if (burst >= kSendfileBurst && sendLeft_ > 0) {
          // Let other work on this thread run between large bursts.
          return asio::post(socket_.get_executor(),
                            [self = shared_from_this()] { self->SendFileRange(); });
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return socket_.async_wait(tcp::socket::wait_write,
                                  [self = shared_from_this()](beast::error_code ec) {
                                    if (ec) return self->Close();
                                    self->SendFileRange();
                                  });
      }
      // The file shrank under us or the peer left: the length sent is wrong now.
      return Close();
    }
    ++piece_;
    WritePiece();
  }

  void OnWritten(beast::error_code ec) {
    response_.reset();
    chunkParser_.reset();
    if (ec) return Close();
    if (!keepAlive_) return Close();
    if (drainAfterReply_) return Drain();
    bodyBuffer_.Release();
    spareBuffer_.Release();
    if (chunked_) buffer_.shrink_to_fit();  // idle connections stay small
    DoReadHeader();
  }

  // Reads and drops a short unread body so the next request can follow.
  void Drain() {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), bodyLeft_));
    buffer_.consume(n);
    bodyLeft_ -= n;
    if (bodyLeft_ == 0) {
      bodyBuffer_.Release();
      return DoReadHeader();
    }
    EnsureBodyBuffer();
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBodyBufferBytes, bodyLeft_));
    socket_.async_read_some(asio::buffer(bodyBuffer_.get(), want),
                            [self = shared_from_this()](beast::error_code ec, size_t got) {
                              if (ec) return self->Close();
                              self->Progress();
                              self->bodyLeft_ -= got;
                              self->Drain();
                            });
  }

  void ReplyAndClose(int status, std::string_view text) {
    keepAlive_ = false;
    drainAfterReply_ = false;
    http10_ = false;
    chunked_ = false;
    bodyLeft_ = 0;
    request_ = Request{};
    response_.emplace();
    ReplyError(*response_, text, status);
    WriteResponse();
  }

  // The rest of what the client sends has no meaning now: answer and close.
  void RejectFraming() {
    framingBroken_ = true;
    ReplyAndClose(400, "400 Bad Request");
  }

  // Closes after the reply. When the client may still be sending, the write
  // side is shut first and its data read away for a moment, so the reply is
  // not lost to a connection reset.
  void Close() {
    WatchStop();
    beast::error_code ec;
    if (socketLost_ || (BodyComplete() && !framingBroken_)) {
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
      return;
    }
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    linger_.emplace(socket_.get_executor());
    linger_->expires_after(kLingerTime);
    linger_->async_wait([self = shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      self->socket_.close(ignored);
    });
    Linger();
  }

  void Linger() {
    EnsureBodyBuffer();
    socket_.async_read_some(asio::buffer(bodyBuffer_.get(), kBodyBufferBytes),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) {
                                beast::error_code ignored;
                                self->linger_->cancel();
                                self->socket_.close(ignored);
                                return;
                              }
                              self->Linger();
                            });
  }

  tcp::socket socket_;
  asio::io_context::executor_type pool_;  // runs file writes beside the connection's strand
  const Router& router_;
  beast::flat_buffer buffer_{kMaxHeaderBytes + 8192};
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::request_parser<http::buffer_body>> chunkParser_;
  BodyBuffer bodyBuffer_;
  BodyBuffer spareBuffer_;  // being written to disk while bodyBuffer_ fills
  std::vector<DeferredWrite> batch_;     // the sink's writes of bodyBuffer_, not yet sent
  std::optional<asio::steady_timer> linger_;
  const std::chrono::milliseconds stallTimeout_;
  asio::steady_timer stallTimer_;
  std::chrono::steady_clock::time_point lastProgress_;
  bool watching_ = false;

  Request request_;
  std::optional<ResponseWriter> response_;
  BodySink* sink_ = nullptr;
  Done done_;

  bool keepAlive_ = true;
  bool http10_ = false;
  bool chunked_ = false;
  bool chunkDone_ = false;
  uint64_t bodyLeft_ = 0;
  size_t filled_ = 0;  // bytes read into bodyBuffer_ since it was last sent
  bool writesInFlight_ = false;
  bool waitingForData_ = false;
  int lowWater_ = 1;  // SO_RCVLOWAT of the socket
  std::error_code sinkError_;
  beast::error_code readError_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyPending_ = false;
  bool bodyFailed_ = false;
  bool socketLost_ = false;
  bool framingBroken_ = false;  // the request's body length cannot be trusted
  bool drainAfterReply_ = false;

  std::string head_;
  size_t piece_ = 0;
  off_t sendOffset_ = 0;
  uint64_t sendLeft_ = 0;
};

}  // namespace

struct HttpServer::Impl {
  explicit Impl(const Router& r) : router(r) {}

  void Accept() {
    acceptor->async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;  // the listener was closed
      if (ec) return OnAcceptError(ec);
      lastAcceptError = {};
      // A reply goes out as header then body: without this, Nagle's algorithm
      // holds the body back until the client's delayed ACK, 40 ms per small file.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(socket), io.get_executor(), router, buffers, stallTimeout)
          ->Start();
      Accept();
    });
  }

  // accept(2) fails for reasons of the moment (no descriptors or memory left,
  // a firewall hook, a network going down): none of them may end the engine
  // and the uploads it is taking. Only a socket that is no longer a listener
  // ends serving.
  void OnAcceptError(beast::error_code ec) {
    if (ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
        ec == asio::error::invalid_argument)
      return io.stop();
    if (ec != lastAcceptError) Log("accept: " + ec.message());  // once, not once per retry
    lastAcceptError = ec;
    // Descriptors and memory come back as other connections end: give them time.
    const bool outOfResources = ec == asio::error::no_descriptors ||
                                ec == beast::error_code(ENFILE, asio::error::get_system_category()) ||
                                ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
    retry.expires_after(outOfResources ? kAcceptRetryOutOfResources : kAcceptRetry);
    retry.async_wait([this](beast::error_code) { Accept(); });
  }

  const Router& router;
  std::chrono::milliseconds stallTimeout = kStallTimeout;
  BufferPool buffers;  // outlives the sessions, which go with io
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer retry{io};
  beast::error_code lastAcceptError;  // logged already; cleared by the next connection
};

HttpServer::HttpServer(const Router& router) : impl_(std::make_unique<Impl>(router)) {}
HttpServer::~HttpServer() = default;

bool HttpServer::Listen(unsigned short port, std::error_code& ec) {
  beast::error_code bec;
  tcp::acceptor acceptor(impl_->io);
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor.open(endpoint.protocol(), bec);
  if (!bec) acceptor.set_option(asio::ip::v6_only(false), bec);
  if (bec) {
    // No IPv6 on this host: IPv4 only.
    bec = {};
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor = tcp::acceptor(impl_->io);
    acceptor.open(endpoint.protocol(), bec);
  }
  if (!bec) acceptor.set_option(asio::socket_base::reuse_address(true), bec);
  if (!bec) acceptor.bind(endpoint, bec);
  if (!bec) acceptor.listen(asio::socket_base::max_listen_connections, bec);
  if (bec) {
    ec = bec;
    return false;
  }
  impl_->acceptor.emplace(std::move(acceptor));
  return true;
}

unsigned short HttpServer::Port() const {
  beast::error_code ec;
  return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

void HttpServer::Run(unsigned threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  impl_->Accept();
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  for (auto& t : pool) t.join();
}

void HttpServer::Stop() { impl_->io.stop(); }

void HttpServer::SetStallTimeout(std::chrono::milliseconds timeout) { impl_->stallTimeout = timeout; }

}  // namespace server
