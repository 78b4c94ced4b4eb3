#pragma once
// The request and the response writer that route handlers see.
// Nothing here knows about sockets: the HTTP server fills a Request, lets a
// handler fill a ResponseWriter, then sends it. Handlers are therefore plain
// functions that tests can call directly.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "server/client_address.h"
#include "server/unique_fd.h"

namespace server {

// Header fields in arrival order; names compare case-insensitively.
class Fields {
 public:
  // The first value of a field, or "" when it is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// How a request's body is framed by its Transfer-Encoding fields (RFC 9112 §6.1, §6.3).
enum class TransferCoding {
  kNone,           // no Transfer-Encoding
  kChunked,        // chunked alone
  kUnknownLength,  // chunked is not the final coding once: the body's end is unknown
  kUnsupported,    // chunked last, after a coding this server does not decode
};
TransferCoding RequestTransferCoding(const Fields& headers);

// A file write that a sink left to its caller.
struct DeferredWrite {
  int fd = -1;
  const char* data = nullptr;  // into the bytes of the put() that left it; null: `copy`
  size_t size = 0;
  size_t file = 0;             // the sink's own index of the file, for its error text
  std::string copy;            // bytes the sink held back from an earlier put()
  const char* Bytes() const { return data ? data : copy.data(); }
};

// Receives a request body piece by piece; the shape of a Beast body reader.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void put(const char* data, size_t size, std::error_code& ec) = 0;
  // The whole body has arrived.
  virtual void finish(std::error_code& ec) = 0;

  // The caller offers to do the sink's file writes, so that they overlap with
  // reading the next bytes. A sink that accepts leaves the writes of each
  // put() in TakeWrites(); the caller runs each batch in order, one at a time,
  // keeping that put()'s bytes unchanged until its batch is done, and reports
  // a failed write with WriteFailed() before it finishes the body.
  virtual bool AcceptDeferredWrites() { return false; }
  virtual std::vector<DeferredWrite> TakeWrites() { return {}; }
  virtual void WriteFailed(const DeferredWrite&, const std::error_code&) {}
};

// Delivers the request body to a sink without blocking a thread; `done` runs
// once the body ended, the sink failed or the client went away. The handler
// counts as running until `done` returns.
class BodyStream {
 public:
  using Done = std::function<void(std::error_code)>;
  virtual ~BodyStream() = default;
  virtual void Read(BodySink& sink, Done done) = 0;
};

struct Request {
  std::string method;     // exactly as sent, case-sensitive
  std::string target;     // request target as sent
  std::string path;       // percent-decoded path of the target
  std::string rawQuery;   // text after "?", still encoded
  Fields headers;
  bool fromLoopback = false;
  ClientAddress client;
  BodyStream* body = nullptr;  // null: the request has no body to read

  // Reads the body into `sink`; without a body stream the body is empty.
  void ReadBody(BodySink& sink, BodyStream::Done done);
};

// A byte range of a file.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The body of a file reply: the whole file, one range, or several ranges as
// multipart/byteranges. Each part's heading is made as it goes out, so a
// reply holds two numbers per range, not its headings.
struct FileReply {
  UniqueFd file;
  std::vector<ByteRange> ranges;
  // Multipart only: the boundary, the file's Content-Type and size for each heading.
  std::string boundary;
  std::string partType;
  uint64_t fileSize = 0;

  // The literal bytes that go out before range `i`; with i == ranges.size(),
  // those after the last range (the closing delimiter of a multipart reply).
  std::string LiteralBefore(size_t i) const;
  uint64_t ContentLength() const;
};

// "bytes 2-3/5" (RFC 9110 section 14.4).
std::string ContentRange(const ByteRange& range, uint64_t size);

class ResponseWriter {
 public:
  Fields& Header() { return header_; }
  // The first call fixes the status; later calls are ignored.
  void WriteHeader(int status);
  void Write(std::string_view data);
  // The body is taken from a file (the static file server).
  void SendFile(FileReply reply);

  int Status() const { return status_.value_or(200); }
  const Fields& HeaderFields() const { return header_; }
  const std::string& Body() const { return body_; }
  FileReply* File() { return file_ ? &*file_ : nullptr; }

 private:
  std::optional<int> status_;
  Fields header_;
  std::string body_;
  std::optional<FileReply> file_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A plain-text error reply: status, "text\n", nosniff.
void ReplyError(ResponseWriter& w, std::string_view text, int status);

// A 301/302 redirect; a small link body for GET as browsers expect.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// Text made safe for HTML bodies and attribute values.
std::string HtmlEscape(std::string_view s);

}  // namespace server
