#pragma once
// The engine's log: one line per event on standard error,
// "yyyy/mm/dd hh:mm:ss message".
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// The line as written, for a given local time (tests pin the clock). Control
// characters of the message are escaped ("\n", "\x1b"), so it stays one line.
std::string FormatLogLine(std::string_view message, const std::tm& localTime);

// A list of texts as one message: "[a b c]", "[]" when empty.
std::string FormatLogList(const std::vector<std::string>& items);

// Writes the line whole with one write(2), so concurrent requests never mix lines.
void Log(std::string_view message);
void Log(const std::vector<std::string>& items);

}  // namespace server
