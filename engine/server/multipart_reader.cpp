/*
 * Reads a multipart/form-data body as a state machine. put() hands each chunk to the body scanner,
 * the header collector or the delimiter-suffix parser according to state_; each returns how many
 * bytes it used, until the chunk is spent or ec is set. ConsumeBody finds "\r\n--boundary" across
 * chunk edges by holding a tail in carry_ and passes the data before it on as OnPartData.
 * StartPart parses the collected header block to open a part with OnPartBegin, and DelimiterFound
 * closes it with OnPartEnd. Parts without a form name are read but never reported.
 */
#include "server/multipart_reader.h"

#include <cstring>

#include "server/url_path.h"

namespace server {

namespace {

class MultipartCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "multipart"; }
  std::string message(int e) const override {
    switch (static_cast<MultipartError>(e)) {
      case MultipartError::kNotMultipart: return "request Content-Type isn't multipart/form-data";
      case MultipartError::kNoBoundary: return "no multipart boundary param in Content-Type";
      case MultipartError::kMessageTooLarge: return "multipart: message too large";
      case MultipartError::kMalformed: return "multipart: malformed body";
      case MultipartError::kUnexpectedEnd: return "multipart: unexpected end of body";
      case MultipartError::kHeadersTooLarge: return "multipart: part header too large";
      case MultipartError::kTooManyFiles: return "multipart: too many files";
    }
    // Values outside the enum fall through to this generic text.
    return "multipart: error";
  }
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// strchr also matches the terminating NUL, so '\0' has to be excluded by hand.
bool IsTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

// A parameter list "; a=b; c="d"" of a header value (RFC 9110 section 5.6.6).
// Calls `each(lowerName, value)`; returns false when the list is malformed.
template <typename F>
bool ForEachParameter(std::string_view s, F each) {
  for (;;) {
    s = TrimBlanks(s);
    if (s.empty()) return true;
    // Every parameter must be introduced by ';'; anything else makes the whole list malformed.
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    s = TrimBlanks(s);
    if (s.empty()) return true;  // a trailing ";"
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return false;
    std::string name = Lower(TrimBlanks(s.substr(0, eq)));
    s = TrimBlanks(s.substr(eq + 1));
    std::string value;
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i) {
        // A backslash escapes only a special character; Windows paths keep theirs.
        if (s[i] == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) ++i;
        value += s[i];
      }
      // An unterminated quoted string rejects the list.
      if (i >= s.size()) return false;
      s.remove_prefix(i + 1);
    } else {
      size_t end = 0;
      while (end < s.size() && s[end] != ';' && s[end] != ' ' && s[end] != '\t') ++end;
      value = std::string(s.substr(0, end));
      s.remove_prefix(end);
    }
    if (name.empty()) return false;
    each(name, value);
  }
}

// RFC 8187 ext-value: charset'language'pct-encoded; only UTF-8 and ASCII.
std::optional<std::string> DecodeExtValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = Lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  // "UTF-8''a%20b.jpg" gives charset "utf-8" and an empty language, and passes "a%20b.jpg" to
  // PercentDecode; other charsets yield nullopt, and the caller then falls back to the plain
  // filename.
  return PercentDecode(v.substr(q2 + 1));
}

}  // namespace

std::error_code make_error_code(MultipartError e) {
  // The function-static category gives every code one shared category object, which error_code
  // comparison relies on.
  static const MultipartCategory category;
  return {static_cast<int>(e), category};
}

std::string MultipartBoundary(std::string_view contentType, std::error_code& ec) {
  size_t semi = contentType.find(';');
  std::string type = Lower(TrimBlanks(contentType.substr(0, semi)));
  if (type != "multipart/form-data") {
    ec = MultipartError::kNotMultipart;
    return {};
  }
  std::string boundary;
  // Only the text from the first ';' is parsed. If boundary appears more than once, the last one
  // wins, and a malformed list counts as not multipart.
  bool wellFormed = ForEachParameter(semi == std::string_view::npos ? "" : contentType.substr(semi),
                                     [&](const std::string& name, const std::string& value) {
                                       if (name == "boundary") boundary = value;
                                     });
  if (!wellFormed) {
    ec = MultipartError::kNotMultipart;
    return {};
  }
  // An empty boundary, or one longer than 70 bytes, is rejected.
  if (boundary.empty() || boundary.size() > MultipartReader::kMaxBoundary) {
    ec = MultipartError::kNoBoundary;
    return {};
  }
  return boundary;
}

