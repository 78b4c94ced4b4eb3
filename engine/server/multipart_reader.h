#pragma once
// A streaming reader of multipart/form-data bodies (RFC 7578, RFC 2046).
// Bytes go in as they arrive, in pieces of any size; parts come out as
// events, so a file part flows straight to its destination and memory stays
// bounded whatever the body's size.
#include <string>
#include <string_view>
#include <system_error>

#include "server/http_message.h"

namespace server {

enum class MultipartError {
  kNotMultipart = 1,
  kNoBoundary,
  kMessageTooLarge,
  kMalformed,
  kUnexpectedEnd,
  kHeadersTooLarge,
  kTooManyFiles,
};
std::error_code make_error_code(MultipartError e);

// The boundary parameter of a multipart/form-data Content-Type.
std::string MultipartBoundary(std::string_view contentType, std::error_code& ec);

struct PartHeader {
  std::string formName;  // "" when the part has none (it is skipped)
  std::string fileName;  // as sent; "" for a plain value
  bool IsFile() const { return !fileName.empty(); }
};

// Parses a Content-Disposition value: the form name and file name of a
// "form-data" disposition ("filename*" in RFC 8187 form wins over "filename").
PartHeader ParseContentDisposition(std::string_view value);

class MultipartEvents {
 public:
  virtual ~MultipartEvents() = default;
  virtual void OnPartBegin(const PartHeader& header, std::error_code& ec) = 0;
  virtual void OnPartData(const char* data, size_t size, std::error_code& ec) = 0;
  virtual void OnPartEnd(std::error_code& ec) = 0;
};

class MultipartReader : public BodySink {
 public:
  static constexpr size_t kMaxBoundary = 70;          // RFC 2046 section 5.1.1
  static constexpr size_t kMaxPartHeaderBytes = 16 << 10;
  static constexpr size_t kMaxParts = 10000;

  MultipartReader(std::string_view boundary, MultipartEvents& events);
  void put(const char* data, size_t size, std::error_code& ec) override;
  void finish(std::error_code& ec) override;

 private:
  enum class State { kPreamble, kHeaders, kBody, kAfterDelimiter, kPadding, kLineFeed, kCloseDash, kDone };

  size_t ConsumeBody(const char* data, size_t size, std::error_code& ec);
  size_t ConsumeHeaders(const char* data, size_t size, std::error_code& ec);
  size_t ConsumeAfterDelimiter(const char* data, size_t size, std::error_code& ec);
  void Emit(const char* data, size_t size, std::error_code& ec);
  void DelimiterFound(std::error_code& ec);
  void StartPart(std::error_code& ec);

  std::string delimiter_;  // "\r\n--boundary"
  MultipartEvents& events_;
  State state_ = State::kPreamble;
  std::string carry_;      // tail that may begin a delimiter
  std::string headers_;
  PartHeader part_;
  bool inPart_ = false;    // a part with a form name is open
  size_t parts_ = 0;
};

}  // namespace server

template <>
struct std::is_error_code_enum<server::MultipartError> : std::true_type {};
