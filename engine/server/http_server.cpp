#include "server/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "server/content_type.h"
#include "server/http_conditions.h"
#include "server/logger.h"
#include "server/repeated_errors.h"
#include "server/session.h"
#include "server/url_path.h"

namespace server {

namespace {

constexpr uint32_t kMaxHeaderBytes = 64 << 10;
// An unread body up to this size is read and dropped so the connection stays usable.
constexpr uint64_t kDrainLimit = 256 << 10;
constexpr size_t kSendfileBurst = 16 << 20;
constexpr auto kAcceptRetry = std::chrono::milliseconds(10);
constexpr auto kAcceptRetryOutOfResources = std::chrono::milliseconds(100);
// Descriptors running short, this many connections close before accept is tried again.
constexpr size_t kRoomPerAccept = 16;
// Descriptors run short once a new connection's number comes within an
// eighth of the limit (at least 16): all below it are in use then. The rest
// stays for the files of requests under way, the phone's uploads among them.
constexpr int kHeadroomFraction = 8;
constexpr int kMinHeadroom = 16;
constexpr auto kTickMin = std::chrono::milliseconds(5);
constexpr auto kTickMax = std::chrono::milliseconds(250);
// A head's buffer grows by what has arrived, and by reads of at least this much.
constexpr size_t kHeadReadBytes = 512;

bool IsLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// The lowest free number is given to each new descriptor, so one at this
// mark means every one below it is in use.
int DescriptorHighWater() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
      files.rlim_cur > static_cast<rlim_t>(INT32_MAX))
    return INT32_MAX;
  const int limit = static_cast<int>(files.rlim_cur);
  return limit - std::max(limit / kHeadroomFraction, kMinHeadroom);
}

ClientAddress AddressOf(const asio::ip::address& a) {
  const auto v6 = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
  return ClientAddress{v6.to_bytes()};
}

bool HasNoBody(int status) { return status == 304 || status == 204 || (status >= 100 && status < 200); }

}  // namespace

// ---- the listener ----
struct HttpServer::Impl {
  explicit Impl(const Router& r) : router(r) {}

  void Accept() {
    acceptor->async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;  // the listener was closed
      if (ec) return OnAcceptError(ec);
      // A reply goes out as header then body: without this, Nagle's algorithm
      // holds the body back until the client's delayed ACK, 40 ms per small file.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const bool crowded = socket.native_handle() >= DescriptorHighWater();
      try {
        std::make_shared<Session>(std::move(socket), io.get_executor(), router, buffers, *table)->Start();
      } catch (const std::bad_alloc&) {
        // This connection closes; the next may find memory again.
      }
      if (crowded) table->MakeRoom(kRoomPerAccept);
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
    // Once, and then rarely, not once per retry: accepts succeed in between
    // as connections make room, and the errors come back.
    if (const std::string line = acceptErrors.Note(ec.message(), Clock::now()); !line.empty()) Log(line);
    const bool outOfDescriptors =
        ec == asio::error::no_descriptors || ec == beast::error_code(ENFILE, asio::error::get_system_category());
    // The connections of the address that holds most make room for new ones.
    if (outOfDescriptors && table->MakeRoom(kRoomPerAccept) > 0) {
      retry.expires_after(kAcceptRetry);
      return retry.async_wait([this](beast::error_code) { Accept(); });
    }
    // Descriptors and memory come back as other connections end: give them time.
    const bool outOfResources = outOfDescriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
    retry.expires_after(outOfResources ? kAcceptRetryOutOfResources : kAcceptRetry);
    retry.async_wait([this](beast::error_code) { Accept(); });
  }

  // The limits of all connections are checked here, a few times per the shortest of them.
  void Tick() {
    const auto now = Clock::now();
    try {
      table->Check(now);
      trim.Check(table->Connections(), table->RequestsEnded(), now);
    } catch (const std::bad_alloc&) {
      // Checked again at the next tick; the timer itself must stay armed.
    }
    const auto shortest = std::min(limits.stall, limits.head);
    tick.expires_after(std::clamp<std::chrono::milliseconds>(shortest / 16, kTickMin, kTickMax));
    tick.async_wait([this](beast::error_code ec) {
      if (!ec) Tick();
    });
  }

  // A request that fails to allocate memory ends, and its connection with it
  // (the handler that threw held it); the others are served on.
  void Serve() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::bad_alloc&) {
        Log("out of memory: a connection was closed");
      }
    }
  }

  const Router& router;
  ConnectionLimits limits{kStallTimeout, kHeadTimeout};
  BufferPool buffers;  // outlives the sessions, which go with io
  std::optional<ConnectionTable> table;
  MemoryTrim trim;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer retry{io};
  asio::steady_timer tick{io};
  RepeatedErrors acceptErrors{"accept: "};  // only the accept loop's handlers touch it, one at a time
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
  impl_->table.emplace(impl_->limits);
  impl_->Accept();
  impl_->Tick();
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this] { impl_->Serve(); });
  impl_->Serve();
  for (auto& t : pool) t.join();
}

