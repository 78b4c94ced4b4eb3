#include "server/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace server {

namespace {

bool Printable(unsigned char byte) { return byte >= 0x20 && byte != 0x7f; }

// Bytes that `c` takes in the log: itself, "\n", or "\xNN".
size_t EscapedSize(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (Printable(byte)) return 1;
  return c == '\n' || c == '\r' || c == '\t' ? 2 : 4;
}

bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// How many leading bytes of `text` fit into `limit` escaped bytes, moved back
// to the start of a UTF-8 character (at most three steps, so bytes that are
// no UTF-8 cannot take the whole excerpt).
size_t FittingBytes(std::string_view text, size_t limit) {
  size_t used = 0, n = 0;
  while (n < text.size() && used + EscapedSize(text[n]) <= limit) used += EscapedSize(text[n++]);
  if (n == text.size()) return n;
  for (int back = 0; back < 3 && n > 0 && IsUtf8Continuation(text[n]); ++back) --n;
  return n;
}

std::string CutMark(size_t leftOut, const char* what) {
  return "...(+" + std::to_string(leftOut) + " " + what + ")";
}

// Messages carry what clients sent (file names): a line feed in one must not
// start a line of its own, nor may other control bytes reach a terminal.
void AppendEscaped(std::string& line, std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (Printable(byte)) {
      line += c;
      continue;
    }
    switch (c) {
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        line += hex;
      }
    }
  }
}

}  // namespace

std::string LogExcerpt(std::string_view text, size_t limit) {
  const size_t n = FittingBytes(text, limit);
  std::string excerpt(text.substr(0, n));
  if (n < text.size()) excerpt += CutMark(text.size() - n, "bytes");
  return excerpt;
}

std::string FormatLogLine(std::string_view message, const std::tm& t) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line = stamp;
  const size_t n = FittingBytes(message, kLogLineBytes);
  AppendEscaped(line, message.substr(0, n));
  if (n < message.size()) line += CutMark(message.size() - n, "bytes");
  line += '\n';
  return line;
}

// Costs what it shows, not what the client sent: a million ids stop at the cap.
std::string FormatLogList(const std::vector<std::string>& items) {
  std::string text = "[";
  size_t used = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) text += ' ';
    if (used + i >= kLogListBytes) {
      text += CutMark(items.size() - i, "values");
      break;
    }
    const size_t room = kLogListBytes - used - i;
    const std::string excerpt = LogExcerpt(items[i], std::min(kLogValueBytes, room));
    for (char c : excerpt) used += EscapedSize(c);
    text += excerpt;
  }
  text += ']';
  return text;
}

void Log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = FormatLogLine(message, local);
  // stderr is unbuffered; one write keeps the line whole.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Log(const std::vector<std::string>& items) { Log(FormatLogList(items)); }

}  // namespace server
