#include "server/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace server {

namespace {

// Messages carry what clients sent (file names): a line feed in one must not
// start a line of its own, nor may other control bytes reach a terminal.
void AppendEscaped(std::string& line, std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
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

std::string FormatLogLine(std::string_view message, const std::tm& t) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line = stamp;
  AppendEscaped(line, message);
  line += '\n';
  return line;
}

std::string FormatLogList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) text += ' ';
    text += items[i];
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
