/*
 * Thins out repeated log lines per error text, reporting how many were left out.
 */
#include "server/repeated_errors.h"

namespace server {

std::string RepeatedErrors::Note(const std::string& error, Clock::time_point now) {
  auto [it, first] = kinds_.try_emplace(error);
  Kind& kind = it->second;
  // Within kSpacing of the last report, the error is counted and an empty string is returned.
  if (!first && now - kind.logged < kSpacing) {
    ++kind.leftOut;
    return {};
  }
  std::string line = prefix_ + error;
  if (kind.leftOut > 0) line += " (" + std::to_string(kind.leftOut) + " more since the last report)";
  kind.logged = now;
  kind.leftOut = 0;
  return line;
}

}  // namespace server