PartHeader ParseContentDisposition(std::string_view value) {
  PartHeader header;
  size_t semi = value.find(';');
  if (Lower(TrimBlanks(value.substr(0, semi))) != "form-data") return header;
  std::string name, fileName, extFileName;
  bool ok = ForEachParameter(semi == std::string_view::npos ? "" : value.substr(semi),
                             [&](const std::string& key, const std::string& v) {
                               if (key == "name") name = v;
                               else if (key == "filename") fileName = v;
                               else if (key == "filename*") {
                                 if (auto decoded = DecodeExtValue(v)) extFileName = *decoded;
                               }
                             });
  if (!ok) return header;
  header.formName = name;
  header.fileName = extFileName.empty() ? fileName : extFileName;
  return header;
}

MultipartReader::MultipartReader(std::string_view boundary, MultipartEvents& events)
    : delimiter_("\r\n--" + std::string(boundary)), events_(events) {
  // The first delimiter has no line end before it: pretend one was there.
  carry_ = "\r\n";
}

void MultipartReader::put(const char* data, size_t size, std::error_code& ec) {
  // Stops early on error; the bytes left in this chunk are dropped.
  while (size > 0 && !ec) {
    size_t used = 0;
    switch (state_) {
      case State::kPreamble:
      case State::kBody: used = ConsumeBody(data, size, ec); break;
      case State::kHeaders: used = ConsumeHeaders(data, size, ec); break;
      case State::kAfterDelimiter:
      case State::kPadding:
      case State::kLineFeed:
      case State::kCloseDash: used = ConsumeAfterDelimiter(data, size, ec); break;
      case State::kDone: used = size; break;  // the epilogue is ignored
    }
    data += used;
    size -= used;
  }
}

void MultipartReader::finish(std::error_code& ec) {
  // A body that never reached the closing "--" is incomplete.
  if (state_ != State::kDone) ec = MultipartError::kUnexpectedEnd;
}

void MultipartReader::Emit(const char* data, size_t size, std::error_code& ec) {
  // Preamble bytes and parts without a form name are consumed silently here.
  if (size > 0 && state_ == State::kBody && inPart_) events_.OnPartData(data, size, ec);
}

void MultipartReader::DelimiterFound(std::error_code& ec) {
  // OnPartEnd fires only for reported parts; a delimiter found in the preamble ends nothing.
  if (state_ == State::kBody && inPart_) events_.OnPartEnd(ec);
  inPart_ = false;
  state_ = State::kAfterDelimiter;
}

// Searches the delimiter; data before it belongs to the current part.
// Up to delimiter-1 bytes at the end are held back, as they may begin one.
size_t MultipartReader::ConsumeBody(const char* data, size_t size, std::error_code& ec) {
  const size_t L = delimiter_.size();
  if (!carry_.empty()) {
    const size_t held = carry_.size();
    const size_t take = std::min(size, L - 1);
    std::string joined = carry_;
    joined.append(data, take);
    size_t at = joined.find(delimiter_);
    // Only a match that starts inside the held bytes is handled here; one lying wholly in `data`
    // is left for memmem below.
    if (at != std::string::npos && at < held) {
      Emit(joined.data(), at, ec);
      carry_.clear();
      if (!ec) DelimiterFound(ec);
      // Returns the bytes of `data` used. With delimiter "\r\n--b" (L=5), carry "a\r\n-" and data
      // "-bQ", joined is "a\r\n--bQ" and at=1: "a" is emitted and 1+5-4=2 bytes are used.
      return at + L - held;
    }
    if (at == std::string::npos && take == size) {
      // Everything is in `joined` and it still may end in a delimiter's start.
      size_t keep = std::min(joined.size(), L - 1);
      Emit(joined.data(), joined.size() - keep, ec);
      carry_ = joined.substr(joined.size() - keep);
      return size;
    }
    // No delimiter starts inside the held bytes: they are data.
    Emit(carry_.data(), carry_.size(), ec);
    carry_.clear();
    if (ec) return 0;
  }
  const void* hit = memmem(data, size, delimiter_.data(), L);
  if (hit) {
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - data);
    Emit(data, at, ec);
    if (!ec) DelimiterFound(ec);
    return at + L;
  }
  // With L=5 and a 100-byte chunk, 96 bytes are emitted and 4 are held back.
  size_t keep = std::min(size, L - 1);
  Emit(data, size - keep, ec);
  carry_.assign(data + size - keep, keep);
  return size;
}

