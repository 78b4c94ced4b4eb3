/*
 * Tests MultipartReader, which parses a multipart/form-data body fed in pieces. It reports each
 * named part to a MultipartEvents listener as OnPartBegin, then OnPartData calls, then OnPartEnd.
 * Recorder collects those calls and checks their order, and Parse feeds a body in fixed-size
 * pieces so each case runs with its delimiters cut at many places. Other tests cover malformed
 * bodies, the header and part limits, taking the boundary from a Content-Type and the error texts.
 */
#include "server/multipart_reader.h"

#include <gtest/gtest.h>

#include "test_support.h"

using namespace server;
using namespace std::string_literals;

namespace {

struct RecordedPart {
  std::string name, fileName, data;
  bool operator==(const RecordedPart&) const = default;
};

std::ostream& operator<<(std::ostream& os, const RecordedPart& p) {
  return os << "{" << p.name << "," << p.fileName << "," << testing::PrintToString(p.data) << "}";
}

class Recorder : public MultipartEvents {
 public:
  std::vector<RecordedPart> parts;
  bool open = false;
  // A new part may only begin after the last one ended.
  void OnPartBegin(const PartHeader& h, std::error_code&) override {
    EXPECT_FALSE(open);
    parts.push_back({h.formName, h.fileName, ""});
    open = true;
  }
  void OnPartData(const char* d, size_t n, std::error_code&) override {
    EXPECT_TRUE(open);
    // The reader must never report an empty piece of data.
    EXPECT_GT(n, 0u);
    parts.back().data.append(d, n);
  }
  void OnPartEnd(std::error_code&) override {
    EXPECT_TRUE(open);
    open = false;
  }
};

struct Result {
  std::vector<RecordedPart> parts;
  std::error_code ec;
};

// Feeds `body` in pieces of `chunk` bytes (0: all at once).
Result Parse(const std::string& body, size_t chunk, const std::string& boundary = "b0undary") {
  Recorder rec;
  MultipartReader reader(boundary, rec);
  std::error_code ec;
  // With chunk 0 the step is the whole body, and the max keeps the step above 0 so the loop always
  // moves on.
  size_t step = chunk ? chunk : std::max<size_t>(body.size(), 1);
  for (size_t at = 0; at < body.size() && !ec; at += step)
    reader.put(body.data() + at, std::min(step, body.size() - at), ec);
  if (!ec) reader.finish(ec);
  return {rec.parts, ec};
}

// Sizes 1, 2 and 3 split every delimiter and line end, and the odd primes cut them at shifting
// offsets.
const size_t kChunkSizes[] = {0, 1, 2, 3, 5, 7, 11, 64, 4096};

}  // namespace

