#pragma once
// URL paths: percent-coding and the cleaning that keeps every path under "/".
#include <optional>
#include <string>
#include <string_view>

namespace server {

// "%41" -> "A". With plusAsSpace (form values) "+" becomes a blank.
// Empty optional when an escape is not two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace = false);

// Escapes what may not stand in a path segment, keeps "/".
std::string PercentEncodePath(std::string_view path);

// Lexical cleaning of an absolute URL path: one "/" between segments, no "."
// segments, ".." resolved and never above "/"; a trailing "/" is kept.
// "" -> "/", "/a//b/./c/.." -> "/a/b", "/../x" -> "/x", "/a/b/" -> "/a/b/".
std::string CleanPath(std::string_view path);

// The last segment of a path ("/a/b" -> "b", "/a/b/" -> "b", "/" -> "/").
std::string BaseName(std::string_view path);

struct Target {
  std::string path;      // decoded
  std::string rawQuery;  // encoded
};

// Splits a request target (origin form "/p?q" or absolute form
// "http://host/p?q"). Empty optional for a target that is neither or whose
// path has a bad escape.
std::optional<Target> ParseTarget(std::string_view target);

}  // namespace server
