/*
 * Checks the server's URL path helpers against tables of inputs and expected results, printing the
 * input with each failure.
 */
#include "server/url_path.h"

#include <gtest/gtest.h>

using server::CleanPath;
using server::ParseTarget;
using server::PercentDecode;

// ".." never climbs above the root, a trailing slash survives, a missing leading slash is added,
// and segments like "..." or "..a" stay ordinary names.
TEST(CleanPath, KeepsEveryPathUnderTheRoot) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"//a", "/a"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/../../x", "/x"},
      {"/a/b/", "/a/b/"},
      {"/./", "/"},
      {"/...", "/..."},
      {"/..a/b", "/..a/b"},
      {"a/b", "/a/b"},
      {"/u/..\\..\\x", "/u/..\\..\\x"},  // a backslash is an ordinary character here
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// The second field chooses whether + means a space; a lone % or a non-hex digit rejects the whole
// input, while %00 decodes to a NUL byte.
TEST(PercentDecode, DecodesAndRejectsBadEscapes) {
  struct {
    const char* in;
    bool plus;
    std::optional<std::string> out;
  } cases[] = {
      {"a%20b", false, "a b"},
      {"%2e%2E", false, ".."},
      {"%2f", false, "/"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%00", false, std::string(1, '\0')},
      {"100%25", false, "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus), c.out) << c.in;
}

// Space, # and ? are escaped while slashes stay, so the encoded path decodes back to the original.
TEST(PercentEncodePath, RoundTripsThroughDecode) {
  std::string name = "/d/dfiles/my photo #1?.jpg";
  std::string encoded = server::PercentEncodePath(name);
  EXPECT_EQ(encoded, "/d/dfiles/my%20photo%20%231%3F.jpg");
  EXPECT_EQ(PercentDecode(encoded), name);
}

// The path is decoded but not cleaned, so %2e%2e stays as ".."; an absolute URL is reduced to its
// path, and "*" or a target without a leading slash is rejected.
TEST(ParseTarget, SplitsPathAndQuery) {
  struct {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/a%20b?x=1&y", true, "/a b", "x=1&y"},
      {"/status", true, "/status", ""},
      {"/%2e%2e/x", true, "/../x", ""},
      {"http://host:8016/u/p.html?q", true, "/u/p.html", "q"},
      {"http://host", true, "/", ""},
      {"http://host?x", true, "/", "x"},
      {"/bad%zz", false, "", ""},
      {"*", false, "", ""},
      {"relative", false, "", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->rawQuery, c.query) << c.target;
  }
}

// A trailing slash is ignored, and the root alone comes back as "/".
TEST(BaseName, LastSegment) {
  EXPECT_EQ(server::BaseName("/u"), "u");
  EXPECT_EQ(server::BaseName("/a/b/"), "b");
  EXPECT_EQ(server::BaseName("/"), "/");
}