// After "--boundary": "--" ends the body; else optional blanks and a line end.
size_t MultipartReader::ConsumeAfterDelimiter(const char* data, size_t size, std::error_code& ec) {
  size_t i = 0;
  // The loop stops as soon as headers or the end are reached, so the rest of the chunk goes back
  // to put() for the next consumer.
  for (; i < size && state_ != State::kHeaders && state_ != State::kDone; ++i) {
    char c = data[i];
    switch (state_) {
      case State::kAfterDelimiter:
        if (c == '-') state_ = State::kCloseDash;
        else if (c == ' ' || c == '\t') state_ = State::kPadding;
        else if (c == '\r') state_ = State::kLineFeed;
        else ec = MultipartError::kMalformed;
        break;
      case State::kPadding:
        if (c == '\r') state_ = State::kLineFeed;
        else if (c != ' ' && c != '\t') ec = MultipartError::kMalformed;
        break;
      case State::kLineFeed:
        if (c == '\n') {
          state_ = State::kHeaders;
          headers_ = "\r\n";  // so an empty header block is found like any other
        } else {
          ec = MultipartError::kMalformed;
        }
        break;
      case State::kCloseDash:
        if (c == '-') state_ = State::kDone;
        else ec = MultipartError::kMalformed;
        break;
      default: break;
    }
    if (ec) return i;
  }
  return i;
}

size_t MultipartReader::ConsumeHeaders(const char* data, size_t size, std::error_code& ec) {
  // headers_ starts with the boundary line's "\r\n" and ends at "\r\n\r\n".
  constexpr size_t kLimit = kMaxPartHeaderBytes + 6;
  const size_t before = headers_.size();
  // Appending at most up to kLimit keeps headers_ bounded even for huge chunks.
  const size_t take = std::min(size, kLimit - before);
  headers_.append(data, take);
  // The search restarts 3 bytes back, so a terminator split across chunks is still found.
  size_t end = headers_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  if (end == std::string::npos) {
    if (headers_.size() >= kLimit) ec = MultipartError::kHeadersTooLarge;
    return take;
  }
  // Only the bytes up to the terminator are used. For an empty header block, headers_ starts as
  // "\r\n", the chunk "\r\n" completes "\r\n\r\n" at 0, and 0+4-2=2 bytes are used.
  size_t used = end + 4 - before;
  headers_.resize(end);
  StartPart(ec);
  return used;
}

void MultipartReader::StartPart(std::error_code& ec) {
  // Unnamed parts count too, so a flood of skipped parts still hits the limit.
  if (++parts_ > kMaxParts) {
    ec = MultipartError::kMessageTooLarge;
    return;
  }
  part_ = PartHeader{};
  std::string_view block = headers_;
  // Drops the leading "\r\n" that ConsumeAfterDelimiter seeded.
  block.remove_prefix(std::min<size_t>(block.size(), 2));
  std::string disposition;
  bool inDisposition = false;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    // Continuation lines are kept only for Content-Disposition; for other headers they are
    // dropped.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (inDisposition) {  // folded line
        disposition += ' ';
        disposition += TrimBlanks(line);
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      ec = MultipartError::kMalformed;
      return;
    }
    // A later Content-Disposition line replaces an earlier one.
    inDisposition = EqualsIgnoreCase(TrimBlanks(line.substr(0, colon)), "Content-Disposition");
    if (inDisposition) disposition = std::string(TrimBlanks(line.substr(colon + 1)));
  }
  headers_.clear();
  part_ = ParseContentDisposition(disposition);
  state_ = State::kBody;
  // An empty form name leaves the part unreported until the next delimiter.
  inPart_ = !part_.formName.empty();
  if (inPart_) events_.OnPartBegin(part_, ec);
}

}  // namespace server
