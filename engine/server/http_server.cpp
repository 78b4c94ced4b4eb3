#include "server/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>

#include <array>
#include <cerrno>
#include <thread>

#include "server/content_type.h"
#include "server/http_conditions.h"
#include "server/logger.h"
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

bool IsLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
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


// ---- one connection: read, route, write ----
Session::Session(tcp::socket socket, asio::io_context::executor_type pool, const Router& router,
                 BufferPool& buffers, std::chrono::milliseconds stallTimeout)
    : socket_(std::move(socket)),
      pool_(pool),
      router_(router),
      buffer_(kMaxHeaderBytes + 8192),
      bodyBuffer_(buffers),
      spareBuffer_(buffers),
      stallTimeout_(stallTimeout),
      stallTimer_(socket_.get_executor()) {}

void Session::Start() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->DoReadHeader(); });
}

void Session::DoReadHeader() {
  WatchStop();
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(boost::none);
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            self->OnReadHeader(ec);
                          });
}

void Session::OnReadHeader(beast::error_code ec) {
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

void Session::FinishHandler() {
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

void Session::WriteResponse() {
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

void Session::WritePiece() {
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
  if (ec) return Close();
  if (!keepAlive_) return Close();
  if (drainAfterReply_) return Drain();
  bodyBuffer_.Release();
  spareBuffer_.Release();
  if (chunked_) buffer_.shrink_to_fit();  // idle connections stay small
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

// The rest of what the client sends has no meaning now: answer and close.
void Session::RejectFraming() {
  framingBroken_ = true;
  ReplyAndClose(400, "400 Bad Request");
}

}  // namespace server