// The lookalike case holds a boundary missing its last character, a lone dash and CR CR LF, all of
// which must come through as data.
TEST(MultipartReader, SplitsPartsWhateverTheChunkSize) {
  // A part with no name in a form-data Content-Disposition is skipped, whether it has no headers,
  // is an attachment or has only a filename.
  const std::string cd = "Content-Disposition: form-data; ";
  // File names come as sent: backslashes stay, a backslash-escaped quote loses its backslash,
  // filename* in percent-encoded UTF-8 wins over filename, and unquoted values are read too.
  // Header names match in any case, and a line starting with a space continues the one before.
  struct {
    const char* what;
    std::string body;
    std::vector<RecordedPart> parts;
  } cases[] = {
      {"value and file",
       "--b0undary\r\n" + cd + "name=\"id\"\r\n\r\n42\r\n"
       "--b0undary\r\n" + cd + "name=\"ufiles\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
       "--b0undary--\r\n",
       {{"id", "", "42"}, {"ufiles", "a.txt", "hello"}}},
      {"preamble, epilogue, padding after the boundary, no final line end",
       "ignored preamble\r\n--b0undary  \t\r\n" + cd + "name=\"x\"\r\n\r\nv\r\n--b0undary--epilogue",
       {{"x", "", "v"}}},
      {"body that looks like the delimiter but is not",
       "--b0undary\r\n" + cd + "name=\"f\"; filename=\"t\"\r\n\r\n\r\n--b0undar\r\n-\r\n--\r\r\n\r\n--b0undary--",
       {{"f", "t", "\r\n--b0undar\r\n-\r\n--\r\r\n"}}},
      {"empty file and binary file",
       "--b0undary\r\n" + cd + "name=\"f\"; filename=\"e\"\r\n\r\n\r\n--b0undary\r\n" + cd +
           "name=\"f\"; filename=\"z\"\r\n\r\n\0\xff\r\0\n\r\n--b0undary--"s,
       {{"f", "e", ""}, {"f", "z", "\0\xff\r\0\n"s}}},
      {"parts without a form name are skipped",
       "--b0undary\r\n\r\nno headers\r\n--b0undary\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n"
       "--b0undary\r\n" + cd + "filename=\"nameless\"\r\n\r\ny\r\n--b0undary\r\n" + cd + "name=\"k\"\r\n\r\nz\r\n--b0undary--",
       {{"k", "", "z"}}},
      {"header names ignore case; folded header lines",
       "--b0undary\r\ncontent-DISPOSITION: form-data;\r\n name=\"k\"\r\n\r\nv\r\n--b0undary--",
       {{"k", "", "v"}}},
      {"file names as browsers send them",
       "--b0undary\r\n" + cd + "name=\"f\"; filename=\"C:\\Users\\me\\a b.jpg\"\r\n\r\n1\r\n"
       "--b0undary\r\n" + cd + "name=\"f\"; filename=\"q\\\"uote.txt\"\r\n\r\n2\r\n"
       "--b0undary\r\n" + cd + "name=\"f\"; filename=\"x\"; filename*=UTF-8''%E2%82%AC.txt\r\n\r\n3\r\n"
       "--b0undary\r\n" + cd + "name=f; filename=plain.txt\r\n\r\n4\r\n--b0undary--",
       {{"f", "C:\\Users\\me\\a b.jpg", "1"}, {"f", "q\"uote.txt", "2"}, {"f", "\xe2\x82\xac.txt", "3"},
        {"f", "plain.txt", "4"}}},
  };
  // Each case runs with every chunk size, and the recorded parts must be the same each time.
  for (const auto& c : cases) {
    for (size_t chunk : kChunkSizes) {
      Result r = Parse(c.body, chunk);
      EXPECT_FALSE(r.ec) << c.what << " chunk " << chunk << ": " << r.ec.message();
      EXPECT_EQ(r.parts, c.parts) << c.what << " chunk " << chunk;
    }
  }
}

TEST(MultipartReader, LargePartPassesThroughUnchanged) {
  // Three MiB of data, passed in pieces of up to 1 MiB, must arrive unchanged in a single part.
  std::string content = testsupport::PatternBytes(3 << 20);
  std::string body = testsupport::MultipartBody({{"ufiles", "big.bin", content}}, "b0undary");
  for (size_t chunk : {size_t(0), size_t(1000), size_t(65536), size_t(1 << 20)}) {
    Result r = Parse(body, chunk);
    ASSERT_FALSE(r.ec);
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_TRUE(r.parts[0].data == content) << "chunk " << chunk;
  }
}

