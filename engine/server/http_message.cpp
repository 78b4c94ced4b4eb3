/*
 * Implements header fields as an ordered list searched case-insensitively, Transfer-Encoding
 * framing, multipart range literals, and the response writer with its error and redirect helpers.
 * LiteralBefore rebuilds each multipart heading on demand. ContentLength sums those same strings,
 * so the length matches the bytes sent.
 */
#include "server/http_message.h"

#include <algorithm>

namespace server {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII letters are folded; other bytes compare as they are.
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

TransferCoding RequestTransferCoding(const Fields& headers) {
  std::vector<std::string_view> codings;
  bool present = false;
  for (const auto& [name, value] : headers.All()) {
    if (!EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    present = true;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      // A coding ends at a comma or at a ';', so "chunked;x=1" is read as "chunked".
      std::string_view coding = rest.substr(0, std::min(comma, rest.find(';')));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) codings.push_back(coding);  // empty list elements do not count
    }
  }
  if (!present) return TransferCoding::kNone;
  auto chunked = [](std::string_view c) { return EqualsIgnoreCase(c, "chunked"); };
  // Chunked must come last, and only once (RFC 9112 §7).
  if (codings.empty() || !chunked(codings.back()) || std::count_if(codings.begin(), codings.end(), chunked) > 1)
    return TransferCoding::kUnknownLength;
  return codings.size() == 1 ? TransferCoding::kChunked : TransferCoding::kUnsupported;
}

std::string_view Fields::Get(std::string_view name) const {
  // Linear scan in which the first of repeated fields wins.
  for (const auto& [n, v] : fields_)
    if (EqualsIgnoreCase(n, name)) return v;
  return {};
}

bool Fields::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualsIgnoreCase(f.first, name); });
}

void Fields::Set(std::string_view name, std::string_view value) {
  // The new field goes to the end, after any fields added before it.
  Remove(name);
  Add(name, value);
}

void Fields::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Fields::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualsIgnoreCase(f.first, name); });
}

void Request::ReadBody(BodySink& sink, BodyStream::Done done) {
  // Without a body stream, the sink is finished and `done` runs before ReadBody returns.
  if (body) return body->Read(sink, std::move(done));
  std::error_code ec;
  sink.finish(ec);
  done(ec);
}

std::string ContentRange(const ByteRange& range, uint64_t size) {
  // The end is inclusive, so {2, 2} of 5 bytes gives "bytes 2-3/5".
  return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
         std::to_string(size);
}

std::string FileReply::LiteralBefore(size_t i) const {
  // An empty boundary marks a whole-file or single-range reply, which has no literals.
  if (boundary.empty()) return {};
  // The first delimiter has no leading CRLF; later ones carry the CRLF that ends the previous
  // part's bytes.
  std::string text = i ? "\r\n--" : "--";
  text += boundary;
  if (i == ranges.size()) return text + "--\r\n";
  return text + "\r\nContent-Range: " + ContentRange(ranges[i], fileSize) + "\r\nContent-Type: " + partType +
         "\r\n\r\n";
}

uint64_t FileReply::ContentLength() const {
  uint64_t n = 0;
  for (size_t i = 0; i < ranges.size(); ++i) n += LiteralBefore(i).size() + ranges[i].length;
  return n + LiteralBefore(ranges.size()).size();
}

void ResponseWriter::WriteHeader(int status) {
  if (!status_) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  // Writing before any WriteHeader fixes the status at 200.
  WriteHeader(200);
  body_.append(data);
}

void ResponseWriter::SendFile(FileReply reply) {
  WriteHeader(200);
  file_ = std::move(reply);
}

void ReplyError(ResponseWriter& w, std::string_view text, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.Header().Set("Location", location);
  // Only GET and HEAD get the link body, with the location escaped for the href.
  bool page = r.method == "GET" || r.method == "HEAD";
  if (page) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (page)
    w.Write("<a href=\"" + HtmlEscape(location) + "\">" +
            (status == 301 ? "Moved Permanently" : "Found") + "</a>.\n\n");
}

}  // namespace server
