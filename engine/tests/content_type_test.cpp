/*
 * Tests how the server names a media type: TypeByExtension looks up a name's extension, ignoring
 * case, in a built-in table that LoadMimeTypes can extend from mime.types-style text, and
 * SniffContentType guesses from the first kSniffLength bytes of content. Text types come back with
 * a UTF-8 charset parameter, and an unknown or missing extension gives an empty string.
 */
#include "server/content_type.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

TEST(TypeByExtension, BuiltInTableAndCase) {
  struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"INDEX.HTM", "text/html; charset=utf-8"},
      {"/d/dfiles/photo.JPG", "image/jpeg"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.png", "image/png"},
      {"a.svg", "image/svg+xml"},
      {"a.noSuchExtension", ""},
      {"README", ""},
      {"dir.d/README", ""},
  };
  // The dot in "dir.d" gives no extension, because only the last path component counts. Each
  // failure names its file.
  for (const auto& c : cases) EXPECT_EQ(server::TypeByExtension(c.name), c.type) << c.name;
}

TEST(TypeByExtension, ReadsMimeTypesTextAndAddsCharsetToText) {
  // Whole-line comments and text after a "#" are dropped, and one type may list several
  // extensions.
  server::LoadMimeTypes("# comment\nvideo/x-velmora-test  vlmt vlm2\ntext/x-velmora-test vlmtext # trailing\n");
  // Loaded extensions are matched without regard to case, like the built-in ones.
  EXPECT_EQ(server::TypeByExtension("clip.VLMT"), "video/x-velmora-test");
  EXPECT_EQ(server::TypeByExtension("clip.vlm2"), "video/x-velmora-test");
  // The loaded line has no charset; one is added because the type is text.
  EXPECT_EQ(server::TypeByExtension("a.vlmtext"), "text/x-velmora-test; charset=utf-8");
}

TEST(SniffContentType, RecognisesSignatures) {
  struct {
    std::string data;
    const char* type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"PC: File(s) Uploaded", "text/plain; charset=utf-8"},
      {"action-", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>hello", "text/html; charset=utf-8"},
      {"<pre", "text/plain; charset=utf-8"},  // "<p" must be followed by a blank or ">"
      {"<!-- x -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"\xef\xbb\xbfhello", "text/plain; charset=utf-8"},
      {"\xfe\xff\0h"s, "text/plain; charset=utf-16be"},
      {"plain\x01text"s, "application/octet-stream"},
      {"\0\x01\x02\x03"s, "application/octet-stream"},
  };
  // A control byte inside otherwise plain text, or leading NULs, gives application/octet-stream,
  // while empty input counts as plain text.
  for (const auto& c : cases) EXPECT_EQ(server::SniffContentType(c.data), c.type) << c.data;
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  std::string text(server::kSniffLength, 'a');
  EXPECT_EQ(server::SniffContentType(text + std::string(1, '\0')), "text/plain; charset=utf-8");
  // With kSniffLength bytes of 'a', the NUL lies just past the window and the data reads as text.
  // With one byte fewer, the NUL sits at the window's last offset and marks the data as binary.
  EXPECT_EQ(server::SniffContentType(text.substr(1) + std::string(1, '\0')), "application/octet-stream");
}