void HttpServer::Stop() { impl_->io.stop(); }

void HttpServer::SetStallTimeout(std::chrono::milliseconds timeout) { impl_->limits.stall = timeout; }
void HttpServer::SetHeadTimeout(std::chrono::milliseconds timeout) { impl_->limits.head = timeout; }
void HttpServer::SetHeadBudget(size_t bytes) { impl_->limits.headBudget = bytes; }
size_t HttpServer::HeadBytesHeld() const { return impl_->table ? impl_->table->HeadBytesHeld() : 0; }
size_t HttpServer::BodyBuffersHeld() const { return impl_->buffers.Out(); }
size_t HttpServer::RequestsEnded() const { return impl_->table ? impl_->table->RequestsEnded() : 0; }


// ---- one connection: read, route, write ----
Session::Session(tcp::socket socket, asio::io_context::executor_type pool, const Router& router,
                 BufferPool& buffers, ConnectionTable& table)
    : socket_(std::move(socket)),
      pool_(pool),
      router_(router),
      buffer_(kMaxHeaderBytes + 8192),
      bodyBuffer_(buffers),
      spareBuffer_(buffers),
      table_(table) {}

Session::~Session() { table_.Remove(entry_); }

void Session::Start() {
  beast::error_code ignored;
  socket_.non_blocking(true, ignored);
  const tcp::endpoint peer = socket_.remote_endpoint(ignored);
  client_ = AddressOf(peer.address());
  table_.Add(entry_, weak_from_this(), client_);
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->DoReadHeader(); });
}

// Between requests nothing of the last one stays: an idle connection holds
// its socket and this object, and no buffer until the next head arrives.
void Session::DoReadHeader() {
  phase_ = Phase::kHead;
  headScanned_ = 0;
  parser_.reset();
  chunkParser_.reset();
  response_.reset();
  request_ = Request{};
  head_ = std::string();
  batch_ = {};
  bodyBuffer_.Release();
  spareBuffer_.Release();
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  table_.Waiting(entry_);
  if (buffer_.size() > 0) {
    // The next request came with the last one.
    table_.HeadBytes(entry_, buffer_.capacity(), Clock::now());
    return ParseHead();
  }
  beast::error_code ignored;
  if (socket_.available(ignored) > 0) return OnHeadReadable({});
  WaitForHead();
}

void Session::WaitForHead() {
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](beast::error_code ec) { self->OnHeadReadable(ec); });
}

// Reads what has arrived; the head's buffer grows with it, not to its limit at once.
void Session::OnHeadReadable(beast::error_code ec) {
  // Told to close while this wait had already completed.
  if (ec || phase_ == Phase::kClosing) {
    socketLost_ = true;
    return Close();
  }
  for (bool first = true;; first = false) {
    const size_t room = buffer_.max_size() - buffer_.size();
    beast::error_code ignored;
    const size_t arrived = socket_.available(ignored);
    // The first read also learns of an end of stream; later ones only take what is there.
    if (room == 0 || (arrived == 0 && !first)) break;
    const size_t want = std::min(std::max(arrived, kHeadReadBytes), room);
    const size_t got = socket_.read_some(buffer_.prepare(want), ec);
    if (ec == asio::error::would_block) break;
    if (ec == asio::error::interrupted) continue;
    if (ec) {
      socketLost_ = true;  // the client left, or closed before a whole head
      return Close();
    }
    buffer_.commit(got);
    if (got < want) break;
  }
  if (buffer_.size() == 0) return WaitForHead();
  table_.HeadBytes(entry_, buffer_.capacity(), Clock::now());
  ParseHead();
}

void Session::ParseHead() {
  // The parser files each field as soon as its line is in, so a head that
  // never ends would hold every field it sent: it sees the head only once
  // the blank line that ends it has arrived.
  const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (data.find("\r\n\r\n", headScanned_) == std::string_view::npos) {
    headScanned_ = data.size() < 3 ? 0 : data.size() - 3;
    if (data.size() > kMaxHeaderBytes) return ReplyAndClose(431, "431 Request Header Fields Too Large");
    return WaitForHead();
  }
  if (!parser_) {
    parser_ = std::make_unique<http::request_parser<http::empty_body>>();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);
  }
  beast::error_code ec;
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (ec == http::error::need_more || (!ec && !parser_->is_header_done())) return WaitForHead();
  OnReadHeader(ec);
}

