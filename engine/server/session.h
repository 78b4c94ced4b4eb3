#pragma once
// One connection of the HTTP server: its requests one after another, each
// read, routed and answered (http_server.cpp), with its body streamed to the
// handler's sink, drained or lingered away (session_body.cpp). Private to
// the server; the only header that brings Beast in.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/buffer_pool.h"
#include "server/connection_table.h"
#include "server/http_message.h"
#include "server/router.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A malformed message, the client's fault (as opposed to a lost connection).
inline bool IsProtocolError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category();
}

class Session : public std::enable_shared_from_this<Session>, public BodyStream, public LimitedConnection {
 public:
  Session(tcp::socket socket, asio::io_context::executor_type pool, const Router& router,
          BufferPool& buffers, ConnectionTable& table);
  ~Session() override;

  void Start();

  // BodyStream: the handler asks for the body.
  void Read(BodySink& sink, Done done) override;
  // LimitedConnection: a limit of the table ran out.
  void OnLimit(Limit limit) override;

 private:
  enum class Phase {
    kHead,     // waiting for a request head, idle or with part of it
    kRequest,  // the head is whole: body, handler, reply, drain
    kClosing,
  };

  // ---- limits (session_body.cpp) ----
  void Progress() { ConnectionTable::Progress(entry_, Clock::now()); }
  void Limited(Limit limit);
  std::string Peer() const;

  // ---- request head, route, reply (http_server.cpp) ----
  void DoReadHeader();
  void WaitForHead();
  void OnHeadReadable(beast::error_code ec);
  void ParseHead();
  void OnReadHeader(beast::error_code ec);
  void FinishHandler();
  void WriteResponse();
  void WritePiece();
  void EndFileReply();
  void SetCork(bool on);
  void SendFileRange();
  void OnWritten(beast::error_code ec);
  void ReplyAndClose(int status, std::string_view text);
  // Answers and closes without reading the body, whose end is unknown or unwanted.
  void RefuseBody(int status, std::string_view text);

  // ---- request body, drain, close (session_body.cpp) ----
  bool BodyComplete() const { return chunked_ ? chunkDone_ : bodyLeft_ == 0; }
  void ReadBody();
  void ReleaseIdleBuffers();
  void ReadContent();
  void SetReadLowWater(uint64_t bytes);
  void AddToBatch(std::vector<DeferredWrite> writes);
  void StartWrites();
  void OnWritesDone(const DeferredWrite* failed, std::error_code ec);
  void WriteNow(std::error_code& ec);
  void ReadChunked();
  void OnReadChunked(beast::error_code ec);
  void BodyFinished();
  void BodyEnded(std::error_code ec, bool connectionLost);
  void Drain();
  void DrainSome();
  void Close();
  void Linger();

  tcp::socket socket_;
  asio::io_context::executor_type pool_;  // runs file writes beside the connection's strand
  const Router& router_;
  beast::flat_buffer buffer_;
  size_t headScanned_ = 0;  // bytes of buffer_ known to hold no end of the head
  // Only while a request is read: an idle connection keeps neither.
  std::unique_ptr<http::request_parser<http::empty_body>> parser_;
  std::unique_ptr<http::request_parser<http::buffer_body>> chunkParser_;
  BodyBuffer bodyBuffer_;
  BodyBuffer spareBuffer_;  // being written to disk while bodyBuffer_ fills
  std::vector<DeferredWrite> batch_;     // the sink's writes of bodyBuffer_, not yet sent
  std::optional<asio::steady_timer> linger_;
  ConnectionTable& table_;
  ConnectionTable::Entry entry_;
  ClientAddress client_;
  Phase phase_ = Phase::kHead;
  uint64_t bytesReceived_ = 0;  // by the kernel, when the chunk parser last completed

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
  bool outOfMemory_ = false;  // a body buffer could not be had

  std::string head_;
  size_t piece_ = 0;       // the range of the file reply being sent
  std::string literal_;    // the bytes before it, made as it goes out
  off_t sendOffset_ = 0;
  uint64_t sendLeft_ = 0;
};

}  // namespace server
