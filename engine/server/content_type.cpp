#include "server/content_type.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace server {

namespace {

struct TypeTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> byExtension;  // ".ext" lower-case
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string WithCharset(std::string type) {
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos)
    type += "; charset=utf-8";
  return type;
}

// GCC 12 warns falsely here (-Wrestrict, "accessing 9223372036854775810 or more
// bytes" in memcpy) on "." + Lower(ext) once std::string's insert is inlined
// at -O2 and above (GCC bug 105329); the sizes it names cannot occur.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
void AddMimeTypes(TypeTable& table, std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    while (words >> ext) table.byExtension["." + Lower(ext)] = WithCharset(type);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Wins over the system file, so the types of the pages we serve never depend on it.
constexpr std::pair<const char*, const char*> kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

TypeTable& Table() {
  static TypeTable* table = [] {
    auto* t = new TypeTable;
    std::ifstream file("/etc/mime.types");
    if (file) {
      std::stringstream text;
      text << file.rdbuf();
      AddMimeTypes(*t, text.str());
    }
    for (auto [ext, type] : kBuiltIn) t->byExtension[ext] = type;
    return t;
  }();
  return *table;
}

bool StartsWith(std::string_view data, std::string_view prefix) { return data.starts_with(prefix); }

// A pattern with a mask; 0xFF bytes must match exactly, 0xDF folds ASCII case.
bool MaskedMatch(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  return true;
}

bool IsWhitespace(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// An HTML tag name followed by a blank or ">" (case-insensitive).
bool HtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != tag[i]) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

bool IsMp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                     (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
  if (boxSize < 12 || boxSize % 4 != 0 || d.size() < boxSize) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t at = 8; at + 3 <= boxSize; at += 4) {
    if (at == 12) continue;  // minor version
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool IsWebm(std::string_view d) {
  if (!StartsWith(d, "\x1a\x45\xdf\xa3")) return false;
  for (size_t i = 4; i + 6 <= d.size() && i < 38; ++i)
    if (d.substr(i, 2) == "\x42\x82" && d.substr(i + 2).find("webm") < 6) return true;
  return false;
}

bool HasBinaryByte(std::string_view d) {
  for (unsigned char c : d)
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
      return true;
  return false;
}

}  // namespace

void LoadMimeTypes(std::string_view fileText) {
  auto& t = Table();
  std::lock_guard lock(t.mutex);
  AddMimeTypes(t, fileText);
}

std::string TypeByExtension(std::string_view fileName) {
  size_t slash = fileName.rfind('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto& t = Table();
  std::lock_guard lock(t.mutex);
  auto it = t.byExtension.find(Lower(fileName.substr(dot)));
  return it == t.byExtension.end() ? std::string() : it->second;
}

std::string SniffContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  std::string_view text = data;
  while (!text.empty() && IsWhitespace(text.front())) text.remove_prefix(1);
  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
      "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kHtmlTags)
    if (HtmlTag(text, tag)) return "text/html; charset=utf-8";
  if (StartsWith(text, "<?xml")) return "text/xml; charset=utf-8";

  if (StartsWith(data, "%PDF-")) return "application/pdf";
  if (StartsWith(data, "%!PS-Adobe-")) return "application/postscript";
  if (StartsWith(data, "\xfe\xff")) return "text/plain; charset=utf-16be";
  if (StartsWith(data, "\xff\xfe")) return "text/plain; charset=utf-16le";
  if (StartsWith(data, "\xef\xbb\xbf")) return "text/plain; charset=utf-8";

  using namespace std::string_view_literals;
  const std::string_view kRiffMask = "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv;
  struct Signature {
    std::string_view pattern, mask, type;
  };
  static const Signature kSignatures[] = {
      {"\x00\x00\x01\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"},
      {"BM", "\xff\xff", "image/bmp"},
      {"GIF87a", "\xff\xff\xff\xff\xff\xff", "image/gif"},
      {"GIF89a", "\xff\xff\xff\xff\xff\xff", "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv,
       "image/webp"},
      {"\x89PNG\r\n\x1a\n", "\xff\xff\xff\xff\xff\xff\xff\xff", "image/png"},
      {"\xff\xd8\xff", "\xff\xff\xff", "image/jpeg"},
      {"FORM\x00\x00\x00\x00\x41IFF"sv, kRiffMask, "audio/aiff"},
      {"ID3", "\xff\xff\xff", "audio/mpeg"},
      {"OggS\x00"sv, "\xff\xff\xff\xff\xff"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "\xff\xff\xff\xff\xff\xff\xff\xff", "audio/midi"},
      {"RIFF\x00\x00\x00\x00\x41VI "sv, kRiffMask, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, kRiffMask, "audio/wave"},
      {"wOFF", "\xff\xff\xff\xff", "font/woff"},
      {"wOF2", "\xff\xff\xff\xff", "font/woff2"},
      {"\x00\x01\x00\x00"sv, "\xff\xff\xff\xff", "font/ttf"},
      {"OTTO", "\xff\xff\xff\xff", "font/otf"},
      {"\x1f\x8b\x08", "\xff\xff\xff", "application/x-gzip"},
      {"PK\x03\x04", "\xff\xff\xff\xff", "application/zip"},
      {"Rar!\x1a\x07\x00"sv, "\xff\xff\xff\xff\xff\xff\xff"sv, "application/x-rar-compressed"},
      {"Rar!\x1a\x07\x01\x00"sv, "\xff\xff\xff\xff\xff\xff\xff\xff"sv,
       "application/x-rar-compressed"},
      {"\x00\x61\x73\x6d"sv, "\xff\xff\xff\xff", "application/wasm"},
  };
  for (const auto& s : kSignatures)
    if (MaskedMatch(data, s.pattern, s.mask)) return std::string(s.type);
  if (IsMp4(data)) return "video/mp4";
  if (IsWebm(data)) return "video/webm";

  if (!HasBinaryByte(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace server