void Session::OnReadHeader(beast::error_code ec) {
  if (ec == http::error::header_limit) return ReplyAndClose(431, "431 Request Header Fields Too Large");
  if (IsProtocolError(ec)) return ReplyAndClose(400, "400 Bad Request");
  if (ec) {
    socketLost_ = true;
    return Close();
  }
  phase_ = Phase::kRequest;
  table_.Busy(entry_, Clock::now());

  auto& head = parser_->get();
  request_ = Request{};
  request_.method = std::string(head.method_string());
  request_.target = std::string(head.target());
  for (const auto& field : head) request_.headers.Add(field.name_string(), field.value());
  TransferCoding coding = RequestTransferCoding(request_.headers);
  // Only a body the parser reads as chunked is ever taken as chunked.
  if (coding != TransferCoding::kNone && !parser_->chunked()) coding = TransferCoding::kUnknownLength;
  switch (coding) {
    case TransferCoding::kNone:
    case TransferCoding::kChunked:
      break;
    // RFC 9112 §6.3: unless chunked is the final coding the body has no known
    // end, and reading on would take it for the next request.
    case TransferCoding::kUnknownLength:
      return RefuseBody(400, "400 Bad Request");
    // RFC 9112 §6.1: a coding this server does not decode; storing the
    // coded bytes as the file would corrupt it.
    case TransferCoding::kUnsupported:
      return RefuseBody(501, "501 Not Implemented");
  }
  auto target = ParseTarget(request_.target);
  if (!target) return ReplyAndClose(400, "400 Bad Request");
  request_.path = std::move(target->path);
  request_.rawQuery = std::move(target->rawQuery);
  beast::error_code peerError;
  auto peer = socket_.remote_endpoint(peerError);
  request_.fromLoopback = !peerError && IsLoopback(peer.address());
  request_.client = client_;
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

  outOfMemory_ = false;
  response_.emplace();
  router_.Serve(*response_, request_);
  if (!bodyPending_) FinishHandler();
}

void Session::FinishHandler() {
  if (socketLost_) return Close();
  if (framingBroken_) return ReplyAndClose(400, "400 Bad Request");
  // Nothing of the request was kept; the client may try again later. A
  // handler that answered the failure itself ("/upload": 500 and its text)
  // keeps its answer; the connection closes either way, the body unread.
  if (outOfMemory_ && response_->Status() < 500) return RefuseBody(503, "503 Service Unavailable");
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

void Session::WriteResponse() {
  ResponseWriter& w = *response_;
  const int status = w.Status();
  Fields& h = w.Header();
  FileReply* file = w.File();
  const bool head = request_.method == "HEAD";
  const bool noBody = HasNoBody(status);
  // The reply stands on its own: the request's fields go before the write,
  // whose completion may wait behind those of many other connections.
  parser_.reset();
  request_ = Request{};
  // A file's reply may wait long on its client: nor the buffer its head came
  // in (a head of many ranges is up to 64 KiB). Short replies free it next.
  if (file && buffer_.size() == 0) buffer_.shrink_to_fit();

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
  if (head || noBody || (file && file->ranges.empty()))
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

void Session::WritePiece() {
  FileReply& file = *response_->File();
  literal_ = file.LiteralBefore(piece_);
  if (piece_ == file.ranges.size()) {
    if (literal_.empty()) return EndFileReply();
    return asio::async_write(socket_, asio::buffer(literal_),
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->Close();
                               self->Progress();
                               self->EndFileReply();
                             });
  }
  sendOffset_ = static_cast<off_t>(file.ranges[piece_].start);
  sendLeft_ = file.ranges[piece_].length;
  if (literal_.empty()) return SendFileRange();
  asio::async_write(socket_, asio::buffer(literal_),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (ec) return self->Close();
                      self->Progress();
                      self->SendFileRange();
                    });
}

void Session::EndFileReply() {
  literal_ = std::string();
  SetCork(false);
  OnWritten({});
}

void Session::SetCork(bool on) {
  int value = on ? 1 : 0;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// sendfile(2) straight from the page cache to the socket.
void Session::SendFileRange() {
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

void Session::OnWritten(beast::error_code ec) {
  response_.reset();
  chunkParser_.reset();
  bodyBuffer_.Release();
  spareBuffer_.Release();
  if (ec) return Close();
  if (!keepAlive_) return Close();
  if (drainAfterReply_) return Drain();
  DoReadHeader();
}

void Session::ReplyAndClose(int status, std::string_view text) {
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

void Session::RefuseBody(int status, std::string_view text) {
  framingBroken_ = true;  // closes after lingering, so the reply is not lost to a reset
  ReplyAndClose(status, text);
}

}  // namespace server