TEST(MultipartReader, MalformedBodiesFail) {
  const std::string cd = "Content-Disposition: form-data; name=\"k\"";
  // Text with no delimiter counts as a body cut short. A boundary followed by other text, a single
  // dash or a bare LF is malformed. A header of kMaxPartHeaderBytes letters plus its name is over
  // the limit before any line end comes.
  struct {
    const char* what;
    std::string body;
    MultipartError error;
  } cases[] = {
      {"empty body", "", MultipartError::kUnexpectedEnd},
      {"no boundary at all", "just text", MultipartError::kUnexpectedEnd},
      {"cut in a part", "--b0undary\r\n" + cd + "\r\n\r\npartial da", MultipartError::kUnexpectedEnd},
      {"cut in the headers", "--b0undary\r\n" + cd, MultipartError::kUnexpectedEnd},
      {"no closing delimiter", "--b0undary\r\n" + cd + "\r\n\r\nv\r\n", MultipartError::kUnexpectedEnd},
      {"text after the boundary", "--b0undaryX\r\n" + cd + "\r\n\r\nv\r\n--b0undary--", MultipartError::kMalformed},
      {"single dash end", "--b0undary\r\n" + cd + "\r\n\r\nv\r\n--b0undary-x", MultipartError::kMalformed},
      {"bare line feed", "--b0undary\n" + cd + "\r\n\r\nv\r\n--b0undary--", MultipartError::kMalformed},
      {"header without colon", "--b0undary\r\nbroken header\r\n\r\nv\r\n--b0undary--", MultipartError::kMalformed},
      {"endless header", "--b0undary\r\nX-Long: " + std::string(MultipartReader::kMaxPartHeaderBytes, 'h'),
       MultipartError::kHeadersTooLarge},
  };
  // Chunk sizes 0, 1 and 7 show that the error does not depend on where the body was cut.
  for (const auto& c : cases)
    for (size_t chunk : {size_t(0), size_t(1), size_t(7)})
      EXPECT_EQ(Parse(c.body, chunk).ec, make_error_code(c.error)) << c.what << " chunk " << chunk;
}

TEST(MultipartReader, LimitsTheNumberOfParts) {
  std::string body;
  // These are kMaxParts plus one parts with no headers and no data: nameless parts are skipped,
  // yet each still counts.
  for (size_t i = 0; i <= MultipartReader::kMaxParts; ++i) body += "--b0undary\r\n\r\n\r\n";
  body += "--b0undary--";
  EXPECT_EQ(Parse(body, 0).ec, make_error_code(MultipartError::kMessageTooLarge));
}

TEST(MultipartBoundary, FromContentType) {
  // The type and the parameter name match in any case, a quoted boundary may hold spaces and
  // colons, and other parameters may come first.
  struct {
    const char* type;
    const char* boundary;
    std::error_code ec;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc", {}},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c", {}},
      {"multipart/form-data; charset=utf-8; BOUNDARY=----x", "----x", {}},
      {"multipart/form-data", "", MultipartError::kNoBoundary},
      {"multipart/form-data; boundary=", "", MultipartError::kNoBoundary},
      {"multipart/form-data; boundary=\"\"", "", MultipartError::kNoBoundary},
      {"application/x-www-form-urlencoded", "", MultipartError::kNotMultipart},
      {"", "", MultipartError::kNotMultipart},
      {"multipart/mixed; boundary=abc", "", MultipartError::kNotMultipart},
      {"multipart/form-data; boundary=\"open", "", MultipartError::kNotMultipart},
  };
  // A missing or empty boundary is kNoBoundary, while an unclosed quote, another type or
  // multipart/mixed is kNotMultipart.
  for (const auto& c : cases) {
    std::error_code ec;
    EXPECT_EQ(MultipartBoundary(c.type, ec), c.boundary) << c.type;
    EXPECT_EQ(ec, c.ec) << c.type;
  }
  std::error_code ec;
  // A boundary of 71 characters is refused as if none were given.
  MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'x'), ec);
  EXPECT_EQ(ec, make_error_code(MultipartError::kNoBoundary));
}

// The messages of the error codes are compared word for word.
TEST(MultipartError, TextsAreThoseAPhoneSees) {
  EXPECT_EQ(make_error_code(MultipartError::kNotMultipart).message(),
            "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(make_error_code(MultipartError::kNoBoundary).message(),
            "no multipart boundary param in Content-Type");
  EXPECT_EQ(make_error_code(MultipartError::kMessageTooLarge).message(), "multipart: message too large");
}
