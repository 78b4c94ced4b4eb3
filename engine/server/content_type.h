#pragma once
// Content types: by file extension (the system's mime.types plus a built-in
// table) and, where that says nothing, by sniffing the first bytes.
#include <string>
#include <string_view>

namespace server {

// How many leading bytes sniffing looks at.
inline constexpr size_t kSniffLength = 512;

// Type for a file name's extension ("a.HTML" -> "text/html; charset=utf-8"),
// "" when unknown. Text types carry "charset=utf-8".
std::string TypeByExtension(std::string_view fileName);

// Type of a body from its first bytes, after the WHATWG MIME sniffing rules;
// never empty ("application/octet-stream" as the last resort).
std::string SniffContentType(std::string_view data);

// Reads a mime.types file's text into the extension table (for tests and start-up).
void LoadMimeTypes(std::string_view fileText);

}  // namespace server
