/*
 * Tests the logger's text formatting and the limiter for repeated errors. FormatLogLine puts a
 * 20-byte local "YYYY/MM/DD HH:MM:SS " prefix before the message and escapes control bytes so one
 * event stays one line. FormatLogList brackets its items, separates them with blanks and caps each
 * value and the whole list with a count of what was cut. Log writes these lines to standard error.
 * RepeatedErrors::Note takes a time passed in, so the spacing cases run without waiting.
 */
#include "server/logger.h"
#include "server/repeated_errors.h"

#include <gtest/gtest.h>

#include <regex>

TEST(Logger, LineHasLocalDateTimeThenMessage) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so these fields stand for 2026/01/05; each field
  // prints zero-padded to two digits.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(server::FormatLogLine("Running", t), "2026/01/05 07:03:09 Running\n");
  t.tm_hour = 23;
  // An empty message keeps the blank after the time.
  EXPECT_EQ(server::FormatLogLine("", t), "2026/01/05 23:03:09 \n");
}

// Messages carry client text (file names, ids): one event stays one line.
TEST(Logger, ControlCharactersAreEscaped) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mday = 1;
  // A newline becomes the two characters \n, so the forged timestamp stays inside the one line.
  struct {
    std::string message;
    const char* logged;
  } cases[] = {
      {"a.txt\n2026/01/01 00:00:00 FORGED", "a.txt\\n2026/01/01 00:00:00 FORGED"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"caf\xc3\xa9 C:\\dir\\x.jpg", "caf\xc3\xa9 C:\\dir\\x.jpg"},  // UTF-8 and backslashes as sent
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::FormatLogLine(c.message, t), "2026/01/01 00:00:00 " + std::string(c.logged) + "\n");
  // Items are escaped when the list is logged, not when FormatLogList joins them.
  EXPECT_EQ(server::FormatLogLine(server::FormatLogList({"x\ny", "z"}), t), "2026/01/01 00:00:00 [x\\ny z]\n");
}

TEST(Logger, ListsAreBracketedAndBlankSeparated) {
  struct {
    std::vector<std::string> items;
    const char* text;
  } cases[] = {
      {{}, "[]"},
      {{"7"}, "[7]"},
      {{"a", "b c", ""}, "[a b c ]"},
  };
  // An empty item still gets its separator, hence the blank before the closing bracket.
  for (const auto& c : cases) EXPECT_EQ(server::FormatLogList(c.items), c.text);
}

TEST(Logger, WritesOneWholeLineToStandardError) {
  testing::internal::CaptureStderr();
  server::Log("post received");
  server::Log(std::vector<std::string>{"1", "2"});
  std::string out = testing::internal::GetCapturedStderr();
  // regex_match must cover the whole capture, so each call writes one complete line and nothing
  // else.
  std::regex line("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} post received\n"
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[1 2\\]\n");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

// A client's value shows at most kLogValueBytes as written, cut before an
// escape or a UTF-8 character would be split, and says how much was left out.
TEST(Logger, LongValuesAreCutWithAMark) {
  const size_t cap = server::kLogValueBytes;
  // Each é is two bytes. With a leading "a", cap-1 bytes remain; for the expected cut of cap-2
  // bytes, cap-1 must be odd, so the last é is dropped rather than split.
  std::string utf8;
  while (utf8.size() < cap + 10) utf8 += "\xc3\xa9";  // é
  struct {
    std::string value;
    std::string shown;
  } cases[] = {
      {std::string(cap, 'a'), std::string(cap, 'a')},
      {std::string(1 << 20, 'i'), std::string(cap, 'i') + "...(+" + std::to_string((1 << 20) - cap) + " bytes)"},
      {std::string(cap - 1, 'a') + "\n", std::string(cap - 1, 'a') + "...(+1 bytes)"},
      {std::string(cap - 2, 'a') + "\x1b", std::string(cap - 2, 'a') + "...(+1 bytes)"},
      {std::string(1000, '\x01'), [&] {
         // Each \x01 shows as four bytes, so only cap/4 fit, and the count of what was left out is
         // in input bytes: 1000 - cap/4.
         std::string s;
         for (size_t i = 0; i < cap / 4; ++i) s += "\\x01";
         return s + "...(+" + std::to_string(1000 - cap / 4) + " bytes)";
       }()},
      {utf8, utf8.substr(0, cap) + "...(+" + std::to_string(utf8.size() - cap) + " bytes)"},
      {"a" + utf8, "a" + utf8.substr(0, cap - 2) + "...(+" + std::to_string(utf8.size() + 1 - (cap - 1)) + " bytes)"},
  };
  std::tm t{};
  for (const auto& c : cases) {
    const std::string line = server::FormatLogLine(server::FormatLogList({c.value}), t);
    // substr(20) skips the date-time prefix, which is 20 bytes for any tm.
    EXPECT_EQ(line.substr(20), "[" + c.shown + "]\n") << c.value.substr(0, 20);
  }
}

// However many values a client sends, and however long, the list stays short.
TEST(Logger, LongListsAreCutWithAMark) {
  const std::vector<std::string> lists[] = {
      std::vector<std::string>(10, std::string(300, 'v')),
      std::vector<std::string>(10, std::string(300, '\x02')),
      std::vector<std::string>(100'000, ""),
      std::vector<std::string>(3000, "7"),
  };
  for (const auto& items : lists) {
    const std::string text = server::FormatLogList(items);
    // The 64 bytes of slack leave room for the closing mark and its count.
    EXPECT_LE(text.size(), server::kLogListBytes + 64) << items.size();
    EXPECT_TRUE(text.ends_with(" values)]")) << text.substr(text.size() - 40);
  }
  // The cut keeps the start of the list.
  EXPECT_EQ(server::FormatLogList(std::vector<std::string>(3000, "7")).substr(0, 6), "[7 7 7");
}

TEST(Logger, LongMessagesAreCut) {
  std::tm t{};
  const std::string line = server::FormatLogLine(std::string(1 << 20, '\x03'), t);
  // 20 bytes of prefix plus the cap, with room for the mark and newline.
  EXPECT_LE(line.size(), 20 + server::kLogLineBytes + 32);
  EXPECT_TRUE(line.ends_with(" bytes)\n"));
}

// An error that repeats for a while, alternating with others, is logged once
// per kind and then once per spacing, with how many were left out.
TEST(RepeatedErrors, EachKindOncePerSpacingWithACount) {
  using namespace std::chrono_literals;
  server::RepeatedErrors errors("accept: ");
  const auto start = server::RepeatedErrors::Clock::now();
  const auto spacing = server::RepeatedErrors::kSpacing;
  struct {
    std::chrono::milliseconds at;
    const char* error;
    const char* line;
  } cases[] = {
      {0ms, "Too many open files", "accept: Too many open files"},
      {10ms, "Too many open files", ""},
      {20ms, "No buffer space available", "accept: No buffer space available"},
      {30ms, "Too many open files", ""},
      {spacing - 1ms, "Too many open files", ""},
      {spacing, "Too many open files", "accept: Too many open files (3 more since the last report)"},
      {spacing + 15ms, "No buffer space available", ""},
      {spacing + 20ms, "No buffer space available", "accept: No buffer space available (1 more since the last report)"},
      {3 * spacing, "Too many open files", "accept: Too many open files"},
  };
  // Note returns the line to log or an empty string; at spacing, the three suppressed repeats (10
  // ms, 30 ms, spacing-1 ms) are counted, and at 3*spacing none were, so no count shows.
  for (const auto& c : cases) EXPECT_EQ(errors.Note(c.error, start + c.at), c.line) << c.at.count();
}
