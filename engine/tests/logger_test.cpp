#include "server/logger.h"
#include "server/repeated_errors.h"

#include <gtest/gtest.h>

#include <regex>

TEST(Logger, LineHasLocalDateTimeThenMessage) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(server::FormatLogLine("Running", t), "2026/01/05 07:03:09 Running\n");
  t.tm_hour = 23;
  EXPECT_EQ(server::FormatLogLine("", t), "2026/01/05 23:03:09 \n");
}

// Messages carry client text (file names, ids): one event stays one line.
TEST(Logger, ControlCharactersAreEscaped) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mday = 1;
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
  for (const auto& c : cases) EXPECT_EQ(server::FormatLogList(c.items), c.text);
}

TEST(Logger, WritesOneWholeLineToStandardError) {
  testing::internal::CaptureStderr();
  server::Log("post received");
  server::Log(std::vector<std::string>{"1", "2"});
  std::string out = testing::internal::GetCapturedStderr();
  std::regex line("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} post received\n"
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[1 2\\]\n");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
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
  for (const auto& c : cases) EXPECT_EQ(errors.Note(c.error, start + c.at), c.line) << c.at.count();
}
