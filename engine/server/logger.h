#pragma once
// The engine's log: one line per event on standard error,
// "yyyy/mm/dd hh:mm:ss message".
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// How much of a client's text one line shows, in bytes as written (escaped):
// a value (a file name, an id), a list of values, and any whole message.
inline constexpr size_t kLogValueBytes = 256;
inline constexpr size_t kLogListBytes = 1024;
inline constexpr size_t kLogLineBytes = 4096;

// The line as written, for a given local time (tests pin the clock). Control
// characters of the message are escaped ("\n", "\x1b"), so it stays one line;
// a message longer than kLogLineBytes is cut as LogExcerpt cuts.
std::string FormatLogLine(std::string_view message, const std::tm& localTime);

// The start of `text` that takes at most `limit` bytes once escaped, followed
// by "...(+N bytes)" when N bytes were left out. The cut never splits an
// escape sequence or a UTF-8 character.
std::string LogExcerpt(std::string_view text, size_t limit = kLogValueBytes);

// A list of texts as one message: "[a b c]", "[]" when empty. Each item is an
// excerpt; past kLogListBytes the rest are left out: "[a b ...(+998 values)]".
std::string FormatLogList(const std::vector<std::string>& items);

// Writes the line whole with one write(2), so concurrent requests never mix lines.
void Log(std::string_view message);
void Log(const std::vector<std::string>& items);

}  // namespace server
