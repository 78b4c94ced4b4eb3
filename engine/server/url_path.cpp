/*
 * Converts request targets and paths between escaped and raw forms. ParseTarget splits off the
 * query and decodes the path with PercentDecode. CleanPath resolves dot segments lexically,
 * BaseName takes the last segment, and PercentEncodePath escapes a path; none of them keeps state.
 */
#include "server/url_path.h"

#include <vector>

namespace server {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '/': case '!': case '$': case '&':
    case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two more characters, so a lone "%" or "%4" at the end fails the whole
      // decode.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string PercentEncodePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (KeptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Each escaped byte becomes three characters in upper-case hex: a space, 0x20, gives "%",
      // kHex[2] and kHex[0], that is "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  // With "<=" the segment after the last "/" is read too; for a path ending in "/" that pass sees
  // an empty segment, and end + 1 then passes the size.
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    if (seg == "..") {
      // A ".." at the top is dropped, so no path climbs above "/".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = end + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  // A path whose segments all resolve away, such as "/a/..", gives "/" alone.
  if (out.empty()) return "/";
  if (path.ends_with('/')) out += '/';
  return out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are gone here except a lone "/"; an empty path gives ".".
  if (path == "/" || path.empty()) return std::string(path.empty() ? "." : "/");
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<Target> ParseTarget(std::string_view target) {
  if (!target.starts_with('/')) {
    // Absolute form: drop "scheme://authority".
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    size_t slash = target.find('/', scheme + 3);
    size_t query = target.find('?', scheme + 3);
    if (slash == std::string_view::npos || (query != std::string_view::npos && query < slash))
      target = query == std::string_view::npos ? std::string_view("/") : target.substr(query);
    else
      target = target.substr(slash);
    // The query after "?" is returned as it stands, with path "/".
    if (target.starts_with('?')) {
      Target t{"/", std::string(target.substr(1))};
      return t;
    }
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  // The path is decoded here but not cleaned, and a "+" stays a "+".
  auto path = PercentDecode(rawPath);
  if (!path) return std::nullopt;
  Target t;
  t.path = std::move(*path);
  if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
  return t;
}

}  // namespace server
